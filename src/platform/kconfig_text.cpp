/*
 * Keeps a KConfig file as its raw lines, so lines that are not edited come out byte for byte as
 * they were read. Parsing only splits the text; groups, keys and flags are worked out from the
 * lines again on each query. Lookups and replacements go by the last matching entry of a group,
 * while a lock counts wherever it stands. The edits do not look at locks, so a caller must ask the
 * immutable queries before it changes anything.
 */
#include "platform/kconfig_text.h"

#include <cerrno>

#include "base/messages.h"
#include "base/strings.h"

namespace qm::platform {

namespace {

// Alone on a line this locks the whole file. header() has to rule it out, or it would open a group
// named "$i".
constexpr std::string_view kFileFlagLine = "[$i]";

std::string kconfig_unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    char next = raw[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: out += next; break;  // "\\", "\;", "\," and the like
    }
  }
  return out;
}

std::string kconfig_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // Only outer spaces need escaping: " a b " becomes "\sa b\s". Line feeds are escaped anywhere,
    // as a raw one would split the entry into two lines.
    bool edge = i == 0 || i + 1 == value.size();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == ' ' && edge) {
      out += "\\s";  // KConfig trims a value's outer white space
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// A final line feed is remembered in a flag and not as an extra empty line: "a\nb\n" gives two
// lines, and "\n" gives one empty line. A carriage return stays part of its line, so such files
// keep their line ends.
Result<KConfigText> KConfigText::parse(std::string_view text) {
  if (text.size() > kMaxBytes) return fail(keys::kFileTooLarge, "KConfig file larger than 1 MiB");
  if (text.find('\0') != std::string_view::npos) return fail(keys::kSystemProxySettingsInvalid, "NUL byte in a KConfig file");
  KConfigText out;
  if (text.empty()) return out;
  out.final_line_feed_ = text.back() == '\n';
  if (out.final_line_feed_) text.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    out.lines_.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string KConfigText::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    // The last line gets a line feed only if the flag is set, which undoes the split in parse
    // exactly.
    if (i + 1 < lines_.size() || final_line_feed_) out += '\n';
  }
  return out;
}

// "[Proxy Settings][$i]" gives the group "Proxy Settings" with the lock set, and "[A][B]" gives A
// and B joined by the separator. The first part is the name even if it starts with "$". A bracket
// that is never closed ends the scan with what was gathered so far.
std::optional<KConfigText::Header> KConfigText::header(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("[") || line == kFileFlagLine) return std::nullopt;
  Header h;
  std::string_view rest = line;
  bool first = true;
  while (rest.starts_with("[")) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) break;
    std::string_view part = rest.substr(1, close - 1);
    if (!first && part.starts_with("$")) {
      h.immutable = h.immutable || part.find('i') != std::string_view::npos;
    } else {
      if (!first) h.group += '\x1d';  // a nested group is another group
      h.group += part;
    }
    first = false;
    rest = rest.substr(close + 1);
  }
  return h;
}

// "NoProxyFor[de][$i]=a" gives the key NoProxyFor, marked as translated, with the flags "i". The
// name is cut at the first "=" before brackets are looked for, so an address such as [::1] in the
// value is not taken for a flag.
std::optional<KConfigText::EntryKey> KConfigText::entry_key(std::string_view line) {
  std::string_view trimmed = trim(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '[') return std::nullopt;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(line.substr(0, eq));
  EntryKey key;
  std::size_t open = name.find('[');
  key.key = std::string(trim(name.substr(0, open)));
  while (open != std::string_view::npos) {
    std::size_t close = name.find(']', open);
    if (close == std::string_view::npos) break;
    std::string_view part = name.substr(open + 1, close - open - 1);
    if (part.starts_with("$")) {
      key.flags += part.substr(1);
    } else {
      key.translated = true;
    }
    open = name.find('[', close);
  }
  if (key.key.empty()) return std::nullopt;
  return key;
}

// The result runs parallel to lines_, with a header counted in the group it opens and lines above
// the first header under an empty name. It goes stale once a line is inserted or removed.
std::vector<std::string> KConfigText::groups_of_lines() const {
  std::vector<std::string> out;
  out.reserve(lines_.size());
  std::string current;
  for (const std::string& line : lines_) {
    if (auto h = header(line)) current = h->group;
    out.push_back(current);
  }
  return out;
}

bool KConfigText::file_immutable() const {
  for (const std::string& line : lines_) {
    if (trim(line) == kFileFlagLine) return true;
    // The file flag counts only above the first group header, so the search ends there.
    if (header(line)) return false;
  }
  return false;
}

bool KConfigText::has_group(std::string_view group) const {
  for (const std::string& line : lines_) {
    if (auto h = header(line); h && h->group == group) return true;
  }
  return false;
}

bool KConfigText::group_immutable(std::string_view group) const {
  for (const std::string& line : lines_) {
    // A group may appear several times, and one locked header locks all of it.
    if (auto h = header(line); h && h->group == group && h->immutable) return true;
  }
  return false;
}

bool KConfigText::entry_immutable(std::string_view group, std::string_view key) const {
  std::vector<std::string> groups = groups_of_lines();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (groups[i] != group || header(lines_[i])) continue;
    auto k = entry_key(lines_[i]);
    // Any matching line with the flag is enough, even if a later duplicate without it supplies the
    // value. Translated variants do not count.
    if (k && !k->translated && k->key == key && k->flags.find('i') != std::string::npos) return true;
  }
  return false;
}

std::optional<std::size_t> KConfigText::last_entry(std::string_view group, std::string_view key) const {
  std::vector<std::string> groups = groups_of_lines();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (groups[i] != group || header(lines_[i])) continue;
    auto k = entry_key(lines_[i]);
    // No early exit, as a later duplicate overrides an earlier one.
    if (k && !k->translated && k->key == key) found = i;
  }
  return found;
}

std::optional<std::string> KConfigText::entry_line(std::string_view group, std::string_view key) const {
  auto at = last_entry(group, key);
  if (!at) return std::nullopt;
  return lines_[*at];
}

std::optional<std::string> KConfigText::value(std::string_view group, std::string_view key) const {
  auto line = entry_line(group, key);
  if (!line) return std::nullopt;
  // The "=" is sure to be there, since entry_key accepts no line without it. Trimming has to come
  // before unescaping, or an outer space written as "\s" would be lost.
  return kconfig_unescape(trim(std::string_view(*line).substr(line->find('=') + 1)));
}

// If the group exists, the final line feed flag is left alone: adding b=2 to "[G]\na=1" gives
// "[G]\na=1\nb=2", still without a line feed at the end.
void KConfigText::add_line(std::string_view group, std::string line) {
  std::vector<std::string> groups = groups_of_lines();
  // After the last line of the group's last section that is not blank, so
  // the blank line before the next group stays where it is.
  std::optional<std::size_t> after;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (groups[i] != group) continue;
    if (auto h = header(lines_[i]); h) {
      after = i;
    } else if (!trim(lines_[i]).empty()) {
      after = i;
    }
  }
  if (after) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*after) + 1, std::move(line));
    return;
  }
  // A new group at the end, after a blank line as KConfig writes them.
  final_line_feed_ = true;
  if (!ends_with_blank_line()) lines_.emplace_back();
  lines_.push_back("[" + std::string(group) + "]");
  lines_.push_back(std::move(line));
}

// An empty file counts as ending in a blank line, so a first group starts at the top.
bool KConfigText::ends_with_blank_line() const { return lines_.empty() || trim(lines_.back()).empty(); }

// Replaces the whole line, flags included, and leaves earlier duplicates alone because they have
// no effect. `line` must be a complete entry without a line feed; this is not checked here.
void KConfigText::set_line(std::string_view group, std::string_view key, std::string_view line) {
  if (auto at = last_entry(group, key)) {
    lines_[*at] = std::string(line);
    return;
  }
  add_line(group, std::string(line));
}

void KConfigText::set_value(std::string_view group, std::string_view key, std::string_view value) {
  set_line(group, key, std::string(key) + "=" + kconfig_escape(value));
}

// Drops every duplicate, not just the last, or an earlier one would come into effect. Translated
// variants stay.
void KConfigText::remove_entry(std::string_view group, std::string_view key) {
  std::vector<std::string> groups = groups_of_lines();
  std::vector<std::string> kept;
  kept.reserve(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    auto k = groups[i] == group && !header(lines_[i]) ? entry_key(lines_[i]) : std::nullopt;
    if (k && !k->translated && k->key == key) continue;
    kept.push_back(std::move(lines_[i]));
  }
  lines_ = std::move(kept);
}

// Any line left in the group that is not blank, even a comment, keeps all of it. Pass blank_before
// to drop as well the blank line that add_line put ahead of a new group: "x=1", "", "[G]" then
// shrinks to "x=1".
bool KConfigText::remove_group_if_empty(std::string_view group, bool blank_before) {
  std::vector<std::string> groups = groups_of_lines();
  std::optional<std::size_t> last_header;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (groups[i] != group) continue;
    if (header(lines_[i])) {
      last_header = i;
    } else if (!trim(lines_[i]).empty()) {
      return false;
    }
  }
  if (!last_header) return false;
  // Only a blank line of another group needs this treatment, since those inside the group go with
  // it. The decision is made before the loop below moves the lines out.
  bool drop_blank = blank_before && *last_header > 0 && trim(lines_[*last_header - 1]).empty() &&
                    groups[*last_header - 1] != group;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (groups[i] == group) continue;
    if (drop_blank && i + 1 == *last_header) continue;
    kept.push_back(std::move(lines_[i]));
  }
  lines_ = std::move(kept);
  return true;
}

}  // namespace qm::platform
