#pragma once

// SHA-256 of files, as 64 lower-case hexadecimal digits: the sender's digest
// of what it offers and the receiver's test of what arrived.

#include <filesystem>
#include <string>
#include <string_view>

#include "lan_service/lan_error.h"

namespace qm::lan {

// Errors: kIo when the file cannot be opened or read.
LanResult<std::string> file_sha256(const std::filesystem::path& path);

// Equal digests in hexadecimal, ASCII case ignored (peers may write upper
// case).
bool same_digest(std::string_view a, std::string_view b);

}  // namespace qm::lan
