#pragma once

// Where a received file goes. An offered name is trimmed of Unicode white
// space and refused when it could leave the receive directory, hide as a
// control character, name a Windows device or drive ("C:report.pdf"), pass
// for a partial file, or not fit (with the partial file's suffix) in one directory entry. Pure: nothing here touches the disk.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lan_base/lan_error.h"

namespace qm::lan {

// Appended to the save path while a file is being received.
inline constexpr std::string_view kPartialSuffix = ".quenmoor-part";
// The longest name a directory entry holds (Linux NAME_MAX).
inline constexpr std::size_t kMaxEntryBytes = 255;

// The name without its bidirectional formatting characters (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069): a right-to-left
// override makes "invoice<RLO>fdp.exe" show as "invoiceexe.pdf". What the
// user is shown and what is saved is the name in its real order.
std::string neutralise_file_name(std::string_view name);

// The neutralised, trimmed name, or kInvalidPath carrying the name exactly
// as offered.
LanResult<std::string> check_incoming_file_name(std::string_view name);

// `directory` / the checked name; kInvalidPath (with the offered name) when
// the name is refused or the directory has a ".." component.
LanResult<std::filesystem::path> build_save_path(const std::filesystem::path& directory, std::string_view name);

std::filesystem::path partial_path(const std::filesystem::path& save_path);

// "name (n).ext" beside `path` ("archive (n).tar.gz" keeps the whole tail
// after the first dot of a name that does not start with one).
std::filesystem::path numbered_path(const std::filesystem::path& path, unsigned n);

}  // namespace qm::lan
