#pragma once

// The texts that travel to the front end as errors and status lines, and the
// conversions of system and JSON errors into texts a command can answer.
// All functions are pure, never fail and are safe from any thread.

#include <cstdint>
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

// A message the front end translates, kept as its key and its values until
// it leaves for a page or a log line: text() writes it there, once
// (message_with_values). The connection's status line is one, so that a
// failure it shows goes back out as the same error without being read back
// from its text.
struct Message {
  Message() = default;
  // A listed key (or a system's words) with its placeholder values.
  Message(CheckedKey listed, MessageValues placeholder_values = {}) : key(listed.text), values(std::move(placeholder_values)) {}
  template <RuntimeKey Key>
  explicit Message(Key&& message_key, MessageValues placeholder_values = {})
      : key(std::forward<Key>(message_key)), values(std::move(placeholder_values)) {}
  // A bare key: `status = keys::kStatusConnecting;`.
  Message& operator=(CheckedKey bare) {
    key = bare.text;
    values.clear();
    return *this;
  }

  // The key and values of `error`; its detail belongs to the log only.
  static Message of(const Error& error) { return Message(error.key, error.values); }
  // The error a page is answered with when this message is the reason.
  Error error() const { return Error{key, {}, values}; }
  std::string text() const { return message_with_values(key, values); }

  bool operator==(const Message&) const = default;

  std::string key;
  MessageValues values;
};

// "<system message> (os error <code>)" for an error of the operating system,
// the error's own message for any other category.
std::string io_error_text(const std::error_code& error);
// The same for an errno value.
std::string io_error_text(int errno_value);

// The message key of a file or folder the client could not write, by the
// errno value that stopped it: the one place where the system's reasons for
// a failed write become words a user reads. "native.diskFull" (ENOSPC,
// EDQUOT), "native.diskReadOnly" (EROFS), "native.fileAccessDenied" (EACCES,
// EPERM), "native.fileWriteFailed" for any other.
const char* file_write_error_key(int errno_value);
// A failed write as an error: file_write_error_key's key; the system's words
// and `context` (the file or the step, which may name paths the user never
// gave) are the detail, for the log only.
Error file_write_error(int errno_value, std::string_view context);

// The message key of a failed system call other than a file write, by its
// errno value: the system's reasons a user can act on have their own words
// ("native.diskFull", "native.diskReadOnly" and
// "native.systemResourcesExhausted" for ENOMEM, EAGAIN, EMFILE, ENFILE and
// ENOBUFS); any other reason is `otherwise`, the key of the step that failed.
const char* system_error_key(int errno_value, const char* otherwise);
// A failed system call as an error: system_error_key's key, the system's
// words and `context` as the detail, for the log only.
Error system_error(int errno_value, const char* otherwise, std::string_view context);

// How a program ended, as a message the front end translates:
// "native.exitCode" {code} for an exit, "native.exitSignal" {signal} for a
// death by signal. A code with bit 31 set (a status, not a count) is its
// hexadecimal text ("0xc0000005").
std::string exit_code_message(std::uint32_t code);
std::string exit_signal_message(int signal);

}  // namespace qm
