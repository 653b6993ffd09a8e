#include "lan_service/upload_receiver.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_on.h"
#include "base/utf8.h"
#include "lan_service/file_digest.h"
#include "lan_service/save_paths.h"
#include "lan_service/upload_params.h"
#include "lan_service/uuid.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "platform/fd_write.h"

namespace qm::lan {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

namespace {

// How many numbered names a clash may try before the move gives up.
constexpr unsigned kMaxNumberedNames = 1000;

std::optional<std::uint64_t> statvfs_free(const fs::path& directory) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

HttpResponse query_refusal(const std::string& reason) {
  return text_response(400, std::string(kQueryRefusal) + reason);
}

HttpResponse ack(unsigned status, std::uint64_t received) {
  HttpResponse response = json_response(write_json(UploadAck{received}));
  response.status = status;
  return response;
}

bool has_digest(const std::optional<std::string>& sha256) { return sha256 && !sha256->empty(); }

bool same_owner(const UploadReceiver::PartialOwner& owner, const std::string& fingerprint, const FileDto& file) {
  if (owner.peer_fingerprint != fingerprint || owner.size != file.size) return false;
  if (has_digest(owner.sha256) != has_digest(file.sha256)) return false;
  return !has_digest(file.sha256) || same_digest(*owner.sha256, *file.sha256);
}

bool same_owner(const UploadReceiver::PartialOwner& owner, const FoundFile& found) {
  return same_owner(owner, found.peer_fingerprint, found.file.file);
}

bool path_taken(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The length of a regular file at `path` (symbolic links not followed);
// nothing when there is none.
std::optional<std::uint64_t> regular_length(const fs::path& path, bool& other_kind) {
  struct stat info {};
  other_kind = false;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    other_kind = true;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// Moves `from` to `to`, or to the first free numbered name beside it;
// never replaces a file. The path written, or the error.
LanResult<fs::path> move_without_replacing(const fs::path& from, const fs::path& to) {
  for (unsigned n = 0; n <= kMaxNumberedNames; ++n) {
    fs::path target = n == 0 ? to : numbered_path(to, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) {
      return lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
    }
  }
  return lan_fail(LanErrorKind::kIo, "no free name for the received file");
}

}  // namespace

ReceiverOptions default_receiver_options() {
  ReceiverOptions options;
  options.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  options.free_space = statvfs_free;
  return options;
}

// Marks a partial file as written by one upload until the claim ends.
struct UploadReceiver::Claim {
  UploadReceiver* owner = nullptr;
  fs::path partial;
  ~Claim() {
    if (!owner) return;
    std::lock_guard lock(owner->partials_mutex_);
    owner->in_use_.erase(partial);
  }
};

UploadReceiver::UploadReceiver(std::shared_ptr<CancelTable> cancels, std::shared_ptr<TransferTasks> tasks,
                               asio::any_io_executor blocking, ReceiverOptions options)
    : cancels_(std::move(cancels)), tasks_(std::move(tasks)), blocking_(std::move(blocking)),
      options_(std::move(options)) {}

void UploadReceiver::forget_partial(const fs::path& partial) {
  std::lock_guard lock(partials_mutex_);
  owners_.erase(partial);
}

std::uint64_t UploadReceiver::held_bytes(const fs::path& partial, const FoundFile& found) {
  bool other_kind = false;
  std::optional<std::uint64_t> length = regular_length(partial, other_kind);
  if (!length) return 0;
  std::lock_guard lock(partials_mutex_);
  auto it = owners_.find(partial);
  if (it == owners_.end() || !same_owner(it->second, found)) return 0;
  return *length;
}

void UploadReceiver::drop_session_partials(const std::string& session_id, const UploadSession& session,
                                          TransferState end) {
  for (const auto& [file_id, file] : session.files) {
    if (file.partial_name.empty()) continue;
    fs::path partial = session.directory / file.partial_name;
    std::optional<std::string> streaming_task;
    std::optional<TransferRecord> paused;
    bool remove = false;
    {
      std::lock_guard lock(partials_mutex_);
      auto it = owners_.find(partial);
      if (it == owners_.end() || it->second.session_id != session_id) continue;
      if (in_use_.contains(partial)) {
        streaming_task = it->second.task_id;
        it->second.dropped = true;
      } else {
        paused = std::move(it->second.paused);
        owners_.erase(it);
        remove = true;
      }
    }
    // A streaming upload ends CANCELED and removes its own partial file.
    if (streaming_task) cancels_->cancel(*streaming_task);
    if (remove) ::unlink(partial.c_str());
    // A paused reception ends here, with its history row.
    if (paused) {
      paused->state = end;
      tasks_->send(finished_update(std::move(*paused)));
    }
  }
}

std::optional<fs::path> UploadReceiver::resume_directory(const DeviceInfo& sender,
                                                         const std::map<std::string, FileDto>& files) {
  if (sender.fingerprint.empty() || files.empty()) return std::nullopt;
  std::lock_guard lock(partials_mutex_);
  std::optional<fs::path> directory;
  for (const auto& [file_id, file] : files) {
    LanResult<std::string> name = check_incoming_file_name(file.file_name);
    if (!name) return std::nullopt;
    bool found = false;
    for (const auto& [partial, owner] : owners_) {
      if (!owner.paused || owner.save_name != *name || in_use_.contains(partial)) continue;
      if (!same_owner(owner, sender.fingerprint, file)) continue;
      if (directory && *directory != partial.parent_path()) continue;
      directory = partial.parent_path();
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  return directory;
}

bool UploadReceiver::cancel_held(const std::string& task_id) {
  std::optional<TransferRecord> paused;
  fs::path partial;
  {
    std::lock_guard lock(partials_mutex_);
    auto it = std::find_if(owners_.begin(), owners_.end(), [&](const auto& entry) {
      return entry.second.task_id == task_id && entry.second.paused && !in_use_.contains(entry.first);
    });
    if (it == owners_.end()) return false;
    partial = it->first;
    paused = std::move(it->second.paused);
    owners_.erase(it);
  }
  ::unlink(partial.c_str());
  paused->state = TransferState::kCanceled;
  tasks_->send(finished_update(std::move(*paused)));
  return true;
}

asio::awaitable<HttpResponse> UploadReceiver::open_session(const std::string& session_id, const DeviceInfo& sender,
                                                           const std::map<std::string, FileDto>& files,
                                                           const fs::path& directory) {
  bool is_folder = co_await run_on(blocking_, [&] {
    for (auto& [id, session] : sessions_.expire(UploadSessions::Clock::now(), options_.session_idle)) {
      drop_session_partials(id, session, TransferState::kFailed);
    }
    std::error_code ec;
    return directory.is_absolute() && fs::is_directory(directory, ec);
  });
  if (!is_folder) co_return status_only(403);

  UploadSession session;
  session.directory = directory;
  session.peer_alias = sender.alias;
  session.peer_fingerprint = sender.fingerprint;
  session.last_used = UploadSessions::Clock::now();
  PrepareUploadResponse reply;
  reply.session_id = session_id;
  std::set<std::string> names;
  std::uint64_t total = 0;
  for (const auto& [file_id, file] : files) {
    LanResult<fs::path> save = build_save_path(directory, file.file_name);
    if (!save) co_return status_only(400);
    // Two files of one offer never share a save path (nor a partial file).
    std::string name = save->filename().string();
    for (unsigned n = 1; names.contains(name); ++n) name = numbered_path(*save, n).filename().string();
    if (!check_incoming_file_name(name)) co_return status_only(400);
    names.insert(name);
    total += file.size;
    SessionFile entry{platform::random_uuid(), file, platform::random_uuid(), name, {}};
    reply.files[file_id] = entry.token;
    session.files.emplace(file_id, std::move(entry));
  }
  // The free space, and the partial files' names, which look at the disk.
  unsigned refused = co_await run_on(blocking_, [&]() -> unsigned {
    if (std::optional<std::uint64_t> free = options_.free_space(directory); free && *free < total) return 507;
    if (!reserve_partials(session_id, session)) return 500;
    if (!sessions_.insert(session_id, session, options_.max_sessions)) {
      release_partials(session_id, session);
      return 429;
    }
    return 0;
  });
  if (refused != 0) co_return status_only(refused);
  co_return json_response(write_json(reply));
}

// Each file's partial file: the one this sender's transfer of the same
// file left (a resume), else the first name beside the save name that
// nobody holds. A name on the disk that no transfer of this run started
// is the user's or an earlier run's and is never touched.
bool UploadReceiver::reserve_partials(const std::string& session_id, UploadSession& session) {
  std::lock_guard lock(partials_mutex_);
  std::vector<fs::path> taken_now;
  std::vector<fs::path> created;
  for (auto& [file_id, file] : session.files) {
    fs::path save = session.directory / file.save_name;
    bool found = false;
    // A resume first: the partial file this sender's transfer of the same
    // file left in this directory.
    for (auto& [partial, owner] : owners_) {
      if (partial.parent_path() != session.directory || owner.save_name != file.save_name) continue;
      if (!same_owner(owner, session.peer_fingerprint, file.file)) continue;
      if (std::find(taken_now.begin(), taken_now.end(), partial) != taken_now.end()) continue;
      owner.session_id = session_id;  // the resume's session holds it now
      file.partial_name = partial.filename().string();
      taken_now.push_back(partial);
      found = true;
      break;
    }
    for (unsigned n = 0; n <= kMaxNumberedNames && !found; ++n) {
      fs::path partial = partial_path(n == 0 ? save : numbered_path(save, n));
      if (owners_.contains(partial) || path_taken(partial)) continue;
      owners_[partial] = PartialOwner{session.peer_fingerprint, file.file.size, file.file.sha256, file.task_id,
                                      session_id,           std::nullopt,   file.save_name,   std::nullopt,
                                      false};
      file.partial_name = partial.filename().string();
      taken_now.push_back(partial);
      created.push_back(partial);
      found = true;
    }
    if (!found) {
      for (const fs::path& partial : created) owners_.erase(partial);
      return false;
    }
  }
  return true;
}

void UploadReceiver::release_partials(const std::string& session_id, const UploadSession& session) {
  std::lock_guard lock(partials_mutex_);
  for (const auto& [file_id, file] : session.files) {
    auto it = owners_.find(session.directory / file.partial_name);
    if (it != owners_.end() && it->second.session_id == session_id && it->second.task_id == file.task_id) {
      owners_.erase(it);
    }
  }
}

struct UploadReceiver::Target {
  UploadParams params;
  FoundFile found;
  fs::path save;
  fs::path partial;
};

std::expected<UploadReceiver::Target, HttpResponse> UploadReceiver::find_target(std::string_view query) {
  auto params = read_upload_params(query);
  if (!params) return std::unexpected(query_refusal(params.error()));
  FoundFile found = sessions_.lookup(params->session_id, params->file_id, params->token);
  if (found.outcome == LookupOutcome::kNoSession) return std::unexpected(status_only(409));
  if (found.outcome != LookupOutcome::kFound) return std::unexpected(status_only(403));
  LanResult<fs::path> save = build_save_path(found.directory, found.file.save_name);
  if (!save) return std::unexpected(status_only(400));
  fs::path partial = found.directory / found.file.partial_name;
  return Target{std::move(*params), std::move(found), std::move(*save), std::move(partial)};
}

asio::awaitable<HttpResponse> UploadReceiver::upload_offset(HttpRequest& request) {
  auto target = find_target(request.query);
  if (!target) co_return std::move(target).error();
  std::uint64_t held = co_await run_on(blocking_, [&] { return held_bytes(target->partial, target->found); });
  co_return ack(200, held);
}

asio::awaitable<HttpResponse> UploadReceiver::cancel(HttpRequest& request) {
  auto params = read_session_params(request.query);
  if (!params) co_return query_refusal(params.error());
  co_await run_on(blocking_, [&] {
    if (std::optional<UploadSession> session = sessions_.remove(params->session_id)) {
      drop_session_partials(params->session_id, *session, TransferState::kCanceled);
    }
  });
  co_return status_only(200);
}

asio::awaitable<HttpResponse> UploadReceiver::upload(HttpRequest& request, BodyReader& body) {
  auto target = find_target(request.query);
  if (!target) co_return std::move(target).error();
  const UploadParams& params = target->params;
  const FoundFile& found = target->found;
  const fs::path& save = target->save;
  const fs::path& partial = target->partial;
  const FileDto& offered = found.file.file;
  const std::uint64_t size = offered.size;

  std::optional<PartialOwner> owner;
  {
    std::lock_guard lock(partials_mutex_);
    if (in_use_.contains(partial)) co_return status_only(409);
    in_use_.insert(partial);
    if (auto it = owners_.find(partial); it != owners_.end() && same_owner(it->second, found)) owner = it->second;
  }
  Claim claim{this, partial};

  // What is held: the partial file this transfer wrote, else nothing. A
  // file, link or folder that appeared in its place since the offer is not
  // this transfer's: it is left alone and the upload refused.
  if (!owner) co_return status_only(409);
  bool other_kind = false;
  std::optional<std::uint64_t> length =
      co_await run_on(blocking_, [&] { return regular_length(partial, other_kind); });
  if (other_kind) co_return status_only(409);
  std::uint64_t current = length.value_or(0);
  if (params.offset ? *params.offset != current : current != 0) co_return ack(409, current);

  std::uint64_t need = size > current ? size - current : 0;
  std::optional<std::uint64_t> free = co_await run_on(blocking_, [&] { return options_.free_space(found.directory); });
  if (free && *free < need) co_return status_only(507);

  // The digest runs along with the writes: what is held already comes
  // from the digest kept with the partial file, or is read back once.
  std::optional<Sha256Stream> digest;
  if (has_digest(offered.sha256)) {
    if (owner && owner->written_digest && owner->written_digest->length() == current) {
      digest = std::move(owner->written_digest);
    } else {
      digest.emplace();
      if (current > 0) {
        bool read_back =
            co_await run_on(blocking_, [&] { return sha256_feed_file(partial, current, *digest).has_value(); });
        if (!read_back) digest.emplace(Sha256Stream::Invalid{});
      }
    }
  }

  // A resume of an earlier transfer goes on under its task id, so its
  // history row is the one that the end replaces.
  const std::string task_id = owner ? owner->task_id : found.file.task_id;
  {
    std::lock_guard lock(partials_mutex_);
    owners_[partial] = PartialOwner{found.peer_fingerprint,
                                    size,
                                    offered.sha256,
                                    task_id,
                                    params.session_id,
                                    std::nullopt,
                                    found.file.save_name,
                                    std::nullopt,
                                    false};
  }
  CancelToken token = cancels_->get_or_create(task_id);
  TransferRecord record{task_id,     TransferDirection::kReceive, found.peer_alias,          found.peer_fingerprint,
                        neutralise_file_name(offered.file_name), size, TransferState::kTransferring,
                        std::nullopt};
  tasks_->send(upsert_update(record));

  auto finish = [&](TransferState state) {
    cancels_->remove(task_id);
    record.state = state;
    tasks_->send(finished_update(record));
  };
  auto end_file = [&](TransferState state) -> asio::awaitable<void> {
    co_await run_on(blocking_, [&] { ::unlink(partial.c_str()); });
    forget_partial(partial);
    sessions_.complete(params.session_id, params.file_id);
    finish(state);
  };

  // A fresh start creates the file itself: one that appeared meanwhile is
  // not this transfer's to write into.
  const int create = length ? 0 : O_CREAT | O_EXCL;
  platform::UniqueFd fd(co_await run_on(blocking_, [&] {
    return ::open(partial.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | create, 0600);
  }));
  if (!fd.valid()) {
    finish(TransferState::kFailed);
    co_return status_only(500);
  }
  ProgressReporter progress(tasks_, task_id, size);
  std::uint64_t received = current;
  bool broken = false;
  bool write_failed = false;
  bool cancelled = false;
  // Two pieces: while one is written and digested on the blocking
  // executor, the next is read into the other, so receiving does not wait
  // for the disk or the digest.
  const std::size_t piece_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(options_.piece, std::max<std::uint64_t>(size - current, 1)));
  std::vector<char> pieces[2] = {std::vector<char>(piece_size), std::vector<char>(piece_size)};
  int reading = 0;
  std::size_t pending = 0;  // bytes in the other piece, read and not yet stored
  // Writes the piece and feeds what was written to the digest, on the
  // blocking executor; the bytes written, fewer on failure.
  auto store = [&](const char* data, std::size_t n) {
    return run_on(blocking_, [&, data, n] {
      std::size_t written = platform::write_all(fd.get(), std::string_view(data, n), options_.write).written;
      if (digest) digest->update(data, written);
      return written;
    });
  };
  auto stored = [&](std::size_t written) {
    received += written;
    if (written < pending) broken = write_failed = true;
    pending = 0;
    if (!broken) progress.report(received);
  };
  while (received + pending < size) {
    if (token.cancelled()) {
      cancelled = true;
      break;
    }
    // Bytes past the offered size are never written (nor read).
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - received - pending));
    std::span<char> into(pieces[reading].data(), want);
    LanResult<std::size_t> got = 0;
    if (pending > 0) {
      const char* other = pieces[1 - reading].data();
      std::tuple<LanResult<std::size_t>, std::size_t> both =
          co_await (body.read_into(into) && store(other, pending));
      got = std::move(std::get<0>(both));
      stored(std::get<1>(both));
      if (broken) break;
    } else {
      got = co_await body.read_into(into);
    }
    if (!got) {
      broken = true;
      break;
    }
    if (*got == 0) break;
    pending = *got;
    reading = 1 - reading;
  }
  // From here the upload ends as it found things, whatever a stop asks
  // meanwhile: the waits below are the blocking executor's, each short, and
  // the records that follow them must all be sent.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (pending > 0 && !cancelled && !broken) stored(co_await store(pieces[1 - reading].data(), pending));
  if (!cancelled && token.cancelled()) cancelled = true;
  // A sender that paused or stopped after its last bytes had left still
  // delivers them, then goes: the file stays partial for its resume rather
  // than being completed behind its back.
  if (!cancelled && !broken && received >= size && body.client_gone()) broken = true;
  co_await run_on(blocking_, [&] { fd.reset(); });

  if (cancelled) {
    co_await end_file(TransferState::kCanceled);
    co_return status_only(409);
  }
  // Kept with the partial file for a resume, while it still describes it.
  auto keep_digest = [&] {
    if (!digest) return;
    std::lock_guard lock(partials_mutex_);
    if (auto it = owners_.find(partial); it != owners_.end()) it->second.written_digest = std::move(digest);
  };
  if (broken) {
    // The partial file and the session's entry stay for a resume. A sender
    // that went away (its pause, or a lost connection) comes back with the
    // rest: the reception is paused until then, or until its session ends.
    keep_digest();
    if (write_failed) {
      finish(TransferState::kFailed);
      co_return status_only(500);
    }
    TransferRecord paused = record;
    paused.state = TransferState::kPaused;
    bool dropped = false;
    {
      std::lock_guard lock(partials_mutex_);
      if (auto it = owners_.find(partial); it != owners_.end()) {
        dropped = it->second.dropped;
        if (!dropped) it->second.paused = paused;
      }
      // The partial file is let go before anyone hears of the pause: a
      // cancel or a resume that follows the news must find it free.
      if (!dropped) {
        in_use_.erase(partial);
        claim.owner = nullptr;
      }
    }
    // The session ended while this upload still ran: nothing will resume.
    if (dropped) {
      co_await end_file(TransferState::kCanceled);
      co_return status_only(409);
    }
    cancels_->remove(task_id);
    record = paused;
    tasks_->send(finished_update(record));
    co_return status_only(500);
  }
  if (received < size) {
    keep_digest();
    co_return ack(200, received);
  }

  if (digest) {
    // Every byte of the file went through the digest as it was written: the
    // file is not read back.
    LanResult<std::string> hex = digest->hex();
    if (!hex) {
      co_await end_file(TransferState::kFailed);
      co_return ack(500, received);
    }
    if (!same_digest(*hex, *offered.sha256)) {
      co_await end_file(TransferState::kFailed);
      co_return ack(422, received);
    }
  }
  LanResult<fs::path> written = co_await run_on(blocking_, [&] { return move_without_replacing(partial, save); });
  if (!written) {
    co_await end_file(TransferState::kFailed);
    co_return ack(500, received);
  }
  forget_partial(partial);
  sessions_.complete(params.session_id, params.file_id);
  record.save_path = lossy_utf8(written->string());
  finish(TransferState::kCompleted);
  co_return ack(200, received);
}

}  // namespace qm::lan
