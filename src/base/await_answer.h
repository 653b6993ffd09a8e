#pragma once

// One answer to one asynchronous wait, given from any thread. A coroutine
// hands a giver (Answerer) to whoever will answer — a desktop dialog's
// callback, a coroutine of a group that a stop may cancel — and waits
// without holding a thread.
//
// The first call of any copy of the giver answers; later calls are
// dropped. When the last copy goes without having answered, the wait ends
// with the value named at the start (`unanswered`), so a giver that is
// dropped never leaves its waiter hanging.
//
// The waiter resumes on its own executor, never inside the answering call.
// The wait itself is not cancellable: it ends with the answer or with the
// drop of the last giver. REQUIRES: whoever holds a giver answers or drops
// it while the waiter's executor still exists.

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

template <class T>
class Answerer {
 public:
  struct Slot {
    virtual ~Slot() = default;
    virtual void answer(T value) = 0;
  };
  explicit Answerer(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void operator()(T value) const { slot_->answer(std::move(value)); }

 private:
  std::shared_ptr<Slot> slot_;
};

namespace detail {

template <class T, class Handler>
class AnswerSlot final : public Answerer<T>::Slot {
 public:
  AnswerSlot(Handler handler, T unanswered) : handler_(std::move(handler)), unanswered_(std::move(unanswered)) {}
  ~AnswerSlot() override { deliver(std::move(unanswered_)); }
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;
  void answer(T value) override { deliver(std::move(value)); }

 private:
  void deliver(T value) {
    if (answered_.exchange(true)) return;
    auto executor = boost::asio::get_associated_executor(handler_);
    boost::asio::post(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  Handler handler_;
  T unanswered_;
  std::atomic<bool> answered_{false};
};

}  // namespace detail

// Calls `start(giver)` when awaited, then waits for the giver's answer.
// `start` runs on the waiter's executor, inside the co_await; what it
// captures by reference lives as long as the awaiting frame.
template <class T, class Start>
boost::asio::awaitable<T> await_answer(Start start, T unanswered) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T)>(
      [](auto handler, Start begin, T otherwise) {
        using Handler = decltype(handler);
        auto slot = std::make_shared<detail::AnswerSlot<T, Handler>>(std::move(handler), std::move(otherwise));
        begin(Answerer<T>(std::move(slot)));
      },
      boost::asio::use_awaitable, std::move(start), std::move(unanswered));
}

}  // namespace qm
