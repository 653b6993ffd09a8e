#pragma once

// The sharing server's TLS connection: one OpenSSL session over a TCP stream
// whose bytes move in large batches. The socket is read up to 64 KiB at a
// time into a buffer the session reads its records from, and a read hands
// out as much plain text as the records already here give, so a body
// arrives in one operation per socket read instead of one per 16 KiB
// record. Whatever a call seals (a whole buffer sequence of a write, the
// handshake's flights) leaves in one socket write. Asio's own TLS stream
// passes every byte through a BIO pair of 17 KiB and goes round its
// operation machinery once per record, which made receiving cost more than
// the cipher.
//
// It is a Beast stream: the lowest layer is the beast::tcp_stream, whose
// time limits (expires_after) hold for every socket operation here, so
// handshake, reads and writes are limited as the stream's user set them.
// Errors are the ones asio's TLS stream gives: asio::error::eof after the
// peer's close_notify, asio::ssl::error::stream_truncated for a connection
// closed without one, SSL category codes for protocol failures.
//
// Thread rules: one operation at a time (never a read beside a write); all
// of them on the tcp_stream's executor. Not movable: the session's BIO
// points at it.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

struct ssl_st;

namespace qm::lan {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // Throws boost::system::system_error when the session cannot be made
  // (out of memory), as asio's stream does.
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  ssl_st* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    set_role(type);
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op(*this, [](TlsStream& s) { return s.step_handshake(); }), token, next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op(*this, [buffers](TlsStream& s) { return s.step_read(buffers); }), token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op(*this, [buffers](TlsStream& s) { return s.step_write(buffers); }), token, next_);
  }

  // The BIO's side: what the session reads and writes.
  int bio_read(char* data, int size);
  void bio_write(const char* data, int size);

 private:
  // The outcome of one try of a session call on the bytes held here.
  struct Step {
    enum Want { kDone, kInput } want = kDone;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  void set_role(boost::asio::ssl::stream_base::handshake_type type);
  Step step_handshake();
  Step read_plain(char* data, std::size_t size, std::size_t& total);
  Step write_plain(const char* data, std::size_t size, std::size_t& total);
  // Where the next socket read lands; received() counts what it brought.
  boost::asio::mutable_buffer input_space();
  void received(std::size_t n) { in_end_ += n; }
  boost::system::error_code end_of_stream() const;

  template <class MutableBuffers>
  Step step_read(const MutableBuffers& buffers) {
    std::size_t total = 0;
    Step step;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      std::size_t before = total;
      step = read_plain(static_cast<char*>(b.data()), b.size(), total);
      if (step.ec || step.want == Step::kInput || total - before < b.size()) break;
    }
    return finish(step, total);
  }

  template <class ConstBuffers>
  Step step_write(const ConstBuffers& buffers) {
    std::size_t total = 0;
    Step step;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      step = write_plain(static_cast<const char*>(b.data()), b.size(), total);
      if (step.ec || step.want == Step::kInput || total >= kWriteBatch) break;
    }
    return finish(step, total);
  }

  // Bytes already moved count as done; a failure after them comes back on
  // the next call, as the session stays failed.
  static Step finish(Step step, std::size_t total) {
    if (total > 0) return Step{Step::kDone, {}, total};
    return step;
  }

  // One operation: tries the session call, writes what it sealed, reads
  // when it wants input, and tries again until it is done or failed.
  template <class Attempt>
  class Op {
   public:
    Op(TlsStream& stream, Attempt attempt) : stream_(stream), attempt_(std::move(attempt)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      TlsStream& s = stream_;
      switch (state_) {
        case kStart:
          break;
        case kPosted:
          return complete(self, result_);
        case kFlushed:
          s.out_.clear();
          if (ec) return complete(self, Step{Step::kDone, ec, 0});
          if (result_.want == Step::kDone) return complete(self, result_);
          break;
        case kFilled:
          // The session wanted more and there is no more: cut short,
          // unless it was closed properly (then the read saw that first).
          if (ec == boost::asio::error::eof) ec = s.end_of_stream();
          if (ec) return complete(self, Step{Step::kDone, ec, 0});
          s.received(n);
          break;
      }
      const bool first = state_ == kStart;
      while (true) {
        Step step = attempt_(s);
        if (!s.out_.empty()) {
          result_ = step;
          state_ = kFlushed;
          boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
          return;
        }
        if (step.want == Step::kInput) {
          state_ = kFilled;
          s.next_.async_read_some(s.input_space(), std::move(self));
          return;
        }
        if (first) {
          // Never completes inside the call that started it.
          result_ = step;
          state_ = kPosted;
          boost::asio::post(s.next_.get_executor(), std::move(self));
          return;
        }
        return complete(self, step);
      }
    }

   private:
    enum State { kStart, kPosted, kFlushed, kFilled };

    template <class Self>
    void complete(Self& self, const Step& step) {
      if constexpr (requires { self.complete(step.ec, step.bytes); }) {
        self.complete(step.ec, step.bytes);
      } else {
        self.complete(step.ec);
      }
    }

    TlsStream& stream_;
    Attempt attempt_;
    State state_ = kStart;
    Step result_;
  };

  static constexpr std::size_t kInputSize = 64 * 1024;
  // A write seals at most this much before it goes to the socket.
  static constexpr std::size_t kWriteBatch = 1024 * 1024;

  next_layer_type next_;
  ssl_st* ssl_ = nullptr;
  std::vector<char> in_;  // received, not yet read by the session: [in_begin_, in_end_)
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;  // sealed, not yet written
};

}  // namespace qm::lan
