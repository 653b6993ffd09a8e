#pragma once

// The texts that travel to the front end as errors and status lines, and the
// conversions of system and JSON errors into texts a command can answer.
// All functions are pure, never fail and are safe from any thread.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm {

// The bare key when `values` is empty; otherwise the compact JSON text
// {"key":<key>,"values":{...}} whose value names are in ascending byte order
// whatever order the caller gave. A name given twice keeps the later value.
// Invalid UTF-8 inside the key, names or string values is replaced, so the
// result is always valid JSON that the front end can parse.
std::string message_with_values(std::string_view key, const MessageValues& values);

// The error a message text names, for the few places where a status line
// (kept as text because it travels in snapshots and logs) becomes an answer
// again: the key and values of a {"key":...,"values":{...}} text, the text
// itself as the key otherwise. error_from_text(e.text()).text() == e.text().
Error error_from_text(std::string_view text);

// "<system message> (os error <code>)" for an error of the operating system,
// the error's own message for any other category.
std::string io_error_text(const std::error_code& error);
// The same for an errno value.
std::string io_error_text(int errno_value);

}  // namespace qm
