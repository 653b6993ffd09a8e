#pragma once

// Secrets in log lines are masked before a line reaches the log file: share
// links, passwords in web addresses, subscription paths and tokens (also
// the window token in a page's address), credentials after Authorization,
// and password-like fields. The rules are the ones the Logs page applies
// to what it shows, so a line reads the same in the file and on the page:
//
//   1. terminal colour and control sequences are removed;
//   2. a share link (ss, ssr, vmess, vless, trojan, hy2, hysteria2) becomes
//      "[REDACTED]" as a whole;
//   3. "http(s)://user:password@" keeps its scheme: "https://[REDACTED]@";
//   4. the segment after "/subscribe/", "/subscription/", "/sub/" or
//      "/token/" is masked;
//   5. the values of the query parameters token, access_token,
//      refresh_token, password, secret, key, api_key, code, uuid and auth;
//   6. the credential after "Bearer" or "Basic";
//   7. the value of a field named password, passwd, accessToken,
//      refreshToken, access_token, refresh_token, token, secret, api_key,
//      private_key or uuid (also at the end of a longer name), quoted or not.
//
// Names compare without regard to ASCII case. Pure; safe from any thread;
// linear in the line's length.

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string mask_log_secrets(std::string_view line);

}  // namespace qm
