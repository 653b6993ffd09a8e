// SOCKS5 (RFC 1928): no authentication, CONNECT only.

#include <array>

#include "core_log.h"
#include "proxy_protocols.h"
#include "stream_io.h"

namespace qm::core {

namespace {

// Negotiation and request share this one limit: serve_socks5 turns it into a deadline once, and no
// read renews it, so a client sending a byte at a time still ends after 30 seconds.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
constexpr unsigned char kVersion = 0x05;

// Waits until the reader holds at least `n` bytes.
net::awaitable<bool> ensure(BufferedStream& in, std::size_t n, Clock::time_point deadline) {
  // One fill may bring fewer bytes than needed or more. The loop covers the first case; in the
  // second the surplus stays in the buffer for the next step.
  while (in.buffer().size() < n) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return false;
    if (co_await in.fill(left)) co_return false;
  }
  co_return true;
}

// Without the cast a byte from 0x80 up could turn negative where char is signed, and a count of
// 0xFF would not read as 255. The caller must have waited for index `i` with ensure.
unsigned char byte_at(BufferedStream& in, std::size_t i) { return static_cast<unsigned char>(in.buffer()[i]); }

std::string reply(unsigned char code, const tcp::endpoint& bound) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(code), 0};
  if (bound.address().is_v6()) {
    out.push_back(0x04);
    auto bytes = bound.address().to_v6().to_bytes();
    out.append(bytes.begin(), bytes.end());
  } else {
    out.push_back(0x01);
    auto bytes = bound.address().is_v4() ? bound.address().to_v4().to_bytes() : std::array<unsigned char, 4>{};
    out.append(bytes.begin(), bytes.end());
  }
  // The port goes out high byte first: 1080 is 0x0438 and becomes 0x04, 0x38.
  out.push_back(static_cast<char>(bound.port() >> 8));
  out.push_back(static_cast<char>(bound.port() & 0xFF));
  return out;
}

std::string failure(unsigned char code) { return reply(code, tcp::endpoint(net::ip::address_v4::any(), 0)); }

// The method negotiation; true when "no authentication" was agreed.
net::awaitable<bool> negotiate(tcp::socket& client, BufferedStream& in, Clock::time_point deadline) {
  if (!co_await ensure(in, 2, deadline) || byte_at(in, 0) != kVersion) co_return false;
  std::size_t methods = byte_at(in, 1);
  // The greeting's length depends on its second byte: 05 02 00 02 announces two methods and is
  // complete at four bytes.
  if (!co_await ensure(in, 2 + methods, deadline)) co_return false;
  bool no_auth = false;
  for (std::size_t i = 0; i < methods; ++i) no_auth = no_auth || byte_at(in, 2 + i) == 0x00;
  // Only the greeting is removed. A client may have sent its request right behind it, and
  // read_request expects that at index 0.
  in.buffer().erase(0, 2 + methods);
  // The refusal 0xFF is sent too, before false is returned. A greeting with zero methods also ends
  // here, as the loop finds nothing.
  std::string answer{static_cast<char>(kVersion), static_cast<char>(no_auth ? 0x00 : 0xFF)};
  if (co_await write_all(client, answer, kWriteLimit)) co_return false;
  co_return no_auth;
}

// The request's command and target; the reply code on failure.
struct Request {
  unsigned char command = 0;
  HostPort target;
};

net::awaitable<std::optional<Request>> read_request(BufferedStream& in, Clock::time_point deadline) {
  // Five bytes reach the first address byte, which holds the length of a domain name. The shortest
  // request has seven, so this wait asks for nothing beyond the request.
  if (!co_await ensure(in, 5, deadline) || byte_at(in, 0) != kVersion) co_return std::nullopt;
  Request request;
  request.command = byte_at(in, 1);
  unsigned char type = byte_at(in, 3);
  // A domain counts its length byte: "a.io" gives 1 + 4 = 5, and the whole request 4 + 5 + 2 = 11
  // bytes. Zero marks an unknown type; an empty name gives 1 and is refused later by serve_socks5.
  std::size_t address_length = type == 0x01 ? 4 : type == 0x04 ? 16 : type == 0x03 ? 1 + byte_at(in, 4) : 0;
  if (address_length == 0) co_return std::nullopt;
  if (!co_await ensure(in, 4 + address_length + 2, deadline)) co_return std::nullopt;
  // Taken only after the last ensure, since filling may reallocate the buffer, and not used after
  // the erase below.
  const auto* p = reinterpret_cast<const unsigned char*>(in.buffer().data()) + 4;
  if (type == 0x01) {
    net::ip::address_v4::bytes_type bytes;
    std::copy(p, p + 4, bytes.begin());
    request.target.host = net::ip::address_v4(bytes).to_string();
  } else if (type == 0x04) {
    net::ip::address_v6::bytes_type bytes;
    std::copy(p, p + 16, bytes.begin());
    request.target.host = net::ip::address_v6(bytes).to_string();
  } else {
    request.target.host.assign(reinterpret_cast<const char*>(p) + 1, address_length - 1);
  }
  // The port follows the address, high byte first: 0x01 0xBB is 443.
  request.target.port = static_cast<std::uint16_t>(p[address_length] << 8 | p[address_length + 1]);
  in.buffer().erase(0, 4 + address_length + 2);
  co_return request;
}

}  // namespace

net::awaitable<void> serve_socks5(SessionContext& context, tcp::socket& client, BufferedStream& in) {
  auto deadline = Clock::now() + kHandshakeLimit;
  if (!co_await negotiate(client, in, deadline)) co_return;
  auto request = co_await read_request(in, deadline);
  // A malformed or late request ends the session without a reply.
  if (!request) co_return;
  if (request->command != 0x01) {
    co_await write_all(client, failure(0x07), kWriteLimit);  // command not supported
    co_return;
  }
  if (request->target.port == 0 || request->target.host.empty()) {
    co_await write_all(client, failure(0x01), kWriteLimit);
    co_return;
  }
  auto outgoing = co_await open_outgoing(context, request->target);
  if (!outgoing) {
    co_await write_all(client, failure(socks_reply_code(outgoing.error())), kWriteLimit);
    co_return;
  }
  tcp::socket upstream = std::move(outgoing->dialed.socket);
  auto tracked = track(context, *outgoing, request->target, "Socks5", client, upstream);
  ErrorCode ec;
  // The overload with an error code does not throw; on failure it yields a default endpoint, and
  // the reply then carries zeros.
  auto bound = upstream.local_endpoint(ec);
  // The success reply must go out before the tunnel starts, or the target's first bytes could
  // reach the client ahead of it. Bytes the client sent early are still in `in`, which the tunnel
  // receives.
  if (co_await write_all(client, reply(0x00, bound), kWriteLimit)) co_return;
  co_await run_tunnel(client, in, upstream, *outgoing, *tracked);
}

}  // namespace qm::core
