/*
 * Gives a LanError its three outward forms: a readable sentence, a debug form that shows the
 * kind's name, and a message key for the user interface. to_error joins the key and the sentence
 * into the general Error, adding the HTTP status where the message has a place for it. The kind
 * drives each switch, so a new kind needs a case in all three.
 */
#include "lan_base/lan_error.h"

#include "base/message_keys.h"

namespace qm::lan {

std::string LanError::display() const {
  switch (kind) {
    case LanErrorKind::kInvalidText: return "Invalid text message";
    case LanErrorKind::kTextUnsupported: return "Peer does not support text messages";
    case LanErrorKind::kUnimplemented: return "not implemented: " + text;
    case LanErrorKind::kIo: return "I/O error: " + text;
    case LanErrorKind::kJson: return "JSON error: " + text;
    case LanErrorKind::kSqlite: return "SQLite error: " + text;
    case LanErrorKind::kHttp: return "HTTP request error: " + text;
    case LanErrorKind::kInvalidPath: return "invalid path: " + text;
    case LanErrorKind::kUntrusted: return "device not trusted or fingerprint mismatch: " + text;
    case LanErrorKind::kRejected: return "the peer refused the transfer";
    case LanErrorKind::kCanceled: return "transfer cancelled";
    // The one kind here that reads expected and actual instead of text.
    case LanErrorKind::kChecksumMismatch: return "checksum mismatch: expected " + expected + ", got " + actual;
    case LanErrorKind::kProtocol: return "protocol error: " + text;
    case LanErrorKind::kConfig: return "configuration error: " + text;
  }
  return text;
}

// Kinds with a detail print it in brackets, so kIo with text "disk full" gives Io("disk full");
// kinds without one print the bare name, even if text is set.
std::string LanError::debug() const {
  auto quoted = [](const std::string& s) { return "(\"" + s + "\")"; };
  switch (kind) {
    case LanErrorKind::kInvalidText: return "InvalidText";
    case LanErrorKind::kTextUnsupported: return "TextUnsupported";
    case LanErrorKind::kUnimplemented: return "Unimplemented" + quoted(text);
    case LanErrorKind::kIo: return "Io" + quoted(text);
    case LanErrorKind::kJson: return "Json" + quoted(text);
    case LanErrorKind::kSqlite: return "Sqlite" + quoted(text);
    case LanErrorKind::kHttp: return "Http" + quoted(text);
    case LanErrorKind::kInvalidPath: return "InvalidPath" + quoted(text);
    case LanErrorKind::kUntrusted: return "Untrusted" + quoted(text);
    case LanErrorKind::kRejected: return "Rejected";
    case LanErrorKind::kCanceled: return "Canceled";
    case LanErrorKind::kChecksumMismatch:
      return "ChecksumMismatch { expected: \"" + expected + "\", actual: \"" + actual + "\" }";
    case LanErrorKind::kProtocol: return "Protocol" + quoted(text);
    case LanErrorKind::kConfig: return "Config" + quoted(text);
  }
  return text;
}

namespace {

// A failed exchange with a peer names what it ran into, so that the user
// can tell a wrong address from a slow peer or a changed certificate.
std::string peer_failure_key(PeerFailure failure) {
  switch (failure) {
    case PeerFailure::kUnreachable: return keys::kLanUnreachable;
    case PeerFailure::kTimedOut: return keys::kLanTimedOut;
    case PeerFailure::kSecureChannel: return keys::kLanSecureChannelFailed;
    case PeerFailure::kErrorStatus: return keys::kLanPeerStatus;
    case PeerFailure::kConnectionLost: return keys::kLanConnectionLost;
    // Leaves the switch for the general key, which also covers a value outside the enumerators.
    case PeerFailure::kUnknown: break;
  }
  return keys::kLanError;
}

}  // namespace

// The kind alone picks the key, except for kHttp, where the peer failure and the status decide.
std::string lan_error_key(const LanError& error) {
  switch (error.kind) {
    case LanErrorKind::kInvalidText: return keys::kLanInvalidText;
    case LanErrorKind::kTextUnsupported: return keys::kLanTextUnsupported;
    case LanErrorKind::kUnimplemented: return keys::kLanNotImplemented;
    case LanErrorKind::kRejected: return keys::kLanRejected;
    case LanErrorKind::kHttp:
      // A LocalSend receiver answers a declined offer with 403.
      if (error.failure == PeerFailure::kErrorStatus && error.status == 403) return keys::kLanRejected;
      // Other statuses keep the failure's own key: a 500 with kErrorStatus gives kLanPeerStatus.
      return peer_failure_key(error.failure);
    // These kinds share the general key, so only the display text that to_error adds tells them
    // apart.
    case LanErrorKind::kIo:
    case LanErrorKind::kJson:
    case LanErrorKind::kSqlite:
    case LanErrorKind::kInvalidPath:
    case LanErrorKind::kUntrusted:
    case LanErrorKind::kCanceled:
    case LanErrorKind::kChecksumMismatch:
    case LanErrorKind::kProtocol:
    case LanErrorKind::kConfig: return keys::kLanError;
  }
  return keys::kLanError;
}

Error to_error(const LanError& error) {
  std::string key = lan_error_key(error);
  MessageValues values;
  // A 500 adds status 500 to the values. A 403 was given the rejected key, so it carries none.
  if (key == keys::kLanPeerStatus) values.emplace_back("status", error.status);
  // The key is moved from here, so the comparison above has to come first.
  return Error{std::move(key), error.display(), std::move(values)};
}

}  // namespace qm::lan
