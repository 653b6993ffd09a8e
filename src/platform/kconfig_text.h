#pragma once

// A KConfig INI file (KDE's kioslaverc and friends) as its lines, so that a
// change rewrites only the lines of the entries it touches and every other
// group, key, comment, blank line and line ending stays byte for byte.
//
// What is understood of the format:
//   [Group]  [Group][$i]       a group header; "[$i]" makes the group immutable
//   [$i]                       before the first header: the whole file immutable
//   Key=value  Key[$i]=value   an entry; "[$...]" are flags ("i": immutable)
//   Key[de]=value              a translation: never the entry itself
//   # comment, blank lines     kept as they are
// A group may come back further down the file; the last line of a key wins,
// as KConfig reads it. Values are decoded with KConfig's escapes (\s \t \n
// \r \\) and written with them.
//
// Thread rules: a plain value; no shared state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::platform {

class KConfigText {
 public:
  // Files the client reads are small; one past this was not written by a
  // desktop's settings.
  static constexpr std::size_t kMaxBytes = 1u << 20;

  // Fails for a NUL byte or more than kMaxBytes: not a KConfig text.
  static Result<KConfigText> parse(std::string_view text);
  std::string text() const;
  bool empty() const { return lines_.empty(); }

  bool file_immutable() const;
  bool has_group(std::string_view group) const;
  bool group_immutable(std::string_view group) const;
  // Any line of the key in the group carries the "i" flag.
  bool entry_immutable(std::string_view group, std::string_view key) const;

  // The effective line of the key, exactly as written (no line feed).
  std::optional<std::string> entry_line(std::string_view group, std::string_view key) const;
  // Its value, unescaped.
  std::optional<std::string> value(std::string_view group, std::string_view key) const;

  // Sets the effective line of the key to "key=<escaped value>" in place,
  // or adds it at the end of the group's last section, or adds the group
  // at the end of the file.
  void set_value(std::string_view group, std::string_view key, std::string_view value);
  // The same with a whole line as it was read (entry_line).
  void set_line(std::string_view group, std::string_view key, std::string_view line);
  // Removes every line of the key in the group (translations stay).
  void remove_entry(std::string_view group, std::string_view key);
  // Removes the group's headers when none of its sections holds anything
  // but blank lines (which go with them); answers whether it did. With
  // `blank_before`, the blank line in front of the last header goes too.
  bool remove_group_if_empty(std::string_view group, bool blank_before);

  bool ends_with_line_feed() const { return final_line_feed_; }
  void set_ends_with_line_feed(bool on) { final_line_feed_ = on; }
  // The last line is blank (or there is none).
  bool ends_with_blank_line() const;

  // The key of an entry line, with its flags; empty for anything else.
  struct EntryKey {
    std::string key;
    std::string flags;  // the letters of its "[$...]" groups
    bool translated = false;
  };
  static std::optional<EntryKey> entry_key(std::string_view line);

 private:
  struct Header {
    std::string group;
    bool immutable = false;
  };
  static std::optional<Header> header(std::string_view line);
  // For each line, the group it belongs to ("" before the first header).
  std::vector<std::string> groups_of_lines() const;
  std::optional<std::size_t> last_entry(std::string_view group, std::string_view key) const;
  void add_line(std::string_view group, std::string line);

  std::vector<std::string> lines_;
  bool final_line_feed_ = true;
};

}  // namespace qm::platform
