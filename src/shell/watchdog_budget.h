#pragma once

// The watchdog's restart budget: at most three relaunches within ten
// minutes, kept in "crash-restarts.json" in the data directory as
// {"crashes":[<Unix seconds>,...]} (compact, no line end). The decision is a
// pure function of the stored times and the current time; the watchdog loop
// (watchdog.h) reads, decides and writes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::watchdog {

inline constexpr std::string_view kBudgetFile = "crash-restarts.json";
// A relaunch this many seconds old no longer counts.
inline constexpr std::uint64_t kBudgetWindowSeconds = 600;
inline constexpr std::size_t kBudgetLimit = 3;

struct Budget {
  std::vector<std::uint64_t> crashes;  // Unix seconds (UTC) of earlier relaunches
};

// Strict reading: one JSON object (no byte-order mark, nothing after it, no
// repeated member) with the member "crashes", an array of unsigned 64-bit
// integers; other members are ignored. A fraction, a sign, a value beyond
// 64 bits or any other type is refused with the reader's text naming the
// expected type ("struct Budget", "a sequence", "u64").
Result<Budget> parse_budget(std::string_view text);

// {"crashes":[...]} without spaces or line end.
std::string serialize_budget(const Budget& budget);

enum class CrashVerdict { kRelaunch, kBudgetSpent };

struct CrashDecision {
  CrashVerdict verdict;
  std::vector<std::uint64_t> crashes_to_save;  // what the budget file must hold next
  std::chrono::seconds delay{0};               // before the relaunch
};

// Keeps the times t with now - t <= 599 (a time in the future counts as 0 s
// old). Three or more kept: the budget is spent and only the kept times are
// saved. Otherwise the relaunch waits 2^n seconds (n kept: 1, 2 or 4 s) and
// `now` joins the saved times.
CrashDecision decide_after_crash(const std::vector<std::uint64_t>& crashes, std::uint64_t now);

// The budget file of `data_dir`: a missing file is an empty budget; another
// read error or invalid content is an error with its text.
Result<Budget> read_restart_budget(const std::filesystem::path& data_dir);

// Writes the times through the atomic writer.
Status save_restart_budget(const std::filesystem::path& data_dir, const std::vector<std::uint64_t>& crashes);

}  // namespace qm::watchdog
