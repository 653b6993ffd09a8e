// What the client reads of a subscription provider itself: the
// subscription-userinfo header, rule addresses and their redirects, decoded
// rule sets, rule files (text, JSON documents; compressed sets go to the
// core, which a harness does not run).

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz_input.h"
#include "sidecar/rule_set_decoding.h"
#include "subscriptions/custom_rules.h"
#include "subscriptions/provider_cache.h"
#include "subscriptions/subscription_fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [choice, text] = qm::fuzz::split_input(data, size, 6);
  switch (choice) {
    case 0:
      (void)qm::accepted_userinfo(std::string(text));
      break;
    case 1:
      (void)qm::validate_rules_url(text, qm::RulesUrlSchemes::kHttpOrHttps);
      (void)qm::validate_rules_url(text, qm::RulesUrlSchemes::kHttpsOnly);
      break;
    case 2: {
      auto half = text.size() / 2;
      (void)qm::check_rules_redirect(text.substr(0, half), text.substr(half));
      break;
    }
    case 3:
      (void)qm::check_decoded_rule_set(std::string(text), "domain");
      (void)qm::check_decoded_rule_set(std::string(text), "ipcidr");
      (void)qm::check_decoded_rule_set(std::string(text), "classical");
      break;
    case 4: {
      auto value = qm::parse_json_strict(text);
      if (value) (void)qm::is_payload_document(*value);
      if (qm::is_valid_utf8(text)) (void)qm::trim_rule_text(text);
      break;
    }
    default:
      (void)qm::provider_cache_file_name(text, {});
      break;
  }
  return 0;
}
