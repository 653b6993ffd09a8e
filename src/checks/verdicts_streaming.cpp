/*
 * Judges the first group of streaming services from captured bodies, final addresses and statuses.
 * evaluate_netflix compares two title pages and evaluate_disney goes from a device answer to an
 * optional home page; the other rules read a single answer. In each rule the order of the tests is
 * the precedence between contradicting signs, so moving a line can change a verdict. Regions may
 * be handed on as found in the body, since building the outcome normalises them.
 */
#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"
#include "checks/service_sites.h"
#include "checks/verdict_helpers.h"
#include "checks/verdicts.h"

namespace qm::checks {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, which the mask isolates.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

}  // namespace

// Looks back from each quoted countryName at no more than 48 bytes and takes the last quoted id in
// that window, the one nearest the name. If it gives no valid region the search goes on to the
// next countryName; the result is empty when none does.
std::string extract_netflix_region(std::string_view body) {
  constexpr std::string_view kMarker = "\"countryName\"";
  constexpr std::string_view kId = "\"id\":\"";
  constexpr std::size_t kWindow = 48;
  for (std::size_t at = body.find(kMarker); at != std::string_view::npos; at = body.find(kMarker, at + 1)) {
    // The offset is unsigned, so a marker within the first 48 bytes has to clamp to 0 instead of
    // wrapping round.
    std::size_t start = at > kWindow ? at - kWindow : 0;
    // A window never starts inside a character.
    while (start < at && is_continuation(static_cast<unsigned char>(body[start]))) ++start;
    std::string_view window = body.substr(start, at - start);
    std::size_t id = window.rfind(kId);
    if (id == std::string_view::npos) continue;
    std::string region = normalize_region(window.substr(id + kId.size()));
    if (!region.empty()) return region;
  }
  return {};
}

UnlockOutcome evaluate_netflix(const UnlockResponse& first, const UnlockResponse& second) {
  bool first_failed = is_timeout_or_connect(first.error_kind);
  bool second_failed = is_timeout_or_connect(second.error_kind);
  if (first_failed && second_failed) return make_outcome(UnlockStatus::kUnreachable, {}, first.error_kind);
  if (first_failed || second_failed) return unknown_with("partial-response");
  std::string region = extract_netflix_region(first.body);
  if (region.empty()) region = extract_netflix_region(second.body);
  bool first_oh_no = contains(first.body, "Oh no!");
  bool second_oh_no = contains(second.body, "Oh no!");
  // This comes before the status tests, so two 403 pages that both show the text are partial and
  // not blocked.
  if (first_oh_no && second_oh_no) return partial(region, "catalog");
  auto playable = [](const UnlockResponse& page, bool oh_no) {
    // The error text outweighs the playable signs on the same page. One playable page out of the
    // two is enough to be available.
    return !oh_no && (contains(page.body, "countryName") || contains(page.body, sites::kNetflixPlayableMarker));
  };
  if (!playable(first, first_oh_no) && !playable(second, second_oh_no)) {
    auto refused = [](std::uint16_t status) { return status == 403 || status == 451; };
    // Both pages must refuse: 451 with 403 is blocked, but 451 with a plain 200 is unknown.
    if (refused(first.status) && refused(second.status)) return blocked(region);
    return unknown_page();
  }
  return available(region);
}

// The device answer can refuse on its own, whatever the home page says, so that test runs before
// the home page is needed. Without a usable home page the result is unknown.
UnlockOutcome evaluate_disney(const UnlockResponse& devices, const MaybeAnswer& home) {
  if (auto f = failed_request(devices)) return *f;
  std::string first_body = lower_ascii(devices.body);
  if (devices.status == 403 || contains(first_body, "403 error") || contains(first_body, "forbidden-location")) {
    return blocked();
  }
  if (!home || is_timeout_or_connect(home->error_kind)) return unknown_page();
  std::string region = extract_text_field(home->body, "countryCode", 16);
  std::string url = lower_ascii(home->final_url);
  // The final address outranks the body: a redirect to a preview page is blocked even if the
  // location flag is missing, and the region is still reported.
  if (contains(url, "unavailable") || contains(url, "preview")) return blocked(region);
  std::optional<bool> supported = extract_bool_field(home->body, "inSupportedLocation");
  // Both values are needed. A flag without a country is unknown, and a country with a false flag
  // is partial.
  if (supported && !region.empty()) return *supported ? available(region) : partial(region, "catalog");
  return unknown_page();
}

UnlockOutcome evaluate_youtube(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  std::string region = extract_text_field(answer.body, "INNERTUBE_CONTEXT_GL", 16);
  if (contains(answer.body, sites::kChinaSearchHost)) return blocked("CN");
  if (contains_any_ignore_case(answer.body, {"Premium is not available in your country"})) return blocked(region);
  // The challenge test comes after this one, unlike in the neighbouring rules, so a page with both
  // challenge wording and the ad-free offer is available. The refusal phrase is tested earlier and
  // beats the offer.
  if (contains_any_ignore_case(answer.body, {"ad-free"})) return available(region);
  if (auto c = challenge_page(answer)) return *c;
  return unknown_page();
}

UnlockOutcome evaluate_prime(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  if (contains_ignore_case(answer.body, "isservicerestricted")) return blocked();
  std::string region = normalize_region(extract_text_field(answer.body, "currentTerritory", 16));
  if (!region.empty()) return available(region);
  return unknown_page();
}

UnlockOutcome evaluate_max(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  if (contains_any_ignore_case(answer.body, {"not available in your region", "isn't available in your region"})) {
    return blocked();
  }
  std::string region;
  constexpr std::string_view kQueryKey = "countryCode=";
  // The address-style form is tried before the quoted field. With "countryCode=1" no region
  // results, so the field still gets its chance. Only the first occurrence of each form is read.
  if (std::size_t at = answer.body.find(kQueryKey); at != std::string::npos) {
    region = normalize_region(std::string_view(answer.body).substr(at + kQueryKey.size()));
  }
  if (region.empty()) region = normalize_region(extract_text_field(answer.body, "countryCode", 16));
  if (!region.empty()) return available(region);
  return unknown_page();
}

UnlockOutcome evaluate_paramount(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  // Index 3 is the first piece after the host: "https:", an empty piece and the host come before
  // it.
  std::string segment = upper_ascii(url_path_segment(answer.final_url, 3));
  // The refusal is recognised before the status test, so it holds for any status. An address
  // without a path piece counts as US, but only with a 200.
  if (segment == "INTL") return blocked();
  if (answer.status != 200) return unknown_page();
  if (segment.empty()) return available("US");
  std::string region = normalize_region(segment);
  if (!region.empty()) return available(region);
  return unknown_page();
}

UnlockOutcome evaluate_peacock(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  std::string url = lower_ascii(answer.final_url);
  if (contains(url, "unavailable")) return blocked();
  if (answer.status == 200 && contains(url, sites::kPeacockDomain)) return available();
  return unknown_page();
}

UnlockOutcome evaluate_hulu(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  std::string url = lower_ascii(answer.final_url);
  // Either sign is enough, so a 403 on the normal address is a refusal too.
  if (contains(url, "restrict") || answer.status == 403) return blocked();
  if (answer.status == 200 && contains(url, sites::kHuluDomain)) return available("JP");
  return unknown_page();
}

UnlockOutcome evaluate_dazn(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (contains_ignore_case(answer.body, "security policy has been breached")) return blocked();
  std::string region = extract_text_field(answer.body, "GeolocatedCountry", 16);
  std::optional<bool> allowed = extract_bool_field(answer.body, "isAllowed");
  if (!allowed) return unknown_page();
  // The flag alone decides and the country is only reported, so an allowed answer without a
  // country is available with an empty region.
  return *allowed ? available(region) : blocked(region);
}

}  // namespace qm::checks
