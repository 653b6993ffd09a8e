#include "connection/validated_profile.h"

#include "connection/connection_steps.h"
#include "settings/profile.h"

namespace qm {

std::optional<ValidatedProfile> kept_profile(const std::filesystem::path& path, const NetworkSettings& network,
                                             std::uint64_t revision, const std::optional<ValidatedProfile>& kept) {
  if (!kept || !kept->text || !kept->file || kept->network != network || kept->revision != revision) return std::nullopt;
  if (platform::stamp_file(path) != kept->file) return std::nullopt;
  return kept;
}

Result<ValidatedProfile> profile_to_start(const std::filesystem::path& path, const NetworkSettings& network,
                                          std::uint64_t revision, const std::optional<ValidatedProfile>& kept) {
  if (std::optional<ValidatedProfile> same = kept_profile(path, network, revision, kept)) return std::move(*same);
  // Stamped before the read: a change that lands in between leaves the stamp
  // of the older file, which the next start does not find, so it validates
  // again rather than trust a text nobody checked.
  std::optional<platform::FileStamp> stamp = platform::stamp_file(path);
  ASSIGN_OR_RETURN(std::string text, read_profile_text(path));
  ASSIGN_OR_RETURN(std::string checked, validate_core_config_text(text, network));
  return ValidatedProfile{std::make_shared<const std::string>(std::move(checked)), network, revision, stamp};
}

ValidatedProfile written_profile(std::shared_ptr<const std::string> text, const NetworkSettings& network,
                                 std::uint64_t revision, const std::filesystem::path& path) {
  return ValidatedProfile{std::move(text), network, revision, platform::stamp_file(path)};
}

}  // namespace qm
