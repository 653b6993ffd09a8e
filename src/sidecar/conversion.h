#pragma once

// Subscription conversion through the converter sidecar "sing-box-sub", and
// the proxy core's check of a configuration ("velmora-core" check). Both
// hand their input to the sidecar in a temporary file (sidecar_runner.h),
// which is gone again when they return, whatever the outcome.
//
// Everything here blocks; the commands that use it
// (subscriptions/subscriptions_commands.h) run on the blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "sidecar/sidecar_runner.h"

namespace qm {

inline constexpr std::size_t kMaxSubscriptionBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kConverterOutputLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kCheckOutputLimit = 64 * 1024;
// A configuration to check may be as large as the stored profile: the
// domain lists of rule providers reach the core inside it.
inline constexpr std::size_t kMaxCheckedConfigBytes = 8 * 1024 * 1024;
// Documents from a sidecar nested deeper than this are refused before any
// recursive walk sees them.
inline constexpr std::size_t kMaxSidecarJsonDepth = 128;

// Runs `converter` on `raw` ("<file> --only-nodes --out -") and answers the
// compact text {"outbounds":[...]} with every object's members sorted.
// Errors, first that applies: "error.subscriptionTooLarge" (over 2 MiB,
// nothing started), the temporary file's system text, the runner's texts,
// "native.converterOutputInvalid" (not one JSON array, invalid UTF-8, nested
// too deep), "native.subscriptionNoNodes" (an empty array).
Result<std::string> convert_subscription_with(const std::filesystem::path& converter, std::string_view raw,
                                              std::chrono::milliseconds timeout = kSidecarTimeout);
// The same with the converter beside the client; the locator's errors are
// answered unchanged, after the size check and before any file exists.
Result<std::string> convert_subscription_blocking(std::string_view raw);

// The core's check of `config`: "experimental" and "services" removed,
// "inbounds" [] and "log" {"disabled":true}, the configuration policy (its
// outbound dependency check included), then "check -c <file>" (64 KiB of output, 64 KiB of standard error kept).
// Errors: "native.configTooLarge" (over 8 MiB, nothing parsed),
// "native.coreRefusedConfig" {reason}
// (the core ended with a failure code and gave a reason: its first error
// line as a literal, see check_reason.h), "native.coreCheckTimedOut" (the
// check did not finish within `timeout`), "native.configInvalid" (not JSON,
// or any other failure of the core's run), "native.configNotObject", the
// policy's text, the temporary file's text.
Status check_core_config(const std::filesystem::path& core, std::string_view config,
                         std::chrono::milliseconds timeout = kSidecarTimeout);
// The same with the core beside the client; the locator's errors unchanged.
Status validate_subscription_blocking(std::string_view config);

// The outbounds and endpoints of `config` the core's check would refuse for
// their own members (config_policy/outbound_schema.h), all of them, as
// [{"tag","type","reason"}] in document order: what an import leaves out
// before the one check of the whole profile. Errors as check_core_config's
// before the core runs.
Result<Json> subscription_node_faults(std::string_view config);

}  // namespace qm
