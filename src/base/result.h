#pragma once

// Errors are values. Every fallible operation returns Result<T>; the error
// carries the text a caller answers (a message key, the JSON text of a key
// with values, or a plain text the front end shows unchanged) and a detail
// that only goes to the log.

#include <expected>
#include <string>
#include <utility>

namespace qm {

struct [[nodiscard]] Error {
  std::string key;     // answered to the front end or the caller
  std::string detail;  // "context: cause", for the log only

  // The log form: the key, and the detail when there is one.
  std::string describe() const { return detail.empty() ? key : key + " (" + detail + ")"; }
};

template <class T>
using Result = std::expected<T, Error>;

// Status: a Result without a value.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string key, std::string detail = {}) {
  return std::unexpected<Error>(Error{std::move(key), std::move(detail)});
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
