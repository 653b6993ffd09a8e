#pragma once

// Remote providers (node lists and rule sets named by a subscription's
// configuration) and their cache on disk: one file per distinct (URL text,
// headers) pair in the application data directory's "subscription-providers",
// named by the SHA-256 of the cache key plus ".source", holding the raw body
// of the last download; its modification time is the download's time.
//
// No lock guards the cache: every write replaces a file whole by renaming,
// so concurrent calls for one key see the old or the new copy and the last
// rename wins. Blocking; the command runs on the network pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "subscriptions/subscription_fetch.h"

namespace qm {

inline constexpr std::string_view kProviderCacheDirName = "subscription-providers";
inline constexpr std::size_t kMaxProviderHeaders = 32;
inline constexpr std::uint64_t kMaxProviderAgeSeconds = 604'800;
inline constexpr std::size_t kMaxProviderHeaderValueBytes = 8'192;
inline constexpr std::size_t kMrsOutputLimit = 16 * 1024 * 1024;
// A provider's body: rule lists in wide use pass a subscription's 2 MiB.
// The front end holds each kind of provider to its own share of it.
inline constexpr std::size_t kProviderBodyLimit = 16 * 1024 * 1024;

// The caller's headers, ordered by name in the caller's letter case.
using ProviderHeaders = std::map<std::string, std::string>;

struct ProviderRequest {
  std::string url;
  ProviderHeaders headers;
  std::uint64_t max_age = 0;  // seconds; 0: any age is served
  bool force = false;
  std::optional<std::string> format;    // "mrs": binary rule set, else text
  std::optional<std::string> behavior;  // "domain" or "ipcidr" for "mrs"
  std::optional<std::uint64_t> size_limit;  // absent or 0: none of its own
};

// Turns "mrs" content into the decoder's output text; the process runner
// lives elsewhere, so the command hands it in. Its errors are answered
// unchanged.
using MrsDecoder = std::function<Result<std::string>(std::string_view content)>;

// The request header map: names lower-cased, at most one value per name (of
// names equal after lower-casing, the later in byte order wins).
// Errors: "native.subscriptionUrlInvalid" for a value over 8,192 bytes or
// holding a control character other than tab, or a forbidden or invalid name.
Result<RequestHeaderMap> build_provider_request_headers(const ProviderHeaders& headers);

// The compact JSON text [url, {headers}] exactly as given, and the file name
// (64 lower-case hex digits of its SHA-256, then ".source").
std::string provider_cache_key(std::string_view url, const ProviderHeaders& headers);
std::string provider_cache_file_name(std::string_view url, const ProviderHeaders& headers);

// True when a copy modified at `modified` is served at `now`: max_age 0, or
// an age in whole seconds below max_age. A copy from the future is not.
bool provider_copy_is_fresh(std::filesystem::file_time_type modified, std::filesystem::file_time_type now,
                            std::uint64_t max_age);

// The content: a fresh stored copy, else a download that replaces the copy.
// A copy counts only as a regular file (no link, no FIFO) of at most a
// download's size (kProviderBodyLimit); anything else there is replaced.
// The download's body limit is kProviderBodyLimit whatever `options` says,
// or `size_limit` when that is lower (0: none): a body past it is read no
// further and not stored. A content past `size_limit` (a stored copy, or a
// download) answers "error.subscriptionTooLarge" with its {size} where it
// is known (the copy's, or the length the answer announced).
Result<std::string> fetch_provider_cached(const std::filesystem::path& cache_dir, const std::string& url,
                                          const ProviderHeaders& headers, std::uint64_t max_age, bool force,
                                          const DownloadOptions& options = {}, std::uint64_t size_limit = 0);

// fetch_provider_cached with the request's size limit, then the format:
// text must be UTF-8; "mrs" is decoded and its output checked.
Result<std::string> fetch_provider_blocking(const std::filesystem::path& cache_dir, const ProviderRequest& request,
                                            const MrsDecoder& decode_mrs, const DownloadOptions& options = {});

// The checks of a decoder's output: one JSON document (strict, depth-limited)
// that is an object whose "behavior" equals `behavior`, in valid UTF-8.
Result<std::string> check_decoded_rule_set(std::string output, std::string_view behavior);

// The proxy core's "decode-mrs" mode on a private temporary copy of the
// content (created before the core is looked for, removed on every path),
// at most 16 MiB of output in 15 seconds. Errors: the temporary file's, the
// locator's and the runner's texts, unchanged.
Result<std::string> decode_mrs_with_core(std::string_view content,
                                         const std::function<Result<std::filesystem::path>()>& locate_core);

}  // namespace qm
