/*
 * Turns a file name offered by a peer into the path its bytes go to. build_save_path first runs
 * check_incoming_file_name, which strips and trims the name before testing it, so the tests see
 * the same text that is joined to the directory. partial_path and numbered_path derive neighbours
 * of a path they are given and check nothing themselves.
 */
#include "lan_service/save_paths.h"

#include <array>

#include "base/utf8.h"
#include "base/shown_text.h"

namespace qm::lan {

namespace fs = std::filesystem;

namespace {

std::unexpected<LanError> refused(std::string_view name) {
  return lan_fail(LanErrorKind::kInvalidPath, std::string(name));
}

// Steps one code point at a time. A byte that does not decode is passed over alone, so the scan
// still advances and sees a separator right after it.
bool has_bad_character(std::string_view text) {
  while (!text.empty()) {
    std::optional<Utf8Char> c = decode_utf8(text);
    std::size_t step = c ? c->length : 1;
    if (c && (c->value == '/' || c->value == '\\' || is_control_character(c->value))) return true;
    text.remove_prefix(step);
  }
  return false;
}

// Only the part before the first dot counts, upper-cased in ASCII: "con.tar.gz" gives CON and is
// reserved, while "com0" is not, as the digit must be 1 to 9.
bool is_reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (stem == r) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

bool starts_with_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

}  // namespace

std::string neutralise_file_name(std::string_view name) { return strip_bidi_controls(name); }

// The suffix takes 14 of the 255 bytes, so the longest name accepted is 241 bytes, counted after
// stripping and trimming.
LanResult<std::string> check_incoming_file_name(std::string_view name) {
  std::string neutral = neutralise_file_name(name);
  std::string_view t = trim_unicode_white_space(neutral);
  if (t.empty() || t == "." || t == "..") return refused(name);
  if (has_bad_character(t) || is_reserved_stem(t) || starts_with_drive(t)) return refused(name);
  // A name that looks like a partial file would be taken for one: a later
  // transfer of the shorter name could resume into it.
  if (t.ends_with(kPartialSuffix)) return refused(name);
  // The partial file carries a suffix: a name that cannot hold it would
  // fail every upload with a write error.
  if (t.size() + kPartialSuffix.size() > kMaxEntryBytes) return refused(name);
  // t is a view into neutral, which ends with this call, so the name is copied out.
  return std::string(t);
}

LanResult<fs::path> build_save_path(const fs::path& directory, std::string_view name) {
  ASSIGN_OR_RETURN(std::string checked, check_incoming_file_name(name));
  for (const fs::path& part : directory) {
    if (part == "..") return refused(name);
  }
  return directory / checked;
}

fs::path partial_path(const fs::path& save_path) {
  fs::path partial = save_path;
  partial += std::string(kPartialSuffix);
  return partial;
}

fs::path numbered_path(const fs::path& path, unsigned n) {
  std::string name = path.filename().string();
  // Searching from index 1 keeps a leading dot in the head: with n = 2, ".profile" becomes
  // ".profile (2)".
  std::size_t dot = name.find('.', 1);
  std::string head = dot == std::string::npos ? name : name.substr(0, dot);
  std::string tail = dot == std::string::npos ? std::string() : name.substr(dot);
  return path.parent_path() / (head + " (" + std::to_string(n) + ")" + tail);
}

}  // namespace qm::lan
