#pragma once

// The one error of the LAN sharing service. Its display text goes to the
// application log only: peers get bare statuses and the front end gets the
// message key of lan_error_key. Texts carried by a variant may hold peer
// data; they are never used as message keys.

#include <expected>
#include <string>
#include <utility>

#include "base/result.h"

namespace qm::lan {

enum class LanErrorKind {
  kInvalidText,
  kTextUnsupported,
  kUnimplemented,
  kIo,
  kJson,
  kSqlite,
  kHttp,
  kInvalidPath,
  kUntrusted,
  kRejected,
  kCanceled,
  kChecksumMismatch,
  kProtocol,
  kConfig,
};

// What a failed exchange with a peer ran into, as far as it is known: the
// user is told which (kHttp errors only; the log keeps the variant's text).
enum class PeerFailure {
  kUnknown,
  kUnreachable,    // nothing accepted the connection (refused, no route)
  kTimedOut,       // the connection, handshake or answer took too long
  kSecureChannel,  // the TLS handshake failed (a pinning mismatch included)
  kErrorStatus,    // the peer answered with a 4xx or 5xx status
  kConnectionLost, // the peer closed or reset an established connection
};

struct [[nodiscard]] LanError {
  LanErrorKind kind = LanErrorKind::kProtocol;
  std::string text;      // the cause or the variant's own text
  std::string expected;  // kChecksumMismatch only
  std::string actual;    // kChecksumMismatch only
  PeerFailure failure = PeerFailure::kUnknown;
  unsigned status = 0;   // kErrorStatus only

  // The log form, e.g. "configuration error: Invalid saved receive directory",
// in the log's language like every other line of the file.
  std::string display() const;
  // The variant name with its fields, e.g. Config("...").
  std::string debug() const;
};

template <class T>
using LanResult = std::expected<T, LanError>;
using LanStatus = LanResult<void>;

inline std::unexpected<LanError> lan_fail(LanErrorKind kind, std::string text = {}) {
  return std::unexpected<LanError>(LanError{kind, std::move(text), {}, {}});
}

// A kHttp error with what it ran into.
inline std::unexpected<LanError> peer_fail(PeerFailure failure, std::string text) {
  return std::unexpected<LanError>(LanError{LanErrorKind::kHttp, std::move(text), {}, {}, failure, 0});
}

// The kHttp error of an answer with a 4xx or 5xx `status`.
inline std::unexpected<LanError> status_fail(unsigned status) {
  return std::unexpected<LanError>(
      LanError{LanErrorKind::kHttp, "status " + std::to_string(status), {}, {}, PeerFailure::kErrorStatus, status});
}

// The message key a lan_* command answers for `error`.
std::string lan_error_key(const LanError& error);

// The house error: the message key for callers, the display text for the log.
Error to_error(const LanError& error);

}  // namespace qm::lan
