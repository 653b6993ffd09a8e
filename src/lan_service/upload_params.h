#pragma once

// The query records of the upload, upload-offset and cancel routes, read
// form-urlencoded ('+' is a space, percent escapes decoded). Keys match
// exactly, unknown keys are skipped, a repeated known key or a missing
// required one refuses the query, and `offset` is decimal digits with at
// most one leading '+' within 64 bits. A refusal is answered 400 with
// "Failed to deserialize query string: " and the reason.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::lan {

inline constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

struct UploadParams {
  std::string session_id;
  std::string file_id;
  std::string token;
  std::optional<std::uint64_t> offset;
};

struct SessionParams {
  std::string session_id;
};

// Errors: the reason (e.g. "missing field `token`").
std::expected<UploadParams, std::string> read_upload_params(std::string_view query);
std::expected<SessionParams, std::string> read_session_params(std::string_view query);

}  // namespace qm::lan
