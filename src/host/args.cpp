/*
 * Builds the refusals a page gets for bad command arguments, and the log texts beside them. The
 * small functions format one text or pick a message key; invalid_record_argument parses a record
 * reader's reason with take_field and kind_of, then hands the pieces to missing_argument or
 * invalid_argument. The page-facing values carry only the argument's name and expected kind, while
 * the reason goes into the error's detail. The parsing depends on the readers' exact wording, so a
 * changed phrase there yields a less specific message.
 */
#include "host/args.h"

#include <fmt/format.h>

#include "base/messages.h"
#include "base/strings.h"

namespace qm::host {

namespace {

// How much of a converter's reason (which may quote the value sent) the log
// keeps.
constexpr std::size_t kLoggedReasonLimit = 200;

Json literal(std::string_view text) { return Json{{"literal", std::string(text)}}; }

// ASCII letters, digits and underscores only, so that other text between backquotes is not
// reported to the page as a field.
bool is_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// The field a record reader's reason ends with ("... for field `proxyPort`"),
// taken off the reason; empty when it names none.
std::string take_field(std::string_view& reason) {
  // "..., expected u16 for field `proxyPort`" returns "proxyPort" and leaves "..., expected u16"
  // in `reason`. When nothing is returned, `reason` is unchanged.
  constexpr std::string_view kFor = " for field `";
  if (!reason.ends_with('`')) return {};
  std::size_t at = reason.rfind(kFor);
  if (at == std::string_view::npos) return {};
  std::string_view name = reason.substr(at + kFor.size(), reason.size() - at - kFor.size() - 1);
  if (!is_field_name(name)) return {};
  reason = reason.substr(0, at);
  return std::string(name);
}

// What "expected <what>" of a reader's reason means in plain words; empty
// for a wording no kind stands for.
std::string kind_of(std::string_view expected) {
  if (expected == "a boolean") return argument_kind(keys::kArgumentKindBoolean);
  if (expected == "a string") return argument_kind(keys::kArgumentKindText);
  if (expected == "u8") return whole_number_kind(0, 0xFF);
  if (expected == "u16") return whole_number_kind(0, 0xFFFF);
  if (expected == "u32") return whole_number_kind(0, 0xFFFFFFFF);
  if (expected == "u64") return argument_kind(keys::kArgumentKindCount);
  if (expected == "i64") return argument_kind(keys::kArgumentKindInteger);
  if (expected == "f64") return argument_kind(keys::kArgumentKindNumber);
  if (expected == "a sequence") return argument_kind(keys::kArgumentKindList);
  if (expected == "a map" || expected.starts_with("struct ")) return argument_kind(keys::kArgumentKindRecord);
  constexpr std::string_view kFrom = "an integer from ";
  // "an integer from 1 to 10" leaves "1 to 10": the separator is at 1, so the bounds are "1" and,
  // four characters on, "10". If either does not parse, the kind stays empty.
  if (expected.starts_with(kFrom)) {
    std::string_view range = expected.substr(kFrom.size());
    std::size_t to = range.find(" to ");
    if (to == std::string_view::npos) return {};
    std::optional<std::uint64_t> min = parse_decimal(range.substr(0, to), UINT64_MAX);
    std::optional<std::uint64_t> max = parse_decimal(range.substr(to + 4), UINT64_MAX);
    if (min && max) return whole_number_kind(*min, *max);
  }
  return {};
}

}  // namespace

std::string missing_key_text(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, reason);
}

std::string state_not_managed_text(std::string_view cmd, std::string_view field) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     field, cmd);
}

std::string argument_kind(std::string_view kind_key) { return std::string(kind_key); }

std::string whole_number_kind(std::uint64_t min, std::uint64_t max) {
  return message_with_values(keys::kArgumentKindWholeNumber, {{"min", min}, {"max", max}});
}

Error missing_argument(std::string_view cmd, std::string_view key) {
  return Error{keys::kArgumentMissing, missing_key_text(cmd, key), {{"name", literal(key)}}};
}

Error invalid_argument(std::string_view cmd, std::string_view key, std::string expected, std::string_view reason) {
  std::string detail = invalid_args_text(cmd, key, excerpt(reason, kLoggedReasonLimit));
  // With no kind to name, as for a raw JSON argument, the page is told only that the argument
  // cannot be used.
  if (expected.empty()) return Error{keys::kArgumentUnusable, std::move(detail), {{"name", literal(key)}}};
  return Error{keys::kArgumentInvalid, std::move(detail), {{"name", literal(key)}, {"expected", std::move(expected)}}};
}

Error unusable_argument(std::string_view cmd, std::string_view key, std::string_view reason) {
  return invalid_argument(cmd, key, {}, reason);
}

Error invalid_record_argument(std::string_view cmd, std::string_view key, std::string_view reason) {
  std::string_view why = reason;
  // Some readers add the record's name ("... in struct NetworkSettings").
  constexpr std::string_view kInStruct = " in struct ";
  // This suffix must go first, because take_field looks for a backquote at the very end. For key
  // "settings", "..., expected u16 for field `proxyPort` in struct NetworkSettings" ends up as the
  // name "settings.proxyPort" and the range 0 to 65535.
  std::size_t in = why.rfind(kInStruct);
  if (in != std::string_view::npos && is_field_name(why.substr(in + kInStruct.size()))) why = why.substr(0, in);
  std::string field = take_field(why);
  constexpr std::string_view kMissing = "missing field `";
  // An absent field is answered like an absent argument, under its dotted name.
  if (field.empty() && why.starts_with(kMissing) && why.ends_with('`')) {
    std::string_view missing = why.substr(kMissing.size(), why.size() - kMissing.size() - 1);
    if (is_field_name(missing)) {
      Error error = missing_argument(cmd, fmt::format("{}.{}", key, missing));
      // Replaces the generic missing-key text, so the log keeps the reader's own reason.
      error.detail = invalid_args_text(cmd, key, excerpt(reason, kLoggedReasonLimit));
      return error;
    }
  }
  std::string name = field.empty() ? std::string(key) : fmt::format("{}.{}", key, field);
  std::string expected;
  // The last match is taken, since a value quoted earlier in the reason may contain the same
  // words; 11 is the length of ", expected ".
  if (std::size_t at = why.rfind(", expected "); at != std::string_view::npos) expected = kind_of(why.substr(at + 11));
  Error error = invalid_argument(cmd, name, std::move(expected), {});
  // The log gets the argument's own key and the reason as it came, before the suffixes were taken
  // off, cut to the limit.
  error.detail = invalid_args_text(cmd, key, excerpt(reason, kLoggedReasonLimit));
  return error;
}

}  // namespace qm::host
