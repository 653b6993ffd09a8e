/*
 * Keeps the accepted offers in one map and takes one mutex around each access, so several handlers
 * can call in at once. A session enters by insert, is read by lookup, and leaves by remove, by
 * complete once its last file ends, or by expire. What goes out is moved or copied, so callers use
 * it without the lock.
 */
#include "lan_service/upload_sessions.h"

#include <openssl/crypto.h>

namespace qm::lan {

bool same_secret(std::string_view a, std::string_view b) {
  // The size test must come first: the compare reads a.size() bytes from both texts and would run
  // past a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool UploadSessions::insert(const std::string& id, UploadSession session, std::size_t cap) {
  std::lock_guard lock(mutex_);
  // An id already held passes even at the cap, since replacing it adds no entry.
  if (!sessions_.contains(id) && sessions_.size() >= cap) return false;
  sessions_.insert_or_assign(id, std::move(session));
  return true;
}

std::optional<UploadSession> UploadSessions::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  UploadSession session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

FoundFile UploadSessions::lookup(const std::string& session_id, const std::string& file_id, const std::string& token,
                                 Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return FoundFile{};
  UploadSession& session = it->second;
  session.last_used = now;
  auto file = session.files.find(file_id);
  if (file == session.files.end()) return FoundFile{LookupOutcome::kNoFile, {}, {}, {}, {}};
  if (!same_secret(file->second.token, token)) return FoundFile{LookupOutcome::kWrongToken, {}, {}, {}, {}};
  return FoundFile{LookupOutcome::kFound, session.directory, session.peer_alias, session.peer_fingerprint,
                   file->second};
}

void UploadSessions::complete(const std::string& session_id, const std::string& file_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  it->second.files.erase(file_id);
  if (it->second.files.empty()) sessions_.erase(it);
}

std::vector<std::pair<std::string, UploadSession>> UploadSessions::expire(Clock::time_point now,
                                                                          std::chrono::milliseconds idle) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, UploadSession>> gone;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The comparison is strict: with a limit of 30 minutes, a session unused for exactly 30
    // minutes stays until a later sweep.
    if (now - it->second.last_used > idle) {
      gone.emplace_back(it->first, std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

}  // namespace qm::lan
