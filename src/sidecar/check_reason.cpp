/*
 * Pulls one printable reason out of multi-line error text. Lines are taken in order and masked
 * before the search, and a line whose severity word has nothing after it is passed over for the
 * next. The helpers hand on views, and shown makes the copy that is returned.
 */
#include "sidecar/check_reason.h"

#include <array>

#include "base/log_mask.h"

namespace qm {

namespace {

constexpr std::array<std::string_view, 3> kSeverities = {"FATAL", "PANIC", "ERROR"};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the first severity word of `line` ends, or npos.
std::size_t after_severity(std::string_view line) {
  std::size_t best = std::string_view::npos;
  std::size_t best_end = std::string_view::npos;
  for (std::string_view word : kSeverities) {
    // Keeps looking after a hit inside a longer word: in "3 ERRORS ahead" the S after ERROR rules
    // it out. Digits and brackets are not letters, so "FATAL[0000]" counts.
    for (std::size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
      std::size_t end = at + word.size();
      bool alone = (at == 0 || !is_letter(line[at - 1])) && (end == line.size() || !is_letter(line[end]));
      if (!alone) continue;
      // The leftmost word wins, whatever its place in kSeverities.
      if (at < best) {
        best = at;
        best_end = end;
      }
      break;
    }
  }
  return best_end;
}

std::string_view reason_after(std::string_view line, std::size_t at) {
  std::string_view rest = line.substr(at);
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    // An unclosed bracket takes the whole rest, which leaves no reason.
    rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
  }
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest;
}

std::string shown(std::string_view reason) {
  std::string text(reason);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (text.size() <= kMaxCheckReasonBytes) return text;
  // text[cut] is the first byte dropped; while it continues a character, the cut moves back to
  // that character's start. The ellipsis comes on top of the limit.
  std::size_t cut = kMaxCheckReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

}  // namespace

std::optional<std::string> first_error_line(std::string_view errors) {
  while (!errors.empty()) {
    std::size_t end = errors.find('\n');
    std::string_view line = errors.substr(0, end);
    errors.remove_prefix(end == std::string_view::npos ? errors.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Colours first, or "\x1b[31mFATAL" would not read as the word.
    std::string masked = mask_log_secrets(line);
    std::size_t at = after_severity(masked);
    if (at == std::string_view::npos) continue;
    std::string_view reason = reason_after(masked, at);
    if (!reason.empty()) return shown(reason);
  }
  return std::nullopt;
}

}  // namespace qm
