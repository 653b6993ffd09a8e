/*
 * Turns the captured answers of the AI checks into outcomes through a fixed order of tests on
 * error kind, body, final address and status, where the first match decides. The rules for a
 * single answer drop failed requests and challenge pages before they look at content, so that
 * neither is mistaken for a refusal or a success. evaluate_chatgpt weighs two answers itself, and
 * the copilot and perplexity rules only hand their words and phrases to evaluate_marker_page.
 * Nothing is kept between calls.
 */
#include "base/strings.h"
#include "checks/service_sites.h"
#include "checks/verdict_helpers.h"
#include "checks/verdicts.h"

namespace qm::checks {

UnlockOutcome evaluate_chatgpt(const UnlockResponse& compliance, const UnlockResponse& ios_page) {
  bool first_failed = is_timeout_or_connect(compliance.error_kind);
  bool second_failed = is_timeout_or_connect(ios_page.error_kind);
  // When both requests fail, the kind of the first is reported, so connect followed by timeout
  // gives "connect". A single failure leaves half of the evidence missing and ends as unknown.
  if (first_failed && second_failed) return make_outcome(UnlockStatus::kUnreachable, {}, compliance.error_kind);
  if (first_failed || second_failed) return unknown_with("partial-response");
  if (detect_cf_challenge(compliance.body) || detect_cf_challenge(ios_page.body)) return unknown_with("challenge");
  bool web_blocked = contains_ignore_case(compliance.body, "unsupported_country");
  bool app_blocked = contains_ignore_case(ios_page.body, "vpn");
  if (web_blocked && app_blocked) return blocked();
  if (web_blocked) return partial({}, "app-only");
  if (app_blocked) return partial({}, "web-only");
  return available();
}

UnlockOutcome evaluate_claude(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  std::string url = lower_ascii(answer.final_url);
  if (contains(url, "app-unavailable-in-region")) return blocked();
  // The address must equal the root or go on with a slash. A bare prefix test would also accept a
  // longer host name that merely begins with the same letters.
  std::string root = "https://" + std::string(sites::kClaudeDomain);
  if (url == root || url.starts_with(root + "/")) return available();
  return unknown_page();
}

UnlockOutcome evaluate_gemini(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  std::string url = lower_ascii(answer.final_url);
  bool china = contains(url, sites::kChinaSearchDomain) || contains(answer.body, sites::kChinaSearchHost);
  if (contains(url, "unsupported") || china) return blocked(china ? "CN" : "");
  if (contains(answer.body, "45631641,null,true")) {
    constexpr std::string_view kMarker = ",2,1,200,\"";
    std::size_t at = answer.body.find(kMarker);
    // The rest of the body is passed on uncut because the outcome keeps only the leading letters:
    // SG followed by a quote becomes "SG". Without the marker the service still counts as
    // available, with no region.
    return available(at == std::string::npos ? std::string_view() :
                                               std::string_view(answer.body).substr(at + kMarker.size()));
  }
  if (answer.status >= 200 && answer.status <= 399 && !answer.body.empty()) return blocked();
  return unknown_page();
}

UnlockOutcome evaluate_marker_page(const UnlockResponse& answer, const std::vector<std::string_view>& words,
                                   const std::vector<std::string_view>& phrases) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  // Refusal phrases are tested before the other statuses, so a 403 page that carries one is
  // blocked and not unreachable with "http_403".
  if (answer.status == 451 || contains_any_ignore_case(answer.body, phrases)) return blocked();
  if (answer.status == 403 || answer.status == 0 || answer.status >= 500) {
    return make_outcome(UnlockStatus::kUnreachable, {}, "http_" + std::to_string(answer.status));
  }
  if (answer.status >= 200 && answer.status <= 399 && contains_any_ignore_case(answer.body, words)) return available();
  return unknown_page();
}

UnlockOutcome evaluate_copilot(const UnlockResponse& answer) {
  return evaluate_marker_page(answer, {"copilot"}, {"not available in your region", "isn't available in your region"});
}

UnlockOutcome evaluate_perplexity(const UnlockResponse& answer) {
  return evaluate_marker_page(answer, {"perplexity"}, {"not available in your country", "not available in your region"});
}

UnlockOutcome evaluate_metaai(const UnlockResponse& answer) {
  if (auto f = failed_request(answer)) return *f;
  if (auto c = challenge_page(answer)) return *c;
  if (contains(answer.body, "AbraGeoBlockedErrorRoot")) return blocked();
  if (contains(answer.body, "KadabraRootContainer")) {
    std::string code = extract_text_field(answer.body, "code", 16);
    std::size_t underscore = code.find('_');
    if (underscore == std::string::npos) return available();
    // The piece between the first underscore and the next one, or the end, is the region: en_US
    // gives US.
    std::string_view rest = std::string_view(code).substr(underscore + 1);
    return available(rest.substr(0, rest.find('_')));
  }
  return unknown_page();
}

}  // namespace qm::checks
