#include "shell/watchdog_budget.h"

#include "base/json.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/json_record.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"

namespace qm::watchdog {

namespace {

// The file is a handful of numbers; anything near this size is not ours.
constexpr std::size_t kMaxBudgetBytes = 1 << 20;

// Every time a non-negative integer (the reader makes each one that fits 64
// bits unsigned); members added by a later version are skipped.
const JsonRecord<Budget>& budget_record() {
  static const JsonRecord<Budget> record =
      JsonRecord<Budget>("Budget").field("crashes", &Budget::crashes).ignore_unknown();
  return record;
}

}  // namespace

Result<Budget> parse_budget(std::string_view text) {
  Result<Json> parsed = parse_json_strict(text);
  // The reader's own words ("... at line L column C") are the text.
  if (!parsed) return fail(parsed.error().detail.empty() ? parsed.error().text() : parsed.error().detail);
  std::expected<Budget, std::string> budget = budget_record().read(*parsed);
  if (!budget) return fail(budget.error());
  return *budget;
}

std::string serialize_budget(const Budget& budget) { return dump_json(budget_record().write(budget)); }

CrashDecision decide_after_crash(const std::vector<std::uint64_t>& crashes, std::uint64_t now) {
  std::vector<std::uint64_t> kept;
  for (std::uint64_t t : crashes) {
    std::uint64_t age = now > t ? now - t : 0;
    if (age < kBudgetWindowSeconds) kept.push_back(t);
  }
  if (kept.size() >= kBudgetLimit) return CrashDecision{CrashVerdict::kBudgetSpent, std::move(kept), {}};
  auto delay = std::chrono::seconds(std::uint64_t{1} << kept.size());
  kept.push_back(now);
  return CrashDecision{CrashVerdict::kRelaunch, std::move(kept), delay};
}

Result<Budget> read_restart_budget(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kBudgetFile;
  auto text = platform::read_regular_file(path, kMaxBudgetBytes, platform::FinalLink::kFollow);
  if (!text) {
    switch (text.error().failure) {
      case platform::FileReadFailure::kMissing:
        return Budget{};
      case platform::FileReadFailure::kTooLarge:
        return fail(keys::kBudgetTooLarge, path.string());
      case platform::FileReadFailure::kNotRegular:
      case platform::FileReadFailure::kSystem:
        break;
    }
    return fail(text.error().text, path.string());
  }
  Result<Budget> budget = parse_budget(*text);
  if (!budget) return fail(Error{budget.error().key, path.string(), budget.error().values});
  return budget;
}

Status save_restart_budget(const std::filesystem::path& data_dir, const std::vector<std::uint64_t>& crashes) {
  return atomic_write_file(data_dir / kBudgetFile, serialize_budget(Budget{crashes}));
}

}  // namespace qm::watchdog
