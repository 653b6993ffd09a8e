#include "behaviour.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file_read.h"
#include "platform/unique_fd.h"

#include "base/strings.h"

namespace qm::core {

namespace {

constexpr std::size_t kMaxBehaviourBytes = 4 * 1024 * 1024;

Result<std::string> read_small_file(const std::string& path) {
  auto text = platform::read_regular_file(path, kMaxBehaviourBytes, platform::FinalLink::kFollow);
  if (text) return std::move(*text);
  if (text.error().failure == platform::FileReadFailure::kTooLarge) return fail("behaviour.tooLarge", path);
  return fail("behaviour.unreadable", path + ": " + text.error().text);
}

// Counts starts per mode in a small JSON file, under an exclusive lock so
// that parallel starts get distinct numbers.
Result<unsigned> next_start_number(const std::string& counter_path, std::string_view mode) {
  platform::UniqueFd file(::open(counter_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid()) return fail("behaviour.counter", counter_path);
  int fd = file.get();
  ::flock(fd, LOCK_EX);
  std::string text(64 * 1024, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  Json counts = Json::object();
  if (!text.empty()) {
    auto parsed = parse_json_strict(text);
    if (parsed && parsed->is_object()) counts = *parsed;
  }
  std::string key(mode);
  unsigned number = counts.value(key, 0u) + 1;
  counts[key] = number;
  std::string out = dump_json(counts);
  bool ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  ::flock(fd, LOCK_UN);
  if (!ok) return fail("behaviour.counter", counter_path);
  return number;
}

template <class T>
Status take(const Json& object, const char* name, T& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const Json::exception&) {
    return fail("behaviour.invalid", std::string(name) + ": wrong type");
  }
  return {};
}

template <class T>
Status take(const Json& object, const char* name, std::optional<T>& out) {
  T value{};
  if (!object.contains(name) || object[name].is_null()) return {};
  RETURN_IF_ERROR(take(object, name, value));
  out = value;
  return {};
}

Result<std::vector<OutputBurst>> parse_output(const Json& object) {
  std::vector<OutputBurst> bursts;
  auto it = object.find("output");
  if (it == object.end()) return bursts;
  if (!it->is_array()) return fail("behaviour.invalid", "output: expected an array");
  for (const auto& item : *it) {
    if (!item.is_object()) return fail("behaviour.invalid", "output: expected objects");
    OutputBurst burst;
    std::string stream = "stdout";
    RETURN_IF_ERROR(take(item, "stream", stream));
    if (stream != "stdout" && stream != "stderr") return fail("behaviour.invalid", "output.stream");
    burst.fd = stream == "stdout" ? 1 : 2;
    RETURN_IF_ERROR(take(item, "count", burst.count));
    RETURN_IF_ERROR(take(item, "text", burst.text));
    RETURN_IF_ERROR(take(item, "lines_per_second", burst.lines_per_second));
    RETURN_IF_ERROR(take(item, "crlf", burst.crlf));
    RETURN_IF_ERROR(take(item, "no_final_newline", burst.no_final_newline));
    RETURN_IF_ERROR(take(item, "invalid_utf8", burst.invalid_utf8));
    bursts.push_back(std::move(burst));
  }
  return bursts;
}

Result<RunBehaviour> parse_run(const Json& object) {
  RunBehaviour out;
  RETURN_IF_ERROR(take(object, "start_delay_ms", out.start_delay_ms));
  RETURN_IF_ERROR(take(object, "never_listen", out.never_listen));
  RETURN_IF_ERROR(take(object, "exit_code", out.exit_code));
  RETURN_IF_ERROR(take(object, "exit_after_ms", out.exit_after_ms));
  RETURN_IF_ERROR(take(object, "close_proxy_after_ms", out.close_proxy_after_ms));
  RETURN_IF_ERROR(take(object, "ignore_sigterm", out.ignore_sigterm));
  ASSIGN_OR_RETURN(out.output, parse_output(object));
  if (auto it = object.find("controller"); it != object.end()) {
    if (!it->is_object()) return fail("behaviour.invalid", "controller: expected an object");
    for (const auto& [route, knob] : it->items()) {
      RouteKnob parsed;
      RETURN_IF_ERROR(take(knob, "delay_ms", parsed.delay_ms));
      RETURN_IF_ERROR(take(knob, "status", parsed.status));
      RETURN_IF_ERROR(take(knob, "body", parsed.body));
      RETURN_IF_ERROR(take(knob, "times", parsed.times));
      out.controller[route] = parsed;
    }
  }
  if (auto it = object.find("proxies"); it != object.end()) out.proxies = *it;
  if (auto it = object.find("outbounds"); it != object.end()) {
    if (!it->is_object()) return fail("behaviour.invalid", "outbounds: expected an object");
    for (const auto& [tag, knob] : it->items()) {
      OutboundKnobs parsed;
      RETURN_IF_ERROR(take(knob, "delay_ms", parsed.delay_ms));
      RETURN_IF_ERROR(take(knob, "refuse", parsed.refuse));
      RETURN_IF_ERROR(take(knob, "rate_bps", parsed.rate_bps));
      out.outbounds[tag] = parsed;
    }
  }
  if (auto it = object.find("hosts"); it != object.end()) {
    if (!it->is_object()) return fail("behaviour.invalid", "hosts: expected an object");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return fail("behaviour.invalid", "hosts." + name + ": expected \"ip:port\"");
      auto mapped = parse_host_port(value.get<std::string>());
      // The map may only point at this machine: the loopback rule holds for
      // mapped targets as for any other.
      if (!mapped || !loopback_address(mapped->host)) {
        return fail("behaviour.invalid", "hosts." + name + ": not a loopback \"ip:port\"");
      }
      out.hosts[lower_ascii(name)] = *mapped;
    }
  }
  return out;
}

Result<ShortBehaviour> parse_short(const Json& object) {
  ShortBehaviour out;
  RETURN_IF_ERROR(take(object, "sleep_ms", out.sleep_ms));
  RETURN_IF_ERROR(take(object, "stdout_text", out.stdout_text));
  RETURN_IF_ERROR(take(object, "stdout_bytes", out.stdout_bytes));
  RETURN_IF_ERROR(take(object, "exit_code", out.exit_code));
  RETURN_IF_ERROR(take(object, "close_stdout_then_sleep_ms", out.close_stdout_then_sleep_ms));
  RETURN_IF_ERROR(take(object, "grandchild_sleep_ms", out.grandchild_sleep_ms));
  ASSIGN_OR_RETURN(out.output, parse_output(object));
  return out;
}

}  // namespace

Result<Behaviour> load_behaviour(std::string_view mode) {
  Behaviour behaviour;
  const char* path = std::getenv(kBehaviourEnv);
  if (path == nullptr || *path == '\0') return behaviour;
  ASSIGN_OR_RETURN(auto text, read_small_file(path));
  auto document = parse_json_strict(text);
  if (!document || !document->is_object()) return fail("behaviour.invalid", std::string(path) + ": not a JSON object");
  std::string counter = std::string(path) + ".count";
  RETURN_IF_ERROR(take(*document, "counter_file", counter));
  ASSIGN_OR_RETURN(behaviour.start_number, next_start_number(counter, mode));
  behaviour.present = true;

  Json knobs = document->value(std::string(mode), Json::object());
  if (!knobs.is_object()) return fail("behaviour.invalid", std::string(mode) + ": expected an object");
  if (auto starts = knobs.find("starts"); starts != knobs.end()) {
    Json overlay = starts->value(std::to_string(behaviour.start_number), Json::object());
    knobs.erase("starts");
    if (!overlay.is_object()) return fail("behaviour.invalid", "starts: expected objects");
    for (const auto& [key, value] : overlay.items()) knobs[key] = value;
  }
  if (mode == "run") {
    ASSIGN_OR_RETURN(behaviour.run, parse_run(knobs));
  } else {
    ASSIGN_OR_RETURN(behaviour.short_mode, parse_short(knobs));
  }
  return behaviour;
}

HostPort map_host(const RunBehaviour& behaviour, const HostPort& target) {
  if (behaviour.hosts.empty()) return target;
  auto it = behaviour.hosts.find(lower_ascii(target.host));
  return it == behaviour.hosts.end() ? target : it->second;
}

const RouteKnob* find_route_knob(const RunBehaviour& behaviour, std::string_view method, std::string_view path) {
  std::string with_method = std::string(method) + " " + std::string(path);
  if (auto it = behaviour.controller.find(with_method); it != behaviour.controller.end()) return &it->second;
  if (auto it = behaviour.controller.find(std::string(path)); it != behaviour.controller.end()) return &it->second;
  const RouteKnob* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [key, knob] : behaviour.controller) {
    if (key.empty() || key.back() != '*') continue;
    std::string_view prefix(key.data(), key.size() - 1);
    bool hit = with_method.starts_with(prefix) || path.starts_with(prefix);
    if (hit && prefix.size() >= best_length) {
      best = &knob;
      best_length = prefix.size();
    }
  }
  return best;
}

void record_event(const Json& event) {
  const char* path = std::getenv(kRecordEnv);
  if (path == nullptr || *path == '\0') return;
  std::string line = dump_json(event) + "\n";
  platform::UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  // One write per line: O_APPEND keeps lines of parallel writers apart.
  ssize_t written = ::write(fd.get(), line.data(), line.size());
  (void)written;
}

}  // namespace qm::core
