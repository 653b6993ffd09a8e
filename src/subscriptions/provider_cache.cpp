/*
 * Serves a provider's body from a file on disk while that file is young enough, and otherwise
 * downloads it and replaces the file. The command collects its arguments into a request,
 * fetch_provider_blocking gets the raw body through fetch_provider_cached, and then checks it as
 * UTF-8 text or decodes it and checks the result. The raw body is what gets stored, so decoding
 * and format checks run again on a cache hit. Nothing is kept in memory between calls: the file
 * name, derived from URL and headers, links one call to the next.
 */
#include "subscriptions/provider_cache.h"

#include "base/app_identity.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "connection/core_process.h"
#include "host/args.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "sidecar/sidecar_runner.h"
#include "subscriptions/subscriptions_commands.h"
#include "subscriptions/subscriptions_store.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUrlInvalid = keys::kSubscriptionUrlInvalid;

// The token characters of HTTP header names. Explicit ASCII ranges keep the answer independent of
// the locale, and bytes from 0x80 up match nothing, so a UTF-8 name is refused.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The cache key's own escaping, kept as stored keys were written (not the
// shared writer's: keys already on disk must still match).
void append_key_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the c < 0x20 test
    // and give kHex a negative index.
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\t') {
      out.append("\\t");
    } else if (c < 0x20) {
      // The two hex digits complete a four-digit escape: a newline, 0x0A, ends in 000a. Only tab
      // has a short form here.
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// A header the request cannot carry is refused as such, naming the header
// (cut short and escaped: its name came from the subscription), never as
// a bad address.
Error header_refused(std::string_view name, std::string_view why) {
  return Error{keys::kProviderHeaderInvalid, std::string(why), {{"name", Json{{"literal", excerpt(name, 64)}}}}};
}

}  // namespace

// The first failing header ends the build, so a caller gets a complete map or an error, not a
// partial one.
Result<RequestHeaderMap> build_provider_request_headers(const ProviderHeaders& headers) {
  RequestHeaderMap map;
  for (const auto& [name, value] : headers) {
    if (value.size() > kMaxProviderHeaderValueBytes) return std::unexpected(header_refused(name, "header value too long"));
    std::string lower = lower_ascii(name);
    // These name the peer, the connection and the body's framing, which belong to the HTTP client.
    // Comparing in lower case catches "HOST" as well.
    if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding") {
      return std::unexpected(header_refused(name, "forbidden header"));
    }
    if (name.empty()) return std::unexpected(header_refused(name, "empty header name"));
    for (unsigned char c : name) {
      if (!is_token_char(c)) return std::unexpected(header_refused(name, "invalid header name"));
    }
    for (unsigned char c : value) {
      // CR and LF fall in this range, so a value cannot begin another header line. Bytes from 0x80
      // up pass, which lets UTF-8 values through.
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return std::unexpected(header_refused(name, "control character in header value"));
      }
    }
    // Assignment overwrites, where emplace would keep the first. "X-Id" sorts before "x-id" in the
    // ordered input, so the value of "x-id" remains.
    map[lower] = value;
  }
  return map;
}

// The map's order makes the key independent of the order in which headers were added. Changing a
// single byte of this format renames the files, and copies already stored would no longer be
// found.
std::string provider_cache_key(std::string_view url, const ProviderHeaders& headers) {
  std::string key = "[";
  append_key_string(key, url);
  key.append(",{");
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) key.push_back(',');
    first = false;
    append_key_string(key, name);
    key.push_back(':');
    append_key_string(key, value);
  }
  key.append("}]");
  return key;
}

std::string provider_cache_file_name(std::string_view url, const ProviderHeaders& headers) {
  return sha256_hex(provider_cache_key(url, headers)) + ".source";
}

bool provider_copy_is_fresh(fs::file_time_type modified, fs::file_time_type now, std::uint64_t max_age) {
  // Tested before max_age, so a copy from the future is stale even at 0. It also keeps a negative
  // age from wrapping to a huge number in the unsigned cast below.
  if (modified > now) return false;
  if (max_age == 0) return true;
  // The cast truncates: an age of 3,599.999 s counts as 3,599 and is fresh for a max_age of 3,600.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  return static_cast<std::uint64_t>(age) < max_age;
}

Result<std::string> fetch_provider_cached(const fs::path& cache_dir, const std::string& url,
                                          const ProviderHeaders& headers, std::uint64_t max_age, bool force,
                                          const DownloadOptions& options, std::uint64_t size_limit) {
  RETURN_IF_ERROR(require_http_url(url));
  if (headers.size() > kMaxProviderHeaders) return std::unexpected(header_refused("", "more than 32 headers"));
  if (max_age > kMaxProviderAgeSeconds) return fail(kUrlInvalid, "maxAge over 7 days");
  // Built before the cache is looked at, so a bad header is refused even when a fresh copy exists.
  ASSIGN_OR_RETURN(RequestHeaderMap request_headers, build_provider_request_headers(headers));
  fs::path file = cache_dir / provider_cache_file_name(url, headers);

  if (!force) {
    std::error_code error;
    // A missing file sets `error` instead of throwing, and the call goes on to the download.
    fs::file_time_type modified = fs::last_write_time(file, error);  // follows links
    if (!error && provider_copy_is_fresh(modified, fs::file_time_type::clock::now(), max_age)) {
      // Only a regular file no larger than a download could have been is
      // our copy; anything else there (a planted FIFO, a huge file, a link)
      // is replaced by a fresh download.
      if (auto copy = platform::read_regular_file(file, kProviderBodyLimit)) {
        // The file name does not depend on the limit, so a copy stored under a larger limit can
        // exceed this one. That ends the call without a new download.
        if (size_limit > 0 && copy->size() > size_limit) {
          return fail_with(keys::kErrorSubscriptionTooLarge, {{"size", Json(copy->size())}});
        }
        return std::move(*copy);
      }
    }
  }
  // The caller's options are const, so the limit is set on a copy. A size_limit of 6 MiB is used
  // as it is; 0 or 20 MiB gives 16 MiB.
  DownloadOptions provider_options = options;
  // A body past the caller's own limit is refused however it ends, so it
  // is read no further than that: a list the page would refuse never
  // reaches it.
  provider_options.body_limit =
      size_limit > 0 && size_limit < kProviderBodyLimit ? static_cast<std::size_t>(size_limit) : kProviderBodyLimit;
  // A failure returns here with the old file untouched, and that old copy is not served in its
  // place.
  ASSIGN_OR_RETURN(Download download, download_subscription(url, std::move(request_headers), true, provider_options));
  // Written before the body is moved out below. A failed write fails the call, although the body
  // has arrived.
  RETURN_IF_ERROR(atomic_write_file(file, download.body));
  return std::move(download.body);
}

// The parsed document serves the checks alone; the caller gets the decoder's text byte for byte,
// not a reserialised form.
Result<std::string> check_decoded_rule_set(std::string output, std::string_view behavior) {
  Result<Json> document = parse_json_strict(output);
  if (!document) return fail(keys::kConverterOutputInvalid, document.error().detail);
  auto member = document->is_object() ? document->find("behavior") : document->end();
  // The order matters: `member` is dereferenced only once it is known to point at an entry, and
  // read as a string only once it is one.
  if (!document->is_object() || member == document->end() || !member->is_string() ||
      member->get<std::string>() != behavior) {
    return fail(keys::kSubscriptionConvertFailed, "decoder output has another behavior");
  }
  if (!is_valid_utf8(output)) return fail(keys::kConverterOutputInvalid);
  return output;
}

Result<std::string> fetch_provider_blocking(const fs::path& cache_dir, const ProviderRequest& request,
                                            const MrsDecoder& decode_mrs, const DownloadOptions& options) {
  ASSIGN_OR_RETURN(std::string content, fetch_provider_cached(cache_dir, request.url, request.headers,
                                                              request.max_age, request.force, options,
                                                              request.size_limit.value_or(0)));
  // Any other format, or none, is treated as text. The behavior is looked at after the fetch, so a
  // refused one still leaves the raw body in the cache.
  if (request.format && *request.format == "mrs") {
    if (!request.behavior || (*request.behavior != "domain" && *request.behavior != "ipcidr")) {
      return fail(keys::kSubscriptionConvertFailed, "unknown rule-set behavior");
    }
    // Calling an empty std::function would throw, so it becomes an ordinary error.
    if (!decode_mrs) return fail(keys::kSubscriptionConvertFailed, "no rule-set decoder");
    ASSIGN_OR_RETURN(std::string output, decode_mrs(content));
    return check_decoded_rule_set(std::move(output), *request.behavior);
  }
  if (!is_valid_utf8(content)) return fail(keys::kSubscriptionNotUtf8);
  return content;
}

Result<std::string> decode_mrs_with_core(std::string_view content,
                                         const std::function<Result<fs::path>()>& locate_core) {
  // The copy goes when `input` does, on every path.
  ASSIGN_OR_RETURN(SidecarInput input, SidecarInput::create(content));
  ASSIGN_OR_RETURN(fs::path core, locate_core());
  SidecarRun run;
  // The child gets the path of the temporary copy, so `input` has to stay alive until
  // run_converter returns.
  run.program = core;
  run.args = {"decode-mrs", "-c", input.path().string()};
  run.timeout = kSidecarTimeout;
  run.output_limit = kMrsOutputLimit;
  return run_converter(run);
}

Result<Json> fetch_provider(host::Invoke& call) {
  ProviderRequest request;
  ASSIGN_OR_RETURN(request.url, host::arg<std::string>(call, "url"));
  ASSIGN_OR_RETURN(request.headers, host::arg<ProviderHeaders>(call, "headers"));
  ASSIGN_OR_RETURN(request.max_age, host::arg<std::uint64_t>(call, "maxAge"));
  ASSIGN_OR_RETURN(request.force, host::arg<bool>(call, "force"));
  ASSIGN_OR_RETURN(request.format, host::optional_arg<std::string>(call, "format"));
  ASSIGN_OR_RETURN(request.behavior, host::optional_arg<std::string>(call, "behavior"));
  ASSIGN_OR_RETURN(request.size_limit, host::optional_arg<std::uint64_t>(call, "sizeLimit"));
  fs::path cache_dir = platform::resolve_app_dirs(kAppIdentifier).data / kProviderCacheDirName;
  // The core is located inside the decoder, so a text provider can be fetched without one being
  // installed.
  MrsDecoder decode = [](std::string_view content) {
    return decode_mrs_with_core(content, [] { return locate_sidecar(kCoreSidecarName); });
  };
  ASSIGN_OR_RETURN(std::string text, fetch_provider_blocking(cache_dir, request, decode, download_options_for(call)));
  return Json(std::move(text));
}

}  // namespace qm
