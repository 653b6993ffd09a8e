#pragma once

// One rule per service: the answers of its check in, a verdict out. Pure
// functions that never fail; every answer becomes an outcome. The rules read
// at most the capped body of each answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/records.h"

namespace qm::checks {

using MaybeAnswer = std::optional<UnlockResponse>;

// "ai"
UnlockOutcome evaluate_chatgpt(const UnlockResponse& compliance, const UnlockResponse& ios_page);
UnlockOutcome evaluate_claude(const UnlockResponse& answer);
UnlockOutcome evaluate_gemini(const UnlockResponse& answer);
// A page that proves the service by a word and refuses by a phrase
// (copilot, perplexity).
UnlockOutcome evaluate_marker_page(const UnlockResponse& answer, const std::vector<std::string_view>& words,
                                   const std::vector<std::string_view>& phrases);
UnlockOutcome evaluate_copilot(const UnlockResponse& answer);
UnlockOutcome evaluate_perplexity(const UnlockResponse& answer);
UnlockOutcome evaluate_metaai(const UnlockResponse& answer);

// "streaming", first group
std::string extract_netflix_region(std::string_view body);
UnlockOutcome evaluate_netflix(const UnlockResponse& first, const UnlockResponse& second);
UnlockOutcome evaluate_disney(const UnlockResponse& devices, const MaybeAnswer& home);
UnlockOutcome evaluate_youtube(const UnlockResponse& answer);
UnlockOutcome evaluate_prime(const UnlockResponse& answer);
UnlockOutcome evaluate_max(const UnlockResponse& answer);
UnlockOutcome evaluate_paramount(const UnlockResponse& answer);
UnlockOutcome evaluate_peacock(const UnlockResponse& answer);
UnlockOutcome evaluate_hulu(const UnlockResponse& answer);
UnlockOutcome evaluate_dazn(const UnlockResponse& answer);

// "streaming", second group, and "other"
std::string extract_cookie_value(std::string_view text, std::string_view name);
UnlockOutcome evaluate_abema(const UnlockResponse& answer);
UnlockOutcome evaluate_bahamut(const UnlockResponse& device, const MaybeAnswer& token, const MaybeAnswer& home);
UnlockOutcome evaluate_bilibili(const UnlockResponse& answer);
UnlockOutcome evaluate_bbc(const UnlockResponse& answer);
UnlockOutcome evaluate_iqiyi(const UnlockResponse& answer);
UnlockOutcome evaluate_kktv(const UnlockResponse& answer);
UnlockOutcome evaluate_viu(const UnlockResponse& answer);
UnlockOutcome evaluate_mytvsuper(const UnlockResponse& answer);
UnlockOutcome evaluate_spotify(const UnlockResponse& answer);
UnlockOutcome evaluate_tiktok(const UnlockResponse& answer);
UnlockOutcome evaluate_apple(const UnlockResponse& answer);
UnlockOutcome evaluate_wikipedia(const UnlockResponse& answer);
UnlockOutcome evaluate_reddit(const UnlockResponse& answer);

}  // namespace qm::checks
