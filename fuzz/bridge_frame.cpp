// The bridge's frame reader, before and after the token: the bytes a page's
// connection sends after the WebSocket handshake go through Beast's frame
// reader with the bridge's limits; the first message through the token
// reader, every later one through the request reader's id search and the
// strict JSON reader.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "host/bridge_server.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr std::string_view kHandshake =
    "GET /ipc HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Origin: http://127.0.0.1:8080\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ioc;
  std::string input(kHandshake);
  input.append(reinterpret_cast<const char*>(data), size);
  // The page's end of the connection: everything it sends is buffered
  // before the handshake; once our answer is written it closes, so reads
  // end at the input's end instead of waiting.
  beast::test::stream ours(ioc), page(ioc);
  ours.connect(page);
  ours.append(input);
  websocket::stream<beast::test::stream&> ws(ours);
  ws.read_message_max(qm::host::kMaxTokenFrameBytes);
  beast::error_code ec;
  ws.accept(ec);
  page.close();
  if (ec) return 0;
  bool token_seen = false;
  for (int frames = 0; frames < 64; ++frames) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    std::string frame = beast::buffers_to_string(buffer.data());
    if (!token_seen) {
      if (!qm::host::read_token_frame(frame)) break;
      token_seen = true;
      ws.read_message_max(qm::host::kMaxFrameBytes);
      continue;
    }
    if (!qm::find_id_member(frame)) break;
    (void)qm::parse_json_strict(frame);
  }
  return 0;
}
