/*
 * Turns the bytes of an imported rule file into {"rules": [...]} when the core has read them, or
 * {"text": ...} when the caller is to read them itself. decode_rule_set applies the size limits
 * first and then picks a path by the leading bytes: compiled sets go through import_rule_set,
 * compressed ones through the core's decoder, and the rest is treated as text. Rules from the core
 * are returned after a second run has checked them in a small configuration.
 */
#include "sidecar/rule_set_decoding.h"

#include <optional>
#include <string>
#include <utility>

#include "base/message_keys.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "sidecar/conversion.h"

namespace qm {

namespace {

constexpr const char* kTooLarge = keys::kCustomRulesTooLarge;
constexpr const char* kInvalidFile = keys::kCustomRulesInvalidFile;
constexpr std::string_view kCompiledMagic = "SRS";
constexpr std::string_view kZstdMagic = "\x28\xB5\x2F\xFD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Json decoded_text(std::string_view text) { return Json{{"text", std::string(text)}}; }

// The configuration the core checks the imported rules in: one direct
// outbound and the rules as an inline set that a route rule uses.
std::string import_check_config(const Json& rules) {
  Json config = {
      {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})},
      {"route",
       Json{{"rule_set", Json::array({Json{{"type", "inline"}, {"tag", "import-check"}, {"rules", rules}}})},
            {"rules", Json::array({Json{{"rule_set", "import-check"}, {"outbound", "direct"}}})},
            {"final", "direct"}}},
  };
  return dump_json(config);
}

Result<Json> decode_compressed(const std::filesystem::path& core, std::string_view bytes,
                               std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(SidecarInput input, SidecarInput::create(bytes));
  Result<std::string> output =
      run_converter(SidecarRun{core, {"decode-mrs", "-c", input.path().string()}, timeout, kRuleSetOutputLimit});
  // The run's own error key is replaced by the invalid file key; its text survives as the detail.
  if (!output) return fail(kInvalidFile, output.error().text());
  if (!is_valid_utf8(*output)) return fail(kInvalidFile, "decoded rule set is not UTF-8");
  return decoded_text(*output);
}

Result<Json> decode_text(const std::filesystem::path& core, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
  if (!is_valid_utf8(bytes)) return fail(kInvalidFile, "not UTF-8");
  std::string_view text = trim_rule_text(bytes);
  // A file of nothing but white space is answered as empty text, without starting the core.
  if (text.empty()) return decoded_text(text);
  // Must come before the brace test below, which would hand a document with "payload" to the core
  // as a rule set source.
  if (Result<Json> parsed = parse_json_strict(text, JsonLimits{kMaxSidecarJsonDepth, true});
      parsed && is_payload_document(*parsed)) {
    return decoded_text(text);
  }
  // Here the core's refusal is final, unlike in the comment case below, which falls back to plain
  // text.
  if (text.starts_with('{')) {
    ASSIGN_OR_RETURN(Json rules, import_rule_set(core, text, timeout));
    return Json{{"rules", std::move(rules)}};
  }
  if (text.starts_with("//") || text.starts_with("/*")) {
    // A commented source the core does not take is most likely a line list
    // or YAML with comments; the front end reads those itself.
    if (Result<Json> rules = import_rule_set(core, text, timeout)) return Json{{"rules", std::move(*rules)}};
  }
  return decoded_text(text);
}

}  // namespace

std::optional<std::size_t> rule_file_limit_passed(std::string_view bytes) {
  if (bytes.size() > kMaxRuleFileBytes) return kMaxRuleFileBytes;
  if (bytes.starts_with(kCompiledMagic)) return std::nullopt;
  if (bytes.starts_with(kZstdMagic)) {
    if (bytes.size() <= kMaxCompressedRuleSetBytes) return std::nullopt;
    return kMaxCompressedRuleSetBytes;
  }
  // Bytes that are not UTF-8 pass no limit here, so decode_text can refuse them as an invalid file
  // rather than as too large. The size is measured after trimming.
  if (!is_valid_utf8(bytes) || trim_rule_text(bytes).size() <= kMaxRuleTextBytes) return std::nullopt;
  return kMaxRuleTextBytes;
}

bool is_payload_document(const Json& value) { return value.is_object() && value.contains("payload"); }

// The answer is a view into the argument, whose bytes must outlive it.
std::string_view trim_rule_text(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return trim_unicode_white_space(text);
}

Result<Json> import_rule_set(const std::filesystem::path& core, std::string_view source,
                             std::chrono::milliseconds timeout) {
  if (source.empty()) return fail(kTooLarge);
  Json rules = Json::array();
  {
    // The block ends the life of this input before the check below writes its own.
    ASSIGN_OR_RETURN(SidecarInput input, SidecarInput::create(source));
    Result<std::string> output = run_converter(
        SidecarRun{core, {"import-rule-set", "-c", input.path().string()}, timeout, kRuleSetOutputLimit});
    if (!output) return fail(kInvalidFile, output.error().text());
    Result<Json> parsed = parse_json_strict(*output, JsonLimits{kMaxSidecarJsonDepth, true});
    if (!parsed) return fail(kInvalidFile, "import output: " + parsed.error().detail);
    // Output without "rules" leaves the empty array, which still goes through the check.
    if (parsed->is_object() && parsed->contains("rules")) rules = std::move((*parsed)["rules"]);
  }
  // This second run gets the full timeout again, so an import may take about twice that long.
  if (Status checked = check_core_config(core, import_check_config(rules), timeout); !checked) {
    return fail(kInvalidFile, "check: " + checked.error().text());
  }
  return rules;
}

Result<Json> decode_rule_set(const std::filesystem::path& core, std::string_view bytes,
                             std::chrono::milliseconds timeout) {
  if (bytes.empty() || rule_file_limit_passed(bytes)) return fail(kTooLarge);
  if (bytes.starts_with(kCompiledMagic)) {
    ASSIGN_OR_RETURN(Json rules, import_rule_set(core, bytes, timeout));
    return Json{{"rules", std::move(rules)}};
  }
  if (bytes.starts_with(kZstdMagic)) return decode_compressed(core, bytes, timeout);
  return decode_text(core, bytes, timeout);
}

}  // namespace qm
