#pragma once

// Accepted offers on the receiving side: session id to the directory, the
// sender and the files that have not reached an end yet, each with its
// upload token and task id. In memory only, one table per server start.
// Tokens are compared in constant time. A session unused for longer than
// the idle limit is dropped by the next expiry sweep; the table has a cap.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan_base/records.h"

namespace qm::lan {

struct SessionFile {
  std::string token;
  FileDto file;          // as offered
  std::string task_id;
  std::string save_name;  // the checked name, made unique within the offer
  // The partial file's name in the directory: the save name with the
  // partial suffix unless another transfer, or the user, holds that one.
  std::string partial_name;
};

struct UploadSession {
  std::filesystem::path directory;
  std::string peer_alias;
  std::string peer_fingerprint;
  std::map<std::string, SessionFile> files;  // by file id
  std::chrono::steady_clock::time_point last_used;
};

enum class LookupOutcome { kNoSession, kNoFile, kWrongToken, kFound };

struct FoundFile {
  LookupOutcome outcome = LookupOutcome::kNoSession;
  std::filesystem::path directory;
  std::string peer_alias;
  std::string peer_fingerprint;
  SessionFile file;
};

class UploadSessions {
 public:
  using Clock = std::chrono::steady_clock;

  // Replaces a session of the same id; false (nothing stored) when the
  // table already holds `cap` other sessions.
  bool insert(const std::string& id, UploadSession session, std::size_t cap);
  std::optional<UploadSession> remove(const std::string& id);
  // Marks the session used at `now` when found.
  FoundFile lookup(const std::string& session_id, const std::string& file_id, const std::string& token,
                   Clock::time_point now = Clock::now());
  // Removes the file; a session left without files goes with it.
  void complete(const std::string& session_id, const std::string& file_id);
  // Removes and returns the sessions unused since before `now - idle`.
  std::vector<std::pair<std::string, UploadSession>> expire(Clock::time_point now, std::chrono::milliseconds idle);

 private:
  std::mutex mutex_;  // "sessions lock"
  std::map<std::string, UploadSession> sessions_;
};

// Equal texts, in time that depends on the length only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qm::lan
