#pragma once

// The file store of the Internet Settings values: one small JSON file,
//   {"values":{"<name>":{"data":"<lower-case hex>","type":"<type>"},...}}
// with the types "dword", "dword_be", "sz", "expand_sz", "multi_sz" and
// "binary". It is read strictly: a file that does not parse, repeats a
// member or holds a bad type or hex text makes open() and every call fail
// with "native.systemProxySettingsInvalid" (the reason is the detail), and nothing overwrites
// it, so a damaged store is never silently replaced.
//
// Every call takes an flock on "<file>.lock" (shared to read, exclusive to
// change) and each change, or batch of changes, rewrites the file whole
// once through the given writer,
// so other processes, and a later process after this one was killed, see
// either the values before or after a change, never a mix, and concurrent
// writers lose no update. A missing file is an empty store; the first change
// creates it.

#include <filesystem>
#include <memory>

#include "platform/internet_settings.h"

namespace qm::platform {

class InternetSettingsFile : public InternetSettings {
 public:
  InternetSettingsFile(std::filesystem::path path, FileWriter writer);
  ~InternetSettingsFile() override;

  Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) override;
  void notify(Notification what) override;
  std::uint64_t notification_count(Notification what) const override;

  const std::filesystem::path& path() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::platform
