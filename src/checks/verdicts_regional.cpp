/*
 * Judges the regional streaming services and the general sites from one captured answer each, or
 * from up to three in the case of evaluate_bahamut. Every rule first turns a failed request into
 * an unreachable outcome, then pulls a region or a telling word out of the body, headers or final
 * address and maps it to a verdict. Text that yields no usable region mostly ends in unknown_page,
 * so a changed page format shows up as unknown. Challenge pages are tested only in some rules, and
 * at different points.
 */
#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "base/utf8.h"
#include "checks/service_sites.h"
#include "checks/verdict_helpers.h"
#include "checks/verdicts.h"

namespace qm::checks {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An outcome for services that serve one home region: that region is
// available, another is refused, none is unknown.
UnlockOutcome home_region_only(std::string_view region, std::string_view home) {
  // The home region is compared first and the empty one second, so blocked is reached only with a
  // real foreign region to report.
  if (region == home) return available(home);
  if (region.empty()) return unknown_page();
  return blocked(region);
}

}  // namespace

// Finds the name as plain text followed by "=", not as a whole cookie name, so asking for mod also
// matches "xmod=sg;" and gives "sg". The value ends at a semicolon, comma, space or line feed, or
// at the end of the text, and is cut to 8 characters.
std::string extract_cookie_value(std::string_view text, std::string_view name) {
  std::string needle = lower_ascii(name) + "=";
  // The search runs on a lower-cased copy, but the value is cut from the original text. That works
  // because ASCII lower-casing keeps every offset.
  std::size_t at = lower_ascii(text).find(needle);
  if (at == std::string::npos) return {};
  std::string_view value = text.substr(at + needle.size());
  value = value.substr(0, value.find_first_of(";, \n"));
  return first_chars(value, 8);
}

UnlockOutcome evaluate_abema(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string region = normalize_region(extract_text_field(answer.body, "isoCountryCode", 16));
  if (region == "JP") return available("JP");
  // An empty body proves nothing and is unknown, while a filled body without a region, such as
  // "{}", counts as a refusal.
  if (region.empty()) return answer.body.empty() ? unknown_page() : blocked();
  return partial(region, "catalog");
}

// The three answers are judged in order, and a later one matters only when the earlier ones
// passed. A refusal by the token answer therefore needs no home page, while an absent answer that
// is needed gives unknown.
UnlockOutcome evaluate_bahamut(const UnlockResponse& device, const MaybeAnswer& token, const MaybeAnswer& home) {
  if (auto f = failed_request(device)) return *f;
  if (!token) return unknown_page();
  if (is_timeout_or_connect(token->error_kind)) return unknown_with("partial-response");
  if (!contains(token->body, "animeSn")) return blocked();
  if (!home) return unknown_page();
  if (is_timeout_or_connect(home->error_kind)) return unknown_with("partial-response");
  constexpr std::string_view kMarker = "data-geo=\"";
  if (std::size_t at = home->body.find(kMarker); at != std::string::npos) {
    std::string region = normalize_region(std::string_view(home->body).substr(at + kMarker.size()));
    if (!region.empty()) return available(region);
  }
  return unknown_page();
}

UnlockOutcome evaluate_bilibili(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string_view body = answer.body;
  std::size_t at = body.find("\"code\"");
  if (at == std::string_view::npos) return unknown_page();
  at += 6;
  // Steps over whole UTF-8 characters by their decoded length, so that the offset stays on a
  // character boundary, and stops at the first one that isn't white space or can't be decoded.
  auto skip = [&] {
    while (at < body.size()) {
      std::optional<Utf8Char> c = decode_utf8(body.substr(at));
      if (!c || !is_unicode_white_space(c->value)) break;
      at += c->length;
    }
  };
  skip();
  if (at >= body.size() || body[at] != ':') return unknown_page();
  ++at;
  skip();
  std::size_t end = at;
  while (end < body.size() && ((body[end] >= '0' && body[end] <= '9') || body[end] == '-')) ++end;
  std::string_view run = body.substr(at, end - at);
  std::int64_t code = 0;
  auto [stop, ec] = std::from_chars(run.data(), run.data() + run.size(), code);
  // The number must use up the whole run of digits and minus signs. "1-2" stops after the 1, a
  // lone "-" has no digits and twenty nines overflow 64 bits, so all three are unknown; "-0"
  // parses as 0 and is available.
  if (run.empty() || ec != std::errc() || stop != run.data() + run.size()) return unknown_page();
  if (code == -10403) return blocked();
  if (code == 0) return available();
  return unknown_with(std::to_string(code));
}

UnlockOutcome evaluate_bbc(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string body = lower_ascii(answer.body);
  if (contains(body, "geolocation")) return blocked();
  if (contains(body, "vs-hls-push-uk")) return available("GB");
  return unknown_page();
}

UnlockOutcome evaluate_iqiyi(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  // The headers are tried first, and the body only when they hold no value for the name.
  std::string mod = extract_cookie_value(answer.header_text, "mod");
  if (mod.empty()) mod = extract_cookie_value(answer.body, "mod");
  if (mod.empty()) return unknown_page();
  std::transform(mod.begin(), mod.end(), mod.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  // This value needs its own case: normalize_region would accept its three letters and report NTW
  // as the region.
  if (mod == "NTW") return available("TW");
  std::string region = normalize_region(mod);
  if (!region.empty()) return available(region);
  return unknown_page();
}

UnlockOutcome evaluate_kktv(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  return home_region_only(normalize_region(extract_text_field(answer.body, "country", 16)), "TW");
}

UnlockOutcome evaluate_viu(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string segment = url_path_segment(answer.final_url, 4);
  std::transform(segment.begin(), segment.end(), segment.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (segment.empty()) return unknown_page();
  // This is tested before the status, so the refusal address counts even when it was answered with
  // 500.
  if (segment == "NO-SERVICE") return blocked();
  std::string region = normalize_region(segment);
  if (answer.status == 200 && !region.empty()) return available(region);
  return unknown_page();
}

UnlockOutcome evaluate_mytvsuper(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  return home_region_only(normalize_region(extract_text_field(answer.body, "country_code", 16)), "HK");
}

UnlockOutcome evaluate_spotify(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (contains_any_ignore_case(answer.body, {"not available in your country"})) return blocked();
  std::string needle = std::string(sites::kSpotifyDomain) + "/";
  std::string_view url = answer.final_url;
  std::string region;
  if (std::size_t at = url.find(needle); at != std::string_view::npos) {
    std::string_view rest = url.substr(at + needle.size());
    // A search that finds nothing returns npos, the largest value, so the minimum picks whichever
    // end was found, or keeps the whole rest. From "de-en/" this leaves "de-en", which normalises
    // to DE.
    rest = rest.substr(0, std::min(rest.find('/'), rest.find(needle)));
    region = normalize_region(rest);
  }
  bool answered = answer.status >= 200 && answer.status <= 399;
  if (!answered || region.empty() || detect_cf_challenge(answer.body)) return unknown_page();
  return available(region);
}

UnlockOutcome evaluate_tiktok(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (contains_any_ignore_case(answer.body, {"not available in your country", "not available in your region"})) {
    return blocked();
  }
  std::string region = normalize_region(extract_text_field(answer.body, "region", 16));
  bool challenge = detect_cf_challenge(answer.body);
  bool answered = answer.status >= 200 && answer.status <= 399;
  // A challenge outranks a region found in the same body and keeps its own error code, but the
  // refusal phrases above have already been tested and outrank both.
  if (!answered || region.empty() || challenge) return unknown_with(challenge ? "challenge" : "page");
  return available(region);
}

UnlockOutcome evaluate_apple(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string_view text = trim_unicode_white_space(answer.body);
  std::string region = normalize_region(text);
  // normalize_region looks only at the start of the text, so "US-CA" would pass as US. Requiring
  // letters throughout limits the answer to a bare code once the surrounding white space is
  // trimmed.
  if (!region.empty() && std::all_of(text.begin(), text.end(), is_letter)) return available(region);
  return unknown_page();
}

UnlockOutcome evaluate_wikipedia(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string body = lower_ascii(answer.body);
  if (contains(body, "banned")) return blocked();
  if (answer.status == 200 && contains(body, "wikipedia")) return available();
  return unknown_page();
}

UnlockOutcome evaluate_reddit(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  // A 200 counts only on the expected domain, so a redirect elsewhere stays unknown, while a 403
  // is a refusal on whatever address it came from.
  if (answer.status == 200 && contains(lower_ascii(answer.final_url), sites::kRedditDomain)) return available();
  if (answer.status == 403) return blocked();
  return unknown_page();
}

}  // namespace qm::checks
