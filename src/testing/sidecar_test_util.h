#pragma once

// Test helpers for the sidecar runs: the record files the stand-in sidecars
// write, the real spawn wrapped to tell the group a run started, and a look
// for live processes of a process group. The scratch
// directory, file and environment helpers are testing/temp_dir.h's.
// Test-only.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/spawn.h"
#include "sidecar/sidecar_runner.h"
#include "testing/temp_dir.h"

namespace qm::test {

// Live (not zombie) processes whose process group is `group`.
inline int live_members(pid_t group) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(std::filesystem::path("/proc") / name / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++count;
  }
  ::closedir(proc);
  return count;
}

// The real spawn, telling `started` the process (and group) id of what it
// started.
inline SidecarSpawn spawn_recording(std::optional<platform::ProcessId>& started) {
  return [&started](const platform::SpawnRequest& request) {
    Result<platform::ProcessId> pid = platform::spawn_process(request);
    if (pid) started = *pid;
    return pid;
  };
}

// A SIGKILL takes effect when the target next runs, so allow it a moment.
inline bool group_gone_within(pid_t group, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (live_members(group) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The records of a stand-in's record file, one JSON object a line.
inline std::vector<Json> read_records(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

}  // namespace qm::test
