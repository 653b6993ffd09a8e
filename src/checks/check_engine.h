#pragma once

// One service's check through one local proxy port: its request chain, the
// answers collected as UnlockResponse, its verdict, and the result with
// latency and time stamp. Blocking; a chunk of up to four checks runs them as
// branches on the caller's pool (host/fan_out.h) and answers once all have
// ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "checks/records.h"
#include "net/http_client.h"

namespace qm::checks {

inline constexpr int kMaxRedirects = 4;
inline constexpr std::size_t kMaxChunk = 4;
inline constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// Where a run's checks go. Every request goes through `proxy` (never the
// environment's proxy settings), follows at most kMaxRedirects redirects and
// trusts the system's CA store plus `ca_file`.
struct CheckClient {
  std::string proxy;    // "http://127.0.0.1:<port>"
  std::string ca_file;  // extra trusted CAs (the endpoints record's), or ""
  // Multiplies every time-out (tests shorten them; 1 for users).
  double timeout_scale = 1.0;
  // Requested at exit: requests in flight end at once (as "connect").
  std::stop_token stop;
};

// Errors: "unlock.needConnection" for port 0.
Result<CheckClient> unlock_proxy_client(std::uint16_t port, std::string ca_file);

struct UnlockRequest {
  std::string url;
  std::chrono::seconds timeout{8};
  std::optional<std::string> body;    // present: a POST with this JSON body
  std::optional<std::string> bearer;  // present: "authorization: Bearer <token>"
};

// Sends one request on `client` (kept between the steps of a chain). Never
// fails: a request without an answer gives error kind "timeout" or
// "connect"; a body that fails after the head keeps the status and is empty.
UnlockResponse send_unlock_request(http::Client& client, const CheckClient& via, const UnlockRequest& request);

// The set-cookie values, then the location values, each followed by a line
// feed; values with bytes outside printable ASCII (tab aside) are skipped;
// collecting stops once kHeaderTextCap characters are held.
std::string collect_unlock_headers(const http::Headers& headers);

UnlockResult build_unlock_result(std::string_view node_id, std::string_view service_id, const UnlockOutcome& outcome,
                                 std::chrono::steady_clock::time_point start);

// One service's check; an id outside the table sends nothing and answers
// "unknown" with error code "service".
UnlockResult unlock_check_dispatch(const CheckClient& via, std::string_view node_id, std::string_view service_id);

// 1 to kMaxChunk checks at once on `pool` (the calling thread helps),
// results in the order of `ids`; any other count answers nothing and sends
// nothing. A check still running after kUnlockChunkBackstop answers
// "unknown" with error code "timeout". `beside`, when given, runs as one
// more branch next to the checks.
inline constexpr std::chrono::seconds kUnlockChunkBackstop{120};
std::vector<UnlockResult> run_unlock_checks(const CheckClient& via, std::string_view node_id,
                                            const std::vector<std::string>& ids, boost::asio::thread_pool& pool,
                                            std::function<void(std::stop_token)> beside = {});

// The bilibili session value: Unix milliseconds as 32 lower-case hex digits.
std::string bilibili_session(std::int64_t unix_ms);

}  // namespace qm::checks
