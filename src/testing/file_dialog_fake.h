#pragma once

// A scripted FileDialog for tests: answers every request at once, on the
// caller's thread, with the scripted pick, and remembers the requests. It
// can also keep requests open, as a dialog the user has not closed yet, and
// closes them as the client's exit does (close_all).

#include <mutex>
#include <utility>
#include <vector>

#include "platform/file_dialog.h"

namespace qm::platform {

class FakeFileDialog final : public FileDialog {
 public:
  explicit FakeFileDialog(FilePick answer = std::optional<std::filesystem::path>()) : answer_(std::move(answer)) {}

  void pick_file(FilePickRequest request, FilePickCallback done) override {
    FilePick answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(std::move(request));
      answer = closed_ ? FilePick(std::nullopt) : answer_;
      if (drop_answers_) return;
      if (keep_open_ && !closed_) {
        open_.push_back(std::move(done));
        return;
      }
    }
    done(std::move(answer));
  }

  // Later requests (of every kind) stay open until answer_open() closes
  // them all with the scripted picks.
  void keep_open() {
    std::lock_guard<std::mutex> hold(mutex_);
    keep_open_ = true;
  }
  std::size_t open_count() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return open_.size() + open_many_.size();
  }
  void answer_open() {
    std::vector<FilePickCallback> open;
    std::vector<FilesPickCallback> open_many;
    FilePick answer;
    FilesPick answer_many;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open = std::exchange(open_, {});
      open_many = std::exchange(open_many_, {});
      answer = answer_;
      answer_many = files_answer_;
      keep_open_ = false;
    }
    for (FilePickCallback& done : open) done(answer);
    for (FilesPickCallback& done : open_many) done(answer_many);
  }
  // As the desktop's dialog: the open requests answer cancelled, and so do
  // later ones, at once.
  void close_all() override {
    std::vector<FilePickCallback> open;
    std::vector<FilesPickCallback> open_many;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
      open = std::exchange(open_, {});
      open_many = std::exchange(open_many_, {});
    }
    for (FilePickCallback& done : open) done(std::optional<std::filesystem::path>());
    for (FilesPickCallback& done : open_many) done(std::vector<std::filesystem::path>());
  }

  void save_file(FileSaveRequest request, FilePickCallback done) override {
    FilePick answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      save_requests_.push_back(std::move(request));
      answer = closed_ ? FilePick(std::nullopt) : answer_;
      if (drop_answers_) return;
    }
    done(std::move(answer));
  }

  void pick_files(FilePickRequest request, FilesPickCallback done) override {
    FilesPick answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(std::move(request));
      answer = closed_ ? FilesPick(std::vector<std::filesystem::path>()) : files_answer_;
      if (drop_answers_) return;
      if (keep_open_ && !closed_) {
        open_many_.push_back(std::move(done));
        return;
      }
    }
    done(std::move(answer));
  }

  // Folders answer with the scripted single pick.
  void pick_folder(FolderPickRequest request, FilePickCallback done) override {
    FilePick answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      folder_requests_.push_back(std::move(request));
      answer = closed_ ? FilePick(std::nullopt) : answer_;
      if (drop_answers_) return;
      if (keep_open_ && !closed_) {
        open_.push_back(std::move(done));
        return;
      }
    }
    done(std::move(answer));
  }

  void answer_files_with(FilesPick answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    files_answer_ = std::move(answer);
  }
  std::vector<FolderPickRequest> folder_requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return folder_requests_;
  }

  void answer_with(FilePick answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    answer_ = std::move(answer);
  }
  // Later requests never answer, as a dialog side that went away.
  void drop_answers() {
    std::lock_guard<std::mutex> hold(mutex_);
    drop_answers_ = true;
  }
  std::vector<FileSaveRequest> save_requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return save_requests_;
  }
  std::vector<FilePickRequest> requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  FilePick answer_;
  FilesPick files_answer_ = std::vector<std::filesystem::path>();
  bool drop_answers_ = false;
  bool keep_open_ = false;
  bool closed_ = false;
  std::vector<FilePickCallback> open_;
  std::vector<FilesPickCallback> open_many_;
  std::vector<FilePickRequest> requests_;
  std::vector<FileSaveRequest> save_requests_;
  std::vector<FolderPickRequest> folder_requests_;
};

}  // namespace qm::platform
