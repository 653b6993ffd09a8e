// Desktop entries: which ".desktop" file starts a given program, and its
// Icon value. Follows the Desktop Entry Specification closely enough for
// that one question: the [Desktop Entry] group, unlocalised keys, string
// escapes, Exec quoting, desktop file ids and their precedence.

#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "platform/app_icon_linux.h"

namespace qm::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxAppEntryBytes = 64 * 1024;
constexpr std::size_t kMaxEntries = 20'000;
constexpr int kMaxEntryDepth = 4;

// Undoes the string escapes of a desktop entry value.
std::string unescape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    char e = value[++i];
    switch (e) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default:
        // Exec's own quoting escapes (\" \$ \`) are for the next step.
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

// The keys of the [Desktop Entry] group, unlocalised ones only.
std::map<std::string, std::string> entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_entry = false;
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    if (key.find('[') != std::string::npos) continue;
    keys.emplace(std::move(key), unescape_value(trim(line.substr(eq + 1))));
  }
  return keys;
}

// Words of an Exec value, with its quoting undone.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        word.push_back(exec[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"') {
      quoted = true;
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? std::string() : resolved.string();
}

// The canonical file a program word names: absolute as it is, a bare name
// through PATH. Empty when it names nothing.
std::string resolve_program(const std::string& program, const IconSearch& search) {
  if (program.empty()) return {};
  if (program.front() == '/') return canonical_or_empty(program);
  if (program.find('/') != std::string::npos) return {};
  for (const fs::path& dir : search.path_dirs) {
    std::string found = canonical_or_empty(dir / program);
    if (!found.empty()) return found;
  }
  return {};
}

// Calls `visit` with (desktop file id, path) for every entry file, in
// precedence order; an id seen before is skipped.
template <class Visit>
bool walk_entries(const IconSearch& search, Visit&& visit) {
  std::set<std::string> seen;
  std::size_t count = 0;
  for (const fs::path& data : search.data_dirs) {
    fs::path root = data / "applications";
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() >= kMaxEntryDepth) it.disable_recursion_pending();
      if (++count > kMaxEntries) return false;
      const fs::path& path = it->path();
      if (path.extension() != ".desktop") continue;
      std::string id = path.lexically_relative(root).string();
      for (char& c : id) c = c == '/' ? '-' : c;
      if (!seen.insert(id).second) continue;
      if (visit(path)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> exec_program(std::string_view exec) {
  std::vector<std::string> words = exec_words(exec);
  std::size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  }
  if (i >= words.size() || words[i].empty()) return std::nullopt;
  return words[i];
}

std::optional<std::string> desktop_icon_name(const fs::path& executable, const IconSearch& search) {
  std::string target = canonical_or_empty(executable);
  if (target.empty()) return std::nullopt;
  std::map<std::string, std::string> resolved;  // program word -> canonical file
  auto names_target = [&](const std::string& program) {
    auto [it, fresh] = resolved.try_emplace(program);
    if (fresh) it->second = resolve_program(program, search);
    return !it->second.empty() && it->second == target;
  };
  std::optional<std::string> icon;
  walk_entries(search, [&](const fs::path& path) {
    std::optional<std::string> text = read_small_file(path, kMaxAppEntryBytes);
    if (!text) return false;
    std::map<std::string, std::string> keys = entry_keys(*text);
    auto value = [&keys](const char* key) {
      auto it = keys.find(key);
      return it == keys.end() ? std::string() : it->second;
    };
    if (value("Type") != "Application" || value("Hidden") == "true" || value("Icon").empty()) return false;
    std::optional<std::string> exec = exec_program(value("Exec"));
    std::optional<std::string> try_exec = exec_program(value("TryExec"));
    if ((exec && names_target(*exec)) || (try_exec && names_target(*try_exec))) {
      icon = value("Icon");
      return true;
    }
    return false;
  });
  return icon;
}

}  // namespace qm::platform
