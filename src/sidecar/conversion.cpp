#include "sidecar/conversion.h"

#include <utility>

#include "base/message_keys.h"
#include "sidecar/check_reason.h"
#include "sidecar/sidecar_locator.h"
#include "config_policy/config_policy.h"
#include "config_policy/member_names.h"
#include "config_policy/outbound_dependencies.h"
#include "config_policy/outbound_schema.h"

namespace qm {

namespace {

constexpr const char* kSubscriptionTooLarge = keys::kErrorSubscriptionTooLarge;
constexpr const char* kConverterOutputInvalid = keys::kConverterOutputInvalid;
constexpr const char* kSubscriptionNoNodes = keys::kSubscriptionNoNodes;
constexpr const char* kConfigInvalid = keys::kConfigInvalid;
constexpr const char* kConfigNotObject = keys::kConfigNotObject;

// What a sidecar prints is read strictly but without refusing repeated
// member names, which the converter's own format does not forbid.
Result<Json> parse_sidecar_json(std::string_view text) {
  return parse_json_strict(text, JsonLimits{kMaxSidecarJsonDepth, true});
}

// The names compared are the ones the core reads: a member in any letter
// case is the option itself.
Result<Json> test_document(Json config) {
  for (std::string_view owned : {"experimental", "services", "inbounds", "log"}) erase_member(config, owned);
  RETURN_IF_ERROR(fold_member_names(config));
  config["inbounds"] = Json::array();
  config["log"] = Json{{"disabled", true}};
  return config;
}

}  // namespace

Result<std::string> convert_subscription_with(const std::filesystem::path& converter, std::string_view raw,
                                              std::chrono::milliseconds timeout) {
  if (raw.size() > kMaxSubscriptionBytes) return fail(kSubscriptionTooLarge);
  ASSIGN_OR_RETURN(SidecarInput input, SidecarInput::create(raw));
  SidecarRun run{converter, {input.path().string(), "--only-nodes", "--out", "-"}, timeout, kConverterOutputLimit};
  ASSIGN_OR_RETURN(std::string output, run_converter(run));

  Result<Json> nodes = parse_sidecar_json(output);
  if (!nodes || !nodes->is_array()) return fail(kConverterOutputInvalid, nodes ? "not an array" : nodes.error().detail);
  if (nodes->empty()) return fail(kSubscriptionNoNodes);
  return dump_json(Json{{"outbounds", std::move(*nodes)}});
}

Result<std::string> convert_subscription_blocking(std::string_view raw) {
  if (raw.size() > kMaxSubscriptionBytes) return fail(kSubscriptionTooLarge);
  ASSIGN_OR_RETURN(std::filesystem::path converter, locate_sidecar(kConverterName));
  return convert_subscription_with(converter, raw);
}

Status check_core_config(const std::filesystem::path& core, std::string_view config,
                         std::chrono::milliseconds timeout) {
  if (config.size() > kMaxCheckedConfigBytes) return fail(keys::kConfigTooLarge);
  Result<Json> parsed = parse_sidecar_json(config);
  if (!parsed) return fail(kConfigInvalid, parsed.error().detail);
  if (!parsed->is_object()) return fail(kConfigNotObject);
  ASSIGN_OR_RETURN(Json document, test_document(std::move(*parsed)));
  RETURN_IF_ERROR(check_node_tags(document));
  RETURN_IF_ERROR(reject_forbidden_options(document));
  // The core's check starts nothing and so passes outbounds that need each
  // other in a circle, which the core then refuses at every start.
  RETURN_IF_ERROR(check_outbound_dependencies(document));

  ASSIGN_OR_RETURN(SidecarInput input, SidecarInput::create(dump_json(document)));
  SidecarRun run{core, {"check", "-c", input.path().string()}, timeout, kCheckOutputLimit};
  run.error_limit = kCheckOutputLimit;
  SidecarOutcome checked = run_sidecar(run);
  if (checked.output) return {};
  // A core that refused says why on its first error line; the user needs
  // that line to know which node or option to blame. It is shown as a
  // literal (never read as a message key) and masked like a log line, since
  // the core may quote the configuration.
  const Error& failure = checked.output.error();
  // A check that ran out of time says nothing about the profile.
  if (failure.key == kConverterTimeout) return fail(keys::kCoreCheckTimedOut, failure.text());
  std::optional<std::string> reason = failure.key == kSubscriptionConvertFailed
                                          ? first_error_line(checked.errors)
                                          : std::nullopt;
  if (!reason) return fail(kConfigInvalid, failure.text());
  return fail_with(keys::kCoreRefusedConfig, {{"reason", Json{{"literal", *reason}}}}, failure.text());
}

Result<Json> subscription_node_faults(std::string_view config) {
  // The profile the core's check takes next, published rule lists and all.
  if (config.size() > kMaxCheckedConfigBytes) return fail(keys::kConfigTooLarge);
  Result<Json> parsed = parse_sidecar_json(config);
  if (!parsed) return fail(kConfigInvalid, parsed.error().detail);
  if (!parsed->is_object()) return fail(kConfigNotObject);
  RETURN_IF_ERROR(fold_member_names(*parsed));
  Json faults = Json::array();
  for (core::OutboundFault& fault : core::outbound_faults(*parsed)) {
    faults.push_back(Json{{"tag", std::move(fault.tag)}, {"type", std::move(fault.type)}, {"reason", std::move(fault.reason)}});
  }
  return faults;
}

Status validate_subscription_blocking(std::string_view config) {
  ASSIGN_OR_RETURN(std::filesystem::path core, locate_sidecar(kCoreSidecarName));
  return check_core_config(core, config);
}

}  // namespace qm
