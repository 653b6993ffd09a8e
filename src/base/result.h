#pragma once

// Errors are values. Every fallible operation returns Result<T>; the error
// carries a message key (base/message_keys.def), the values of the key's
// placeholders and a detail that only goes to the log. Code branches on the
// key; the text form a page gets is written once, at the bridge (`text()`).

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

inline std::unexpected<Error> fail(std::string key, std::string detail = {}) {
  return std::unexpected<Error>(Error{std::move(key), std::move(detail)});
}

// A key with placeholder values, e.g. fail_with(keys::kProxyPortUnavailable, {{"port", port}}).
inline std::unexpected<Error> fail_with(std::string key, MessageValues values, std::string detail = {}) {
  return std::unexpected<Error>(Error{std::move(key), std::move(detail), std::move(values)});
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

// ASSIGN_OR_RETURN(lhs, expr): declares or assigns lhs from a successful Result.
#define ASSIGN_OR_RETURN(lhs, expr) QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(qm_result_, __LINE__), lhs, expr, return)
#define CO_ASSIGN_OR_RETURN(lhs, expr) \
  QM_ASSIGN_OR_RETURN_IMPL(QM_CONCAT(qm_result_, __LINE__), lhs, expr, co_return)
#define QM_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ret)       \
  auto tmp = (expr);                                        \
  if (!tmp) ret ::std::unexpected(::std::move(tmp).error()); \
  lhs = ::std::move(*tmp)
