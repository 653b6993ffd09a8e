#pragma once

// Errors are values. Every fallible operation returns Result<T>; the error
// carries a message key (base/message_keys.def), the values of the key's
// placeholders and a detail that only goes to the log. Code branches on the
// key; the text form a page gets is written once, at the bridge (`text()`).
// A key written in the code that is not in the list does not compile
// (CheckedKey below).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/message_keys.h"

namespace qm {

// A message's placeholder values by name ({port}, {error}, ...). A value may
// be the text form of another message, which the front end translates too.
using MessageValues = std::vector<std::pair<std::string, nlohmann::json>>;

struct [[nodiscard]] Error {
  Error() = default;
  explicit Error(std::string message_key, std::string log_detail = {}, MessageValues placeholder_values = {})
      : key(std::move(message_key)), detail(std::move(log_detail)), values(std::move(placeholder_values)) {}

  std::string key;       // the message key; compared, never searched
  std::string detail;    // "context: cause", for the log only; never answered
  MessageValues values;  // the key's placeholder values, answered with it

  // The text form pages and stored records get: the bare key without
  // values, else {"key":...,"values":{...}} (see message_with_values).
  std::string text() const;
  // The log form: the text, and the detail when there is one.
  std::string describe() const { return detail.empty() ? text() : text() + " (" + detail + ")"; }
};

template <class T>
using Result = std::expected<T, Error>;

// Status: a Result without a value.
using Status = Result<void>;

namespace result_detail {

// The two checks are constexpr, not consteval: they run inside CheckedKey's
// consteval constructor, which is where a bad key stops the compilation.
// clang 16 does not evaluate that constructor at compile time when it runs
// in a default member initializer (`Result<T> reply = fail("...");`) and
// emits an ordinary call instead; consteval checks have no body to call,
// and every program linking such a unit failed to link. There the key goes
// unchecked by clang alone; g++, which builds the whole tree, checks it.

// "area.name": the form of every listed key; a text with a space, or
// without a dot, is a system's words.
constexpr bool has_key_form(std::string_view text) {
  bool word_start = true;
  bool dotted = false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == '.' && !word_start) {
      word_start = true;
      dotted = true;
    } else if (word_start ? (c >= 'a' && c <= 'z') : (letter || (c >= '0' && c <= '9'))) {
      word_start = false;
    } else {
      return false;
    }
  }
  return dotted && !word_start;
}

constexpr bool is_listed(std::string_view text) {
  for (std::string_view key : keys::kAllMessageKeys) {
    if (key == text) return true;
  }
  return false;
}

// Not constexpr: reaching it stops the compilation, and the compiler's
// message names it.
inline void message_key_missing_from_message_keys_def() {}

}  // namespace result_detail

// A key written in the code as a literal or a listed constant: one of the
// form of a message key must be in base/message_keys.def, or the code does
// not compile. Literal texts of another form (a system's words, answered as
// they are) pass. The stand-in programs (tools/, QUENMOOR_STANDIN_KEYS)
// speak error words of their own and are not checked.
struct CheckedKey {
  template <std::size_t N>
  consteval CheckedKey(const char (&literal)[N]) : text(literal) {
#ifndef QUENMOOR_STANDIN_KEYS
    if (result_detail::has_key_form(text) && !result_detail::is_listed(text)) {
      result_detail::message_key_missing_from_message_keys_def();
    }
#endif
  }
  const char* text;
};

// A key that is not a literal (a system's text, one computed or passed on).
template <class Key>
concept RuntimeKey = std::is_convertible_v<Key, std::string> && !std::is_array_v<std::remove_reference_t<Key>>;

inline std::unexpected<Error> fail(CheckedKey key, std::string detail = {}) {
  return std::unexpected<Error>(Error{key.text, std::move(detail)});
}

template <RuntimeKey Key>
std::unexpected<Error> fail(Key&& key, std::string detail = {}) {
  return std::unexpected<Error>(Error{std::string(std::forward<Key>(key)), std::move(detail)});
}

// A key with placeholder values, e.g. fail_with(keys::kProxyPortUnavailable, {{"port", port}}).
inline std::unexpected<Error> fail_with(CheckedKey key, MessageValues values, std::string detail = {}) {
  return std::unexpected<Error>(Error{key.text, std::move(detail), std::move(values)});
}

template <RuntimeKey Key>
std::unexpected<Error> fail_with(Key&& key, MessageValues values, std::string detail = {}) {
  return std::unexpected<Error>(Error{std::string(std::forward<Key>(key)), std::move(detail), std::move(values)});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace qm

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr): returns the error of a failed Result/Status.
#define RETURN_IF_ERROR(expr)                                    \
  do {                                                           \
    if (auto qm_status_ = (expr); !qm_status_)                   \
      return ::std::unexpected(::std::move(qm_status_).error()); \
  } while (0)

// The same for coroutines, with co_return.
#define CO_RETURN_IF_ERROR(expr)                                    \
  do {                                                              \
    if (auto qm_status_ = (expr); !qm_status_)                      \
      co_return ::std::unexpected(::std::move(qm_status_).error()); \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): declares or assigns lhs from a successful Result.
#define ASSIGN_OR_RETURN(lhs, expr) QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(qm_result_, __LINE__), lhs, expr, return)
#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(qm_result_, __LINE__), lhs, expr, co_return)
#define QM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ret)       \
  auto tmp = (expr);                                        \
  if (!tmp) ret ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)
