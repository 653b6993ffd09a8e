/*
 * Sends a known byte pattern over loopback from a client on asio's TLS stream to a TlsStream
 * server, then checks what the server read, how its reads ended and whether an answer gets back.
 * Client and server are coroutines on one io_context run by the test's own thread, so the results
 * they share need no lock and are checked after the run. The cases vary the client's write size,
 * the server's read size and the way the client ends.
 */
#include "lan_http/tls_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "lan_base/tls.h"
#include "testing/temp_dir.h"

namespace qm::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// A client on asio's own TLS stream against a TlsStream server.
struct TlsPair {
  TlsPair() {
    auto identity = load_or_create_device_identity(dir.path());
    EXPECT_TRUE(identity);
    server_tls = *build_server_tls(*identity);
    client_tls = *build_client_tls(identity->fingerprint, nullptr);
    // Port 0 lets the system pick a free port, which the client gets from local_endpoint().
    // Listening starts before either coroutine runs, so their order does not matter.
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
  }
  test::TempDir dir;
  asio::io_context io;
  // Declared after io, so it is destroyed before the context it uses.
  tcp::acceptor acceptor{io, tcp::v4()};
  TlsContext server_tls, client_tls;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Gives 0, 16, 32, 49 and so on, repeating after 2048 bytes, so data shifted by anything but a
  // multiple of 2048 fails the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

struct ReadCase {
  const char* name;
  std::size_t size;   // bytes the client sends
  std::size_t chunk;  // client writes of this size (each one or more records)
  std::size_t read;   // server read buffer size
  bool close_notify;  // the client ends with a TLS shutdown, else just closes
};

class TlsStreamTransfer : public testing::TestWithParam<ReadCase> {};

// Every byte arrives once and in order whatever the records' and reads'
// sizes; the end is eof after a close_notify and stream_truncated without
// one, as asio's stream reports them.
TEST_P(TlsStreamTransfer, BytesArriveInOrderAndTheEndIsReported) {
  const ReadCase c = GetParam();
  TlsPair pair;
  const std::string sent = pattern(c.size);
  std::string received;
  error_code end;
  bool handshaken = false;

  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        auto [aec, socket] = co_await pair.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        TlsStream stream(std::move(socket), *pair.server_tls);
        // Set once, this limit covers the handshake and all later socket operations, so a stall
        // ends as a time-out before run_for gives up.
        stream.next_layer().expires_after(std::chrono::seconds(10));
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        handshaken = !hec;
        if (hec) co_return;
        std::vector<char> buffer(c.read);
        while (true) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          // Appending before the check is fine: finish() never reports bytes and a failure
          // together, so n is 0 when ec is set.
          received.append(buffer.data(), n);
          if (ec) {
            end = ec;
            break;
          }
        }
        // The answer travels back through the same session (a client
        // that closed its session properly wants none).
        if (end == asio::error::eof) co_return;
        // The temporary string lives until the whole co_await expression ends, so the buffer stays
        // valid during the write.
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(std::string("done")),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)wec;
        (void)wn;
      },
      asio::detached);

  std::string answer;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        asio::ssl::stream<boost::beast::tcp_stream> client(boost::beast::tcp_stream(pair.io), *pair.client_tls);
        client.next_layer().expires_after(std::chrono::seconds(10));
        auto [cec] =
            co_await client.next_layer().async_connect(pair.acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
        auto [hec] = co_await client.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        for (std::size_t done = 0; done < sent.size(); done += c.chunk) {
          std::size_t n = std::min(c.chunk, sent.size() - done);
          auto [wec, wn] = co_await asio::async_write(client, asio::buffer(sent.data() + done, n),
                                                      asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
        if (c.close_notify) {
          // Ends when the server goes (it sends no close_notify back).
          auto [sec] = co_await client.async_shutdown(asio::as_tuple(asio::use_awaitable));
          (void)sec;
          co_return;
        }
        // Closes only the sending side: the server sees the connection end without a close_notify,
        // while the client can still receive the answer.
        client.next_layer().socket().shutdown(tcp::socket::shutdown_send);
        std::vector<char> buffer(64);
        // One read is enough, as the four bytes are sealed in one record.
        auto [rec, rn] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (!rec) answer.assign(buffer.data(), rn);
      },
      asio::detached);

  // Returns as soon as both coroutines have ended; the 20 seconds are only the upper limit.
  pair.io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(handshaken);
  EXPECT_EQ(received.size(), sent.size());
  // Comparing inside EXPECT_TRUE keeps up to 3 MiB of bytes out of a failure message.
  EXPECT_TRUE(received == sent);
  if (c.close_notify) {
    EXPECT_EQ(end, asio::error::eof) << end.message();
  } else {
    EXPECT_EQ(end, asio::ssl::error::stream_truncated) << end.message();
    EXPECT_EQ(answer, "done");
  }
}

// The small-record case makes 3000 writes of 100 bytes, which one read may gather. A read of 70001
// bytes takes four full records (65536) and 4465 bytes of a fifth, so the rest must wait in the
// session for the next read.
INSTANTIATE_TEST_SUITE_P(
    Sizes, TlsStreamTransfer,
    testing::Values(ReadCase{"OneByteReads", 40000, 40000, 1, false},
                    ReadCase{"SmallRecordsIntoALargeBuffer", 300000, 100, 1 << 20, false},
                    ReadCase{"LargeWritesIntoOddReads", 3 << 20, 1 << 20, 70001, true},
                    ReadCase{"ExactRecordSizes", 1 << 20, 16384, 16384, true}),
    [](const testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qm::lan
