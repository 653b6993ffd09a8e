/*
 * Runs an OpenSSL session on memory buffers instead of on a socket. A custom BIO feeds the session
 * from in_ and collects what it seals in out_, while the operation loop in the header moves both
 * to and from the socket between tries. Each step function goes as far as the bytes held here
 * allow, then reports done, failed or input wanted, and a try that wanted input is repeated after
 * the next socket read.
 */
#include "lan_http/tls_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/throw_exception.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qm::lan {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

TlsStream& owner(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

int buffer_bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  int n = owner(bio).bio_read(data, size);
  if (n == 0) BIO_set_retry_read(bio);  // nothing yet: the stream reads the socket
  // The -1 together with the retry flag is what SSL_get_error turns into SSL_ERROR_WANT_READ;
  // without the flag an empty buffer would count as a failed transport.
  return n == 0 ? -1 : n;
}

int buffer_bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  owner(bio).bio_write(data, size);
  return size;
}

// OpenSSL flushes the BIO after its handshake messages and fails if that is refused; the bytes
// wait in out_, so there is nothing to do.
long buffer_bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* buffer_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quenmoor TLS stream buffers");
    if (m) {
      BIO_meth_set_read(m, buffer_bio_read);
      BIO_meth_set_write(m, buffer_bio_write);
      BIO_meth_set_ctrl(m, buffer_bio_ctrl);
    }
    return m;
  }();
  return method;
}

// The step functions clear the error queue before each session call, so a code found here belongs
// to that call.
error_code last_ssl_error(int ssl_error) {
  unsigned long code = ERR_get_error();
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (code != 0) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  if (ssl_error == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
  return asio::ssl::error::unexpected_result;
}

void throw_ssl_failure(const char* what) {
  error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  boost::throw_exception(boost::system::system_error(ec, what));
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context) : next_(std::move(socket)) {
  ssl_ = SSL_new(context.native_handle());
  if (!ssl_) throw_ssl_failure("TLS session");
  // Writes never stop halfway (the BIO takes everything), so one call
  // seals the whole buffer it is given.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = buffer_bio_method() ? BIO_new(buffer_bio_method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw_ssl_failure("TLS session buffers");
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // The session now owns the BIO, and SSL_free in the destructor releases both.
  SSL_set_bio(ssl_, bio, bio);  // one reference serves both directions
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::set_role(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

int TlsStream::bio_read(char* data, int size) {
  std::size_t n = std::min(in_end_ - in_begin_, static_cast<std::size_t>(size));
  if (n == 0) return 0;
  std::memcpy(data, in_.data() + in_begin_, n);
  in_begin_ += n;
  // Once drained, the whole buffer is free again without moving a byte.
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  return static_cast<int>(n);
}

void TlsStream::bio_write(const char* data, int size) { out_.append(data, static_cast<std::size_t>(size)); }

asio::mutable_buffer TlsStream::input_space() {
  // Allocated on the first read, so a connection that never says anything
  // holds no input buffer.
  if (in_.empty()) in_.resize(kInputSize);
  // With in_begin_ at 60000 and in_end_ at 65536, the 5536 unread bytes move to the front and
  // 60000 become free; a full buffer would otherwise give the socket read no space.
  if (in_end_ == in_.size() && in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

error_code TlsStream::end_of_stream() const {
  if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

TlsStream::Step TlsStream::step_handshake() {
  // SSL_get_error also looks at this thread's error queue, where an entry left by another call
  // would turn a plain wish for input into a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return Step{};
  int ssl_error = SSL_get_error(ssl_, r);
  if (ssl_error == SSL_ERROR_WANT_READ) return Step{Step::kInput, {}, 0};
  return Step{Step::kDone, last_ssl_error(ssl_error), 0};
}

// Adds to total even when it ends wanting input. If 40000 bytes are asked for and two full records
// of 16384 are here, total is 32768 and finish() reports those as done.
TlsStream::Step TlsStream::read_plain(char* data, std::size_t size, std::size_t& total) {
  for (std::size_t done = 0; done < size;) {
    ERR_clear_error();
    int r = SSL_read(ssl_, data + done, static_cast<int>(std::min<std::size_t>(size - done, INT_MAX)));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      total += static_cast<std::size_t>(r);
      continue;
    }
    int ssl_error = SSL_get_error(ssl_, r);
    if (ssl_error == SSL_ERROR_WANT_READ) return Step{Step::kInput, {}, 0};
    return Step{Step::kDone, last_ssl_error(ssl_error), 0};
  }
  return Step{};
}

TlsStream::Step TlsStream::write_plain(const char* data, std::size_t size, std::size_t& total) {
  // total runs across all buffers of one write, so the batch limit holds for the sequence: after
  // 1000000 bytes the next chunk is at most 48576.
  for (std::size_t done = 0; done < size && total < kWriteBatch;) {
    ERR_clear_error();
    std::size_t chunk = std::min({size - done, kWriteBatch - total, static_cast<std::size_t>(INT_MAX)});
    int r = SSL_write(ssl_, data + done, static_cast<int>(chunk));
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      total += static_cast<std::size_t>(r);
      continue;
    }
    int ssl_error = SSL_get_error(ssl_, r);
    // A TLS 1.2 renegotiation may want the peer's answer first.
    if (ssl_error == SSL_ERROR_WANT_READ) return Step{Step::kInput, {}, 0};
    return Step{Step::kDone, last_ssl_error(ssl_error), 0};
  }
  return Step{};
}

}  // namespace qm::lan
