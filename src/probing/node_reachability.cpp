#include "probing/node_reachability.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_keys.h"
#include "base/messages.h"
#include "platform/tcp.h"
#include "probing/delay_probe.h"

namespace qm::probing {

namespace {

// The resolver's addresses in its order, as literals; a literal host gives
// itself without a look-up.
Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // The resolver's words are English: the page is given the kind of
    // failure, the log the words.
    std::string text = rc == EAI_SYSTEM ? io_error_text(errno) : ::gai_strerror(rc);
    const char* reason = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL ? keys::kTransportNameNotResolved
                         : rc == EAI_AGAIN                                      ? keys::kTransportTimedOut
                                                                                : keys::kTransportFailed;
    return fail_with(keys::kNodeResolveFailed, {{"error", Json(reason)}}, host + ": " + text);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr && addresses.size() < kNodeAddressesTried; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  return addresses;
}

}  // namespace

Result<std::uint32_t> probe_node(std::string_view host, std::uint16_t port) {
  // A NUL would cut the name short for the resolver: another host than the
  // one given would be probed.
  if (host.empty() || host.size() > kMaxNodeHostBytes || host.find('\0') != std::string_view::npos || port == 0) {
    return fail(keys::kNodeAddressInvalid);
  }
  const auto start = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(std::vector<std::string> addresses, resolve(std::string(host), port));
  for (const std::string& address : addresses) {
    Result<bool> accepted = platform::tcp_accepts({address, port}, kNodeConnectTimeout);
    if (accepted && *accepted) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      return static_cast<std::uint32_t>(std::min<long long>(ms, 4'294'967'295LL));
    }
  }
  return fail(keys::kNodeConnectTimeout);
}

}  // namespace qm::probing
