/*
 * Finds the core's executable beside the running program, starts it as a child process with its
 * output attached to a log buffer, and waits for its port to accept a connection. The wait polls:
 * a round looks at the interrupt, then at the process, then at the port, so a cancel or an early
 * exit ends it before the deadline. Process checks answer with an optional text, where none means
 * still running and a text says how the core ended. Apart from that, HTTP status codes are turned
 * into display text.
 */
#include "core_process.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core_output.h"
#include "messages.h"

namespace qm {

namespace {

constexpr std::string_view kConnectCancelled = "native.connectCancelled";

// The error_code overload makes a failed lookup, such as a missing file, answer false instead of
// throwing. Execute permission is not looked at.
bool is_sidecar_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

// In the port wait an ended core is a failure, so the exit text that core_wait_check returns as a
// plain value becomes an error here.
Status check_round(std::optional<CoreProcess>& core, const std::atomic<bool>& interrupt) {
  if (interrupt.load()) return fail(std::string(kConnectCancelled));
  ASSIGN_OR_RETURN(std::optional<std::string> ended, core_wait_check(core, interrupt));
  if (ended) return fail(message_with_values("native.coreStartFailed", {{"status", Json(*ended)}}));
  return {};
}

}  // namespace

Result<std::filesystem::path> locate_sidecar_in(const std::filesystem::path& dir, std::string_view name) {
  // The plain name is tried first, so it wins when both it and the suffixed name exist in the
  // folder.
  for (std::string candidate : {std::string(name), std::string(name) + std::string(kSidecarTargetSuffix)}) {
    std::filesystem::path path = dir / candidate;
    if (is_sidecar_file(path)) return path;
  }
  return fail(message_with_values("native.sidecarMissing", {{"name", Json(std::string(name))}}));
}

Result<std::filesystem::path> locate_sidecar(std::string_view name) {
  ASSIGN_OR_RETURN(std::filesystem::path exe, platform::own_executable());
  // A root folder is its own parent; the second test catches that case, which has_parent_path()
  // alone lets through.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("native.appDirNotFound");
  return locate_sidecar_in(exe.parent_path(), name);
}

std::string exit_code_text(std::uint32_t code) {
  // Codes with the top bit set are shown in hex, the usual form of Windows status codes:
  // 0xC0000005 gives "exit code: 0xc0000005", while 1 gives "exit code: 1".
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.signalled) return fmt::format("signal: {}", status.signal);
  // The cast keeps the bits of a negative code, so -1 becomes 0xffffffff and is printed in hex.
  return exit_code_text(static_cast<std::uint32_t>(status.code));
}

Result<CoreProcess> spawn_local_core(const CoreLaunch& launch, std::shared_ptr<LogBuffer> logs) {
  platform::PipedLaunch piped;
  piped.program = launch.executable;
  // By convention the first argument repeats the program's own path; the core's real arguments
  // start at "run".
  piped.argv = {launch.executable.string(), "run", "-c", launch.profile.string()};
  piped.environment = launch.environment;
  ASSIGN_OR_RETURN(std::unique_ptr<platform::ChildProcess> child, platform::ChildProcess::spawn(piped));
  attach_core_output(*child, logs);
  return CoreProcess(std::move(child));
}

// There are three outcomes: an error when the state could not be read, an empty optional while the
// core runs, and a text once it has ended. A CoreProcess with neither a hosted core nor a local
// child counts as ended, with kProcessMissing as its text.
Result<std::optional<std::string>> poll_core_exit(CoreProcess& core) {
  if (HostedCore* hosted = core.hosted()) return hosted->poll_exit();
  platform::ChildProcess* child = core.local_child();
  if (!child) return std::optional<std::string>(std::string(kProcessMissing));
  ASSIGN_OR_RETURN(std::optional<platform::ExitStatus> status, child->try_wait());
  if (!status) return std::optional<std::string>();
  return std::optional<std::string>(exit_status_text(*status));
}

Result<std::optional<std::string>> core_wait_check(std::optional<CoreProcess>& core,
                                                   const std::atomic<bool>& interrupt) {
  // The interrupt is looked at before the process, so when the core has also ended the caller
  // hears of the cancel and not of the exit.
  if (interrupt.load()) return fail(std::string(kConnectCancelled));
  if (!core) return std::optional<std::string>(std::string(kProcessMissing));
  return poll_core_exit(*core);
}

Status wait_core_port(const platform::SocketAddress& address, std::chrono::nanoseconds limit,
                      std::optional<CoreProcess>& core, const std::atomic<bool>& interrupt) {
  // The deadline is compared only after a probe, so even a limit of zero gets one try. The wait
  // can therefore run past the limit by a probe and a pause.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    RETURN_IF_ERROR(check_round(core, interrupt));
    ASSIGN_OR_RETURN(bool accepted, platform::tcp_accepts(address, kCorePortProbeStep));
    if (accepted) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      // Whole seconds only: a limit of 1500 ms is reported as 1.
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return fail(message_with_values("native.coreListenTimeout",
                                      {{"port", Json(address.port)}, {"seconds", Json(seconds)}}));
    }
    std::this_thread::sleep_for(kCorePortProbeStep);
  }
}

// The phrases are string literals, so the returned view stays valid for the whole run. An unlisted
// code gives an empty view, which detail_from_int replaces with a placeholder.
std::string_view http_reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

Json detail_from_int(int http_status) {
  std::string_view phrase = http_reason_phrase(http_status);
  // 404 becomes "404 Not Found" and 599 becomes "599 <unknown status code>".
  return Json(fmt::format("{} {}", http_status, phrase.empty() ? "<unknown status code>" : phrase));
}

}  // namespace qm
