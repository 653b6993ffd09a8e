#pragma once

// The pieces every verdict rule is built from. Pure functions over text that
// is at most a capped body (kBodyCap): linear substring searches, no regular
// expressions, no allocation beyond one lower-cased copy per test.
// "Lower-cased" always means ASCII letters only, so an offset into the copy
// is the same offset in the original.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/records.h"

namespace qm::checks {

// The value after the first `"key"`, white space, a colon, white space and a
// double quote, up to the next double quote (escapes are not interpreted),
// cut to `max` characters. Empty when the first occurrence of the quoted key
// is not followed that way.
std::string extract_text_field(std::string_view body, std::string_view key, std::size_t max);

// The same position, then the words true or false; nothing otherwise.
std::optional<bool> extract_bool_field(std::string_view body, std::string_view key);

// Two or three leading ASCII letters, upper-cased, when no letter or digit
// follows them ("us" -> "US", "US-CA" -> "US", "USAX" -> "").
std::string normalize_region(std::string_view text);

bool contains(std::string_view text, std::string_view needle);
bool contains_ignore_case(std::string_view text, std::string_view needle);
bool contains_any_ignore_case(std::string_view text, const std::vector<std::string_view>& phrases);

// An anti-bot challenge page.
bool detect_cf_challenge(std::string_view body);

// The `index`-th "/"-separated piece of the address without its query
// ("https://h/intl/x?q": 3 -> "intl", 4 -> "x"); empty when missing.
std::string url_path_segment(std::string_view address, std::size_t index);

// ASCII letters, digits, "-" and "_" of `text`, at most 32 of them.
std::string clean_error_code(std::string_view text);

// An outcome whose message follows the status and whose region and error
// code are normalised and cleaned.
UnlockOutcome make_outcome(UnlockStatus status, std::string_view region = {}, std::string_view error_code = {});

// The same from a status text; anything but the four known texts is
// "unknown".
UnlockOutcome outcome_from_status(std::string_view status, std::string_view region, std::string_view error_code);

bool is_timeout_or_connect(std::string_view error_kind);

// The shorthands the rules use for their common endings.
UnlockOutcome available(std::string_view region = {});
UnlockOutcome blocked(std::string_view region = {});
UnlockOutcome unknown_page();
UnlockOutcome unknown_with(std::string_view error_code);
UnlockOutcome partial(std::string_view region, std::string_view error_code);

// Step F: a failed request is unreachable with its kind as the code.
std::optional<UnlockOutcome> failed_request(const UnlockResponse& answer);
// Step C: a challenge page is unknown with "challenge".
std::optional<UnlockOutcome> challenge_page(const UnlockResponse& answer);

}  // namespace qm::checks
