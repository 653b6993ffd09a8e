#pragma once

// The stored profile is validated once, as it is stored (save_profile,
// mirror_profile, a mode switch's new profile: settings/profile.h), not at
// every connect. The record keeps what the validation answered together with
// what it rested on: the network settings it was checked against, the
// profile's revision, and the file's stamp (platform/file_stamp.h) as this
// client last wrote it. A connect builds from that text while all three
// still hold; a file that changed behind the client's back (an edit, a
// rewrite by another part of the client, a file nobody validated in this
// run) or settings saved since are validated again, so what reaches the core
// has always passed the checks.
//
// Every function runs on the caller's thread; none takes the record's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/file_stamp.h"
#include "settings/network_settings.h"

namespace qm {

struct ValidatedProfile {
  std::shared_ptr<const std::string> text;  // validate_core_config_text's answer
  NetworkSettings network;                  // the settings it was checked against
  std::uint64_t revision = 0;               // the profile's revision it belongs to
  std::optional<platform::FileStamp> file;  // the file as this client last wrote it
};

// `kept` while it was validated with `network` for `revision` and the file
// at `path` still bears its stamp; none otherwise.
std::optional<ValidatedProfile> kept_profile(const std::filesystem::path& path, const NetworkSettings& network,
                                             std::uint64_t revision, const std::optional<ValidatedProfile>& kept);

// What a connect starts from: kept_profile, or else the file read (at most
// kMaxProfileBytes) and validated now, stamped before the read. Errors: the
// read's ("native.configTooLarge", the system's text) and the validation's.
Result<ValidatedProfile> profile_to_start(const std::filesystem::path& path, const NetworkSettings& network,
                                          std::uint64_t revision, const std::optional<ValidatedProfile>& kept);

// `text`, validated with `network`, is now the file at `path` (just written
// by this client) as the profile's `revision`.
ValidatedProfile written_profile(std::shared_ptr<const std::string> text, const NetworkSettings& network,
                                 std::uint64_t revision, const std::filesystem::path& path);

}  // namespace qm
