#pragma once

// A scripted FileDialog for tests: answers every request at once, on the
// caller's thread, with the scripted pick, and remembers the requests.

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
      answer = answer_;
      if (drop_answers_) return;
    }
    done(std::move(answer));
  }

  void pick_files(FilePickRequest request, FilesPickCallback done) override {
    FilesPick answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(std::move(request));
      answer = files_answer_;
      if (drop_answers_) return;
    }
    done(std::move(answer));
  }

  // Folders answer with the scripted single pick.
  void pick_folder(FolderPickRequest request, FilePickCallback done) override {
    FilePick answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      folder_requests_.push_back(std::move(request));
      answer = answer_;
      if (drop_answers_) return;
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
  std::vector<FilePickRequest> requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  FilePick answer_;
  FilesPick files_answer_ = std::vector<std::filesystem::path>();
  bool drop_answers_ = false;
  std::vector<FilePickRequest> requests_;
  std::vector<FolderPickRequest> folder_requests_;
};

}  // namespace qm::platform
