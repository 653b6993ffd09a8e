#include "base/log_mask.h"

#include <array>
#include <cstddef>
#include <optional>

namespace qm {

namespace {
// A namespace of its own: this file shares a compilation unit with others.
namespace log_mask_rules {

// The page's rules are regular expressions; these are their hand-written
// equivalents, one pass per rule, each match replaced and the scan going
// on after it (never backwards), so a long core line costs a few linear
// passes and no recursion.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds `word` (lower case) at `at`, ignoring ASCII case.
bool holds(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// A word starts at `at` (the character there is a word character).
bool word_starts(std::string_view text, std::size_t at) { return at == 0 || !is_word(text[at - 1]); }

// The end of the run from `at` of characters that are neither white space
// nor one of `stops`.
std::size_t run_end(std::string_view text, std::size_t at, std::string_view stops) {
  while (at < text.size() && !is_space(text[at]) && stops.find(text[at]) == std::string_view::npos) ++at;
  return at;
}

struct Match {
  std::size_t end;          // one past the matched text
  std::string replacement;  // what stands in its place
};

template <class Rule>
std::string apply_rule(std::string_view text, Rule rule) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::optional<Match> m = rule(text, i)) {
      out += m->replacement;
      i = m->end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string masked_after(std::string_view text, std::size_t from, std::size_t to) {
  std::string kept(text.substr(from, to - from));
  kept += kRedacted;
  return kept;
}

// 1. ESC "[" parameters (0-?), intermediates (space-/), one final (@-~).
std::optional<Match> control_sequence(std::string_view text, std::size_t i) {
  if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return std::nullopt;
  std::size_t j = i + 2;
  while (j < text.size() && text[j] >= '0' && text[j] <= '?') ++j;
  while (j < text.size() && text[j] >= ' ' && text[j] <= '/') ++j;
  if (j >= text.size() || text[j] < '@' || text[j] > '~') return std::nullopt;
  return Match{j + 1, ""};
}

// 2. A share link, up to white space, "<", ">" or a quote.
std::optional<Match> share_link(std::string_view text, std::size_t i) {
  if (!is_word(text[i]) || !word_starts(text, i)) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kSchemes = {"ssr://",   "ss://",     "vmess://", "vless://",
                                                                "trojan://", "hy2://", "hysteria2://"};
  for (std::string_view scheme : kSchemes) {
    if (holds(text, i, scheme)) return Match{run_end(text, i + scheme.size(), "<>\"'"), std::string(kRedacted)};
  }
  return std::nullopt;
}

// 3. "http(s)://user:password@": neither part holds white space, "/" or
// "@"; the user part no ":" either.
std::optional<Match> url_credentials(std::string_view text, std::size_t i) {
  if (!is_word(text[i]) || !word_starts(text, i)) return std::nullopt;
  std::size_t j = holds(text, i, "https://") ? i + 8 : holds(text, i, "http://") ? i + 7 : 0;
  if (j == 0) return std::nullopt;
  std::size_t user_end = run_end(text, j, "/@:");
  if (user_end == j || user_end >= text.size() || text[user_end] != ':') return std::nullopt;
  std::size_t password_end = run_end(text, user_end + 1, "/@");
  if (password_end == user_end + 1 || password_end >= text.size() || text[password_end] != '@') return std::nullopt;
  std::string out(text.substr(i, j - i));
  out += kRedacted;
  out += '@';
  return Match{password_end + 1, std::move(out)};
}

// 4. The path segment after /subscribe/, /subscription/, /sub/, /token/.
std::optional<Match> subscription_path(std::string_view text, std::size_t i) {
  if (text[i] != '/') return std::nullopt;
  static constexpr std::array<std::string_view, 4> kSegments = {"subscribe/", "subscription/", "sub/", "token/"};
  for (std::string_view segment : kSegments) {
    if (!holds(text, i + 1, segment)) continue;
    std::size_t value = i + 1 + segment.size();
    std::size_t end = run_end(text, value, "/?#\"'");
    if (end == value) return std::nullopt;
    return Match{end, masked_after(text, i, value)};
  }
  return std::nullopt;
}

// 5. A secret query parameter's value, up to white space, "&", "#" or a
// quote.
std::optional<Match> query_secret(std::string_view text, std::size_t i) {
  if (text[i] != '?' && text[i] != '&') return std::nullopt;
  static constexpr std::array<std::string_view, 10> kNames = {
      "token=", "access_token=", "refresh_token=", "password=", "secret=",
      "key=",   "api_key=",      "code=",          "uuid=",     "auth="};
  for (std::string_view name : kNames) {
    if (!holds(text, i + 1, name)) continue;
    std::size_t value = i + 1 + name.size();
    std::size_t end = run_end(text, value, "&#\"'");
    if (end == value) return std::nullopt;
    return Match{end, masked_after(text, i, value)};
  }
  return std::nullopt;
}

// 6. "Bearer" or "Basic", white space, the credential up to white space, a
// comma, a quote or "}". A leading "Authorization:" stays as it is either
// way, so the match starts at the scheme.
std::optional<Match> authorization(std::string_view text, std::size_t i) {
  if (!is_word(text[i]) || !word_starts(text, i)) return std::nullopt;
  std::size_t j = holds(text, i, "bearer") ? i + 6 : holds(text, i, "basic") ? i + 5 : 0;
  if (j == 0 || j >= text.size() || !is_space(text[j])) return std::nullopt;
  while (j < text.size() && is_space(text[j])) ++j;
  std::size_t end = run_end(text, j, ",}\"'");
  if (end == j) return std::nullopt;
  return Match{end, masked_after(text, i, j)};
}

// The end of a quoted value that starts at `at` (backslash escapes
// inside), or none when it is not closed.
std::optional<std::size_t> quoted_end(std::string_view text, std::size_t at) {
  char quote = text[at];
  for (std::size_t j = at + 1; j < text.size(); ++j) {
    if (text[j] == '\\' && j + 1 < text.size() && text[j + 1] != '\n' && text[j + 1] != '\r') {
      ++j;
    } else if (text[j] == quote) {
      return j + 1;
    }
  }
  return std::nullopt;
}

// 7. A password-like field: name, an optional quote, ":" or "=" with
// optional spaces around it, then the value: an earlier mask, a quoted
// text or a bare run up to white space, "," or "}".
std::optional<Match> secret_field(std::string_view text, std::size_t i) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "password",      "passwd", "accesstoken", "refreshtoken", "access_token", "refresh_token",
      "token",         "secret", "api_key",     "private_key",  "uuid"};
  for (std::string_view name : kNames) {
    if (!holds(text, i, name)) continue;
    std::size_t j = i + name.size();
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size()) continue;
    std::size_t end = 0;
    std::string_view quote;
    if (holds(text, j, "[redacted]")) {
      end = j + kRedacted.size();
    } else {
      std::optional<std::size_t> closed;
      if (text[j] == '"' || text[j] == '\'') closed = quoted_end(text, j);
      end = closed ? *closed : run_end(text, j, ",}");
      if (end == j) continue;
      if (text[j] == '"') quote = "\"";
      if (text[j] == '\'') quote = "'";
    }
    std::string out(text.substr(i, j - i));
    out += quote;
    out += kRedacted;
    out += quote;
    return Match{end, std::move(out)};
  }
  return std::nullopt;
}

}  // namespace log_mask_rules
}  // namespace

std::string mask_log_secrets(std::string_view line) {
  using namespace log_mask_rules;
  std::string text = apply_rule(line, control_sequence);
  text = apply_rule(text, share_link);
  text = apply_rule(text, url_credentials);
  text = apply_rule(text, subscription_path);
  text = apply_rule(text, query_secret);
  text = apply_rule(text, authorization);
  return apply_rule(text, secret_field);
}

}  // namespace qm
