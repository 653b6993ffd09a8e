#pragma once

// The user's own rule sets: `import_custom_rules` reads one rule file (from
// a file the user picks, or from a URL, directly or through the client's
// running proxy), decodes it (rule_set_decoding.h) and keeps the raw bytes
// under their SHA-256 in "custom-rule-sources" of the data directory. The
// copies are written and never read back or deleted.
//
// Hardening beyond a plain download:
//   - a redirect from https to http, or to any scheme but http(s), is refused;
//   - link-local and unspecified peers are refused on every hop;
//   - a picked file must be a regular file, opened without following a final
//     symbolic link (a FIFO or a device could block or stream forever);
//   - URLs in error texts lose their userinfo and query.
//
// Thread rules: the command waits for the dialog without a thread, then
// reads, downloads and decodes on the network pool (a slow server holds no
// thread that other commands need). It reads the connection's published
// view, never its lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "net/url_check.h"
#include "platform/file_dialog.h"
#include "sidecar/rule_set_decoding.h"

namespace qm {

// The decoding's limit: content it would refuse is refused before it is stored.
inline constexpr std::size_t kRuleFileLimit = kMaxRuleFileBytes;
inline constexpr std::chrono::milliseconds kRuleDownloadTimeout{30'000};
inline constexpr int kRuleMaxRedirects = 5;
inline constexpr std::string_view kRuleSourcesDir = "custom-rule-sources";

using RulesUrlSchemes = WebUrlSchemes;

// require_web_url (net/url_check.h) with "customRules.invalidUrl".
Result<ParsedUrl> validate_rules_url(std::string_view text, RulesUrlSchemes schemes);

// The redirect rule of rule downloads: nullopt to follow, else the reason.
std::optional<std::string> check_rules_redirect(std::string_view from, std::string_view to);

// The seams of the blocking body, so tests can script the download and the
// decoding. `fetch` answers at most kRuleFileLimit bytes (or refuses more); `decode` answers
// the decoded object ({"rules": ...} or {"text": ...}).
struct RuleImportServices {
  std::function<Result<std::string>(const ParsedUrl& url, const std::string& proxy)> fetch;
  std::function<Result<Json>(std::string_view bytes)> decode;
};

// The real download (`ca_file`: extra trusted CAs, empty for none) and the
// real decoding through the core sidecar found beside the executable.
RuleImportServices default_rule_import_services(std::string ca_file = {});

struct RuleImportInput {
  std::filesystem::path storage_dir;
  std::optional<std::string> url;   // wins over `file`
  std::string proxy;                // "" = direct
  std::optional<std::filesystem::path> file;
};

// Reads, decodes, stores and answers {"source", "size", "digest"} plus the
// decoded member, in that order. Errors: "customRules.invalidUrl"; the HTTP client's text
// (URL redacted) for a failed download or a status from 400 to 599;
// "customRules.invalidFile" for a picked entry that is not a regular file,
// and when neither a URL nor a file is given; the system text of a failed
// open, read or store; "customRules.emptyFile" {name} for empty content;
// "error.ruleFileTooLarge" for content past the limit of its form; the
// decoding's error. Nothing is stored on any failure.
Result<OrderedJson> import_custom_rules_blocking(const RuleImportInput& input, const RuleImportServices& services);

// The whole of a regular file of at most kRuleFileLimit bytes. Errors:
// "customRules.invalidFile" for a symbolic link, FIFO, device or directory;
// "customRules.tooLarge" for a larger file; the system text otherwise.
Result<std::string> read_rule_file(const std::filesystem::path& path);

// The filter the dialog offers.
platform::FilePickRequest rule_file_request();

// The dialog's one answer, waited for without a thread: the coroutine
// resumes on its own executor. When the dialog's side drops the request
// without answering, the error "the file dialog closed without answering".
boost::asio::awaitable<platform::FilePick> pick_rule_file(platform::FileDialog& dialog);

}  // namespace qm
