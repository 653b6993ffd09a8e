/*
 * Pulls single fields out of an answer's text and builds verdicts. The extractors search the body
 * as plain text instead of parsing it, so they also work on JSON embedded in a page. Every verdict
 * built here goes through make_outcome, which normalises the region, filters the error code and
 * takes the message from the status. failed_request and challenge_page give none when their case
 * does not apply, which leaves the answer to the rule that called them.
 */
#include "checks/verdict_helpers.h"

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace qm::checks {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Skips Unicode white space from `at`.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::optional<Utf8Char> c = decode_utf8(text.substr(at));
    if (!c || !is_unicode_white_space(c->value)) break;
    at += c->length;
  }
  return at;
}

// The offset just after `"key"`, white space, a colon and white space; none
// when the first quoted key is missing or no colon follows it.
std::optional<std::size_t> after_key(std::string_view body, std::string_view key) {
  // The quotes belong to the search text, so the key `region` does not match inside `"subregion"`.
  std::string needle = "\"" + std::string(key) + "\"";
  std::size_t at = body.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  at = skip_space(body, at + needle.size());
  if (at >= body.size() || body[at] != ':') return std::nullopt;
  // This can equal body.size() when the text ends after the colon, so callers must check before
  // they index.
  return skip_space(body, at + 1);
}

}  // namespace

std::string extract_text_field(std::string_view body, std::string_view key, std::size_t max) {
  std::optional<std::size_t> at = after_key(body, key);
  if (!at || *at >= body.size() || body[*at] != '"') return {};
  std::string_view rest = body.substr(*at + 1);
  // Without a closing quote, as in a body cut at its cap, find gives npos and the rest of the text
  // is taken, still limited to `max` characters.
  return first_chars(rest.substr(0, rest.find('"')), max);
}

// None means the field is absent or holds something else, which a rule can tell apart from false.
// A quoted "true" gives none, since the value then begins with a quote.
std::optional<bool> extract_bool_field(std::string_view body, std::string_view key) {
  std::optional<std::size_t> at = after_key(body, key);
  if (!at) return std::nullopt;
  std::string_view rest = body.substr(*at);
  if (rest.starts_with("true")) return true;
  if (rest.starts_with("false")) return false;
  return std::nullopt;
}

// Accepts a leading code of two or three letters: "us-east" gives "US" and "usa" gives "USA". Four
// characters are enough to tell three letters from a longer word, so "Japan" counts 4 and gives an
// empty string.
std::string normalize_region(std::string_view text) {
  std::string_view head = text.substr(0, 4);
  std::size_t n = 0;
  while (n < head.size() && is_ascii_letter(head[n])) ++n;
  if (n != 2 && n != 3) return {};
  // A digit right after the letters means this is some other token: "US1" is refused.
  if (n < text.size() && (is_ascii_letter(text[n]) || is_ascii_digit(text[n]))) return {};
  std::string out(text.substr(0, n));
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains_ignore_case(std::string_view text, std::string_view needle) {
  return contains(lower_ascii(text), lower_ascii(needle));
}

bool contains_any_ignore_case(std::string_view text, const std::vector<std::string_view>& phrases) {
  if (phrases.empty()) return false;
  // The body can be large, so it is lowered once here and not again for each phrase.
  std::string lowered = lower_ascii(text);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return contains(lowered, lower_ascii(phrase)); });
}

bool detect_cf_challenge(std::string_view body) {
  return contains_any_ignore_case(body, {"just a moment", "cf-browser-verification", "cf-challenge"});
}

std::string url_path_segment(std::string_view address, std::size_t index) {
  // The query goes first, so that a slash inside it starts no segment.
  address = address.substr(0, address.find('?'));
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    std::size_t slash = address.find('/', start);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
  std::size_t end = address.find('/', start);
  return std::string(address.substr(start, end == std::string_view::npos ? address.size() - start : end - start));
}

std::string clean_error_code(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, not those read: "geo blocked!" gives "geoblocked", which
    // is 10 of the 32.
    if (out.size() == 32) break;
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_') out.push_back(c);
  }
  return out;
}

UnlockOutcome make_outcome(UnlockStatus status, std::string_view region, std::string_view error_code) {
  // The values follow the field order of UnlockOutcome; region and error code are both strings, so
  // swapping them would still compile.
  return UnlockOutcome{normalize_region(region), clean_error_code(error_code), status,
                       std::string(status_message(status))};
}

UnlockOutcome outcome_from_status(std::string_view status, std::string_view region, std::string_view error_code) {
  // Text that matches none of the four words exactly, case included, stays kUnknown.
  UnlockStatus parsed = UnlockStatus::kUnknown;
  for (UnlockStatus s : {UnlockStatus::kAvailable, UnlockStatus::kPartial, UnlockStatus::kRegionBlocked,
                         UnlockStatus::kUnreachable}) {
    if (status == status_text(s)) parsed = s;
  }
  return make_outcome(parsed, region, error_code);
}

bool is_timeout_or_connect(std::string_view error_kind) { return error_kind == "timeout" || error_kind == "connect"; }

UnlockOutcome available(std::string_view region) { return make_outcome(UnlockStatus::kAvailable, region); }
UnlockOutcome blocked(std::string_view region) { return make_outcome(UnlockStatus::kRegionBlocked, region, "region"); }
UnlockOutcome unknown_page() { return make_outcome(UnlockStatus::kUnknown, {}, "page"); }
UnlockOutcome unknown_with(std::string_view error_code) { return make_outcome(UnlockStatus::kUnknown, {}, error_code); }
UnlockOutcome partial(std::string_view region, std::string_view error_code) {
  return make_outcome(UnlockStatus::kPartial, region, error_code);
}

// The failure kind becomes the error code, so "timeout" gives kUnreachable with "timeout". An
// answer with an HTTP error status has no failure kind and gives none here.
std::optional<UnlockOutcome> failed_request(const UnlockResponse& answer) {
  if (!is_timeout_or_connect(answer.error_kind)) return std::nullopt;
  return make_outcome(UnlockStatus::kUnreachable, {}, answer.error_kind);
}

std::optional<UnlockOutcome> challenge_page(const UnlockResponse& answer) {
  if (!detect_cf_challenge(answer.body)) return std::nullopt;
  // The verdict is kUnknown and not blocked, because a challenge page tells nothing about the
  // region.
  return unknown_with("challenge");
}

}  // namespace qm::checks
