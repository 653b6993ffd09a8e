#include "lan_service/approvals.h"

#include <future>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_on.h"
#include "lan_base/text_messages.h"
#include "lan_service/save_paths.h"
#include "lan_service/uuid.h"
#include "platform/random.h"

namespace qm::lan {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An accepted pairing is answered only once the trust is stored, so that a
// page reading the trusted list right after its answer finds the peer:
// `stored` is kept by the waiting request, which sets it after the write
// (a request whose wait has already ended drops it unset).
struct PairAnswer {
  bool accept = false;
  std::shared_ptr<std::promise<void>> stored;
};

// How long an accepting answer waits for the store's write.
constexpr std::chrono::seconds kTrustStoreWait{10};

struct IncomingAnswer {
  std::optional<std::filesystem::path> directory;  // absent: refused
  bool trust_sender = false;
};

// One table of waiting requests: id to the sending end of a one-value reply
// channel. The channel is thread-safe, so a command thread can answer a
// request that waits on the io_context.
template <class T>
class PendingTable {
 public:
  using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

  std::shared_ptr<Channel> insert(const std::string& id, const std::string& peer,
                                  const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxPendingApprovals) return nullptr;
    std::size_t held = 0;
    for (const auto& [key, entry] : entries_) held += entry.peer == peer ? 1 : 0;
    if (held >= kMaxPendingPerPeer) return nullptr;
    auto channel = std::make_shared<Channel>(executor, 1);
    entries_[id] = Entry{peer, channel};
    return channel;
  }

  std::shared_ptr<Channel> take(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return nullptr;
    std::shared_ptr<Channel> channel = std::move(it->second.channel);
    entries_.erase(it);
    return channel;
  }

  void remove(const std::string& id, const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.channel == channel) entries_.erase(it);
  }

 private:
  struct Entry {
    std::string peer;
    std::shared_ptr<Channel> channel;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Removes a waiting request's entry however its wait ends.
template <class T>
class PendingGuard {
 public:
  PendingGuard(PendingTable<T>& table, std::string id, std::shared_ptr<typename PendingTable<T>::Channel> channel)
      : table_(table), id_(std::move(id)), channel_(std::move(channel)) {}
  ~PendingGuard() {
    table_.remove(id_, channel_);
    channel_->close();
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  PendingTable<T>& table_;
  std::string id_;
  std::shared_ptr<typename PendingTable<T>::Channel> channel_;
};

// The reply, or nothing when the channel closed or the wait ran out. A reply
// that is already there when the deadline passes still counts.
template <class T>
asio::awaitable<std::optional<T>> wait_reply(std::shared_ptr<typename PendingTable<T>::Channel> channel,
                                             std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto first = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) {
    auto [ec, value] = std::get<0>(std::move(first));
    if (!ec) co_return std::optional<T>(std::move(value));
    co_return std::nullopt;
  }
  std::optional<T> late;
  channel->try_receive([&late](error_code ec, T value) {
    if (!ec) late = std::move(value);
  });
  co_return late;
}

}  // namespace

struct LanCallbacks::Tables {
  PendingTable<PairAnswer> pairs;                  // "pending pairs lock"
  PendingTable<std::optional<std::string>> syncs;  // "pending syncs lock"
  PendingTable<IncomingAnswer> incoming;           // "pending lock"
};

LanCallbacks::LanCallbacks(EventChannel::Sender events, std::shared_ptr<LanStorage> store, std::filesystem::path receive_dir,
                           bool accept, bool auto_accept_trusted, LanTimings timings,
                           asio::any_io_executor blocking)
    : accept_incoming(accept), auto_accept(auto_accept_trusted), events_(std::move(events)), store_(std::move(store)),
      timings_(timings), blocking_(std::move(blocking)), receive_dir_(std::move(receive_dir)), tables_(std::make_unique<Tables>()) {}

LanCallbacks::~LanCallbacks() = default;

asio::awaitable<bool> LanCallbacks::trusted(std::string fingerprint) {
  if (fingerprint.empty()) co_return false;
  LanResult<bool> answer = co_await run_on(blocking_, [&] { return store_->is_trusted(fingerprint); });
  co_return answer && *answer;
}

asio::awaitable<void> LanCallbacks::trust(std::string fingerprint, std::string alias) {
  // A failed write does not change what the user decided.
  co_await run_on(blocking_, [&] { (void)store_->trust_device(fingerprint, alias); });
}

std::filesystem::path LanCallbacks::receive_dir() {
  std::lock_guard lock(receive_dir_mutex_);
  return receive_dir_;
}

asio::awaitable<ApprovalOutcome> LanCallbacks::pair_approval(DeviceInfo peer, std::string address) {
  if (peer.fingerprint.empty()) co_return ApprovalOutcome::kRefused;
  std::string id = platform::random_uuid();
  auto channel = tables_->pairs.insert(id, address, co_await asio::this_coro::executor);
  if (!channel) co_return ApprovalOutcome::kBusy;
  PendingGuard<PairAnswer> guard(tables_->pairs, id, channel);
  events_.send(LanEvent{LanEventKind::kPair, ApprovalRequest{id, peer.alias, peer.fingerprint, address}});
  std::optional<PairAnswer> reply = co_await wait_reply<PairAnswer>(channel, timings_.approval_wait);
  if (!reply || !reply->accept) co_return ApprovalOutcome::kRefused;
  // The answer is the user's: a stop from here on no longer cuts short its
  // write, which respond_pair waits for.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await trust(peer.fingerprint, peer.alias);
  if (reply->stored) reply->stored->set_value();
  co_return ApprovalOutcome::kAccepted;
}

asio::awaitable<SyncOutcome> LanCallbacks::sync_approval(DeviceInfo peer, std::string address) {
  // The payload carries subscription addresses with account tokens: only a
  // paired device may ask, and it must still be paired when the user answers.
  if (peer.fingerprint.empty()) co_return SyncOutcome{};
  bool paired = co_await trusted(peer.fingerprint);
  if (!paired) co_return SyncOutcome{};
  std::string id = platform::random_uuid();
  auto channel = tables_->syncs.insert(id, address, co_await asio::this_coro::executor);
  if (!channel) co_return SyncOutcome{ApprovalOutcome::kBusy, {}};
  PendingGuard<std::optional<std::string>> guard(tables_->syncs, id, channel);
  events_.send(LanEvent{LanEventKind::kSync, ApprovalRequest{id, peer.alias, peer.fingerprint, address}});
  std::optional<std::optional<std::string>> reply =
      co_await wait_reply<std::optional<std::string>>(channel, timings_.approval_wait);
  if (!reply || !*reply) co_return SyncOutcome{};
  bool still_paired = co_await trusted(peer.fingerprint);
  if (!still_paired) co_return SyncOutcome{};
  co_return SyncOutcome{ApprovalOutcome::kAccepted, std::move(**reply)};
}

asio::awaitable<IncomingOutcome> LanCallbacks::incoming_decision(std::string task_id, DeviceInfo sender,
                                                                 const std::map<std::string, FileDto>& files,
                                                                 std::string address) {
  if (!accept_incoming.load()) co_return IncomingOutcome{};
  const std::string& fp = sender.fingerprint;
  bool text_offer = files.size() == 1 && files.begin()->second.file_type == kTextFileType;
  bool unasked = text_offer || auto_accept.load();
  if (unasked) unasked = co_await trusted(fp);
  if (unasked) {
    co_return IncomingOutcome{ApprovalOutcome::kAccepted, receive_dir()};
  }
  auto channel = tables_->incoming.insert(task_id, address, co_await asio::this_coro::executor);
  if (!channel) co_return IncomingOutcome{ApprovalOutcome::kBusy, {}};
  PendingGuard<IncomingAnswer> guard(tables_->incoming, task_id, channel);
  IncomingOffer offer{task_id, sender.alias, {}, 0, std::nullopt, fp, address};
  for (const auto& [id, file] : files) {
    // Shown as it will be saved: in its real order.
    offer.files.push_back(IncomingFile{neutralise_file_name(file.file_name), file.size});
    // Sizes come from the peer: a sum past 2^64 shows as the largest size,
    // never wraps to a small one.
    offer.total_size = file.size > std::numeric_limits<std::uint64_t>::max() - offer.total_size
                          ? std::numeric_limits<std::uint64_t>::max()
                          : offer.total_size + file.size;
  }
  if (text_offer) offer.text = files.begin()->second.preview;
  events_.send(LanEvent{LanEventKind::kIncoming, std::move(offer)});
  std::optional<IncomingAnswer> reply = co_await wait_reply<IncomingAnswer>(channel, timings_.offer_wait);
  if (!reply || !reply->directory) co_return IncomingOutcome{};
  if (reply->trust_sender && !fp.empty()) co_await trust(fp, sender.alias);
  co_return IncomingOutcome{ApprovalOutcome::kAccepted, std::move(*reply->directory)};
}

LanStatus LanCallbacks::respond_pair(std::string_view request_id, bool accept) {
  auto channel = tables_->pairs.take(request_id);
  if (!channel) return lan_fail(LanErrorKind::kProtocol, "no such pairing request, or it timed out");
  if (!accept) {
    (void)channel->try_send(error_code{}, PairAnswer{});  // a wait that already ended drops it
    return {};
  }
  auto stored = std::make_shared<std::promise<void>>();
  std::future<void> done = stored->get_future();
  // A wait that already ended drops the answer and with it the promise,
  // which then reports a broken promise here at once.
  bool delivered = channel->try_send(error_code{}, PairAnswer{true, std::move(stored)});
  channel.reset();
  if (!delivered || done.wait_for(kTrustStoreWait) != std::future_status::ready) {
    return lan_fail(LanErrorKind::kProtocol, "no such pairing request, or it timed out");
  }
  try {
    done.get();
  } catch (const std::future_error&) {
    return lan_fail(LanErrorKind::kProtocol, "no such pairing request, or it timed out");
  }
  return {};
}

LanStatus LanCallbacks::respond_sync(std::string_view request_id, bool accept, std::string payload) {
  auto channel = tables_->syncs.take(request_id);
  if (!channel) return lan_fail(LanErrorKind::kProtocol, "no such sync request, or it timed out");
  std::optional<std::string> answer;
  if (accept) answer = std::move(payload);
  (void)channel->try_send(error_code{}, std::move(answer));
  return {};
}

LanStatus LanCallbacks::respond_incoming(std::string_view task_id, bool accept,
                                         std::optional<std::filesystem::path> directory, bool trust_sender) {
  auto channel = tables_->incoming.take(task_id);
  if (!channel) return lan_fail(LanErrorKind::kProtocol, "no such receive request, or it timed out");
  IncomingAnswer answer;
  if (accept) answer = IncomingAnswer{directory ? std::move(*directory) : receive_dir(), trust_sender};
  (void)channel->try_send(error_code{}, std::move(answer));
  return {};
}

}  // namespace qm::lan
