#pragma once

// A recording Opener for tests: remembers every request and answers with a
// scripted result. Not thread-safe; tests call it from one thread.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace qm::platform {

class FakeOpener final : public Opener {
 public:
  struct Request {
    enum class Kind { kUrl, kPath, kReveal };
    Kind kind;
    std::string target;
  };

  Status open_url(const std::string& url) override {
    requests_.push_back({Request::Kind::kUrl, url});
    return answer_;
  }
  Status open_path(const std::filesystem::path& dir) override {
    requests_.push_back({Request::Kind::kPath, dir.string()});
    return answer_;
  }

  Status reveal_file(const std::filesystem::path& file) override {
    requests_.push_back({Request::Kind::kReveal, file.string()});
    return answer_;
  }

  // Every later request answers `answer`.
  void answer_with(Status answer) { answer_ = std::move(answer); }
  const std::vector<Request>& requests() const { return requests_; }

 private:
  Status answer_;
  std::vector<Request> requests_;
};

}  // namespace qm::platform
