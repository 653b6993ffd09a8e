/*
 * Decides at start whether this process owns the instance or is a later start. An owner keeps a
 * server and listens; a later start sends its arguments and working directory as JSON, then asks
 * the application to finish early. What the owner receives is parsed by read_second_start and
 * posted to the event loop, where the callback runs.
 */
#include "host/single_instance.h"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "base/json.h"

namespace qm::host {

SingleInstanceComponent::SingleInstanceComponent(std::filesystem::path dir, std::string name,
                                                 std::vector<std::string> args, SecondInstanceCallback callback,
                                                 HandedOverCallback handed_over)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      args_(std::move(args)),
      callback_(std::move(callback)),
      handed_over_(std::move(handed_over)) {}

SingleInstanceComponent::~SingleInstanceComponent() {
  if (server_) server_->stop();
}

std::optional<SecondStart> read_second_start(std::string_view message) {
  Result<Json> parsed = parse_json_strict(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto args = parsed->find("args");
  auto cwd = parsed->find("cwd");
  if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string()) return std::nullopt;
  SecondStart start;
  for (const Json& a : *args) {
    // One entry that is not a string refuses the whole message: ["a", 1] yields nothing, not a
    // shortened list.
    if (!a.is_string()) return std::nullopt;
    start.args.push_back(a.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
  return start;
}

Status SingleInstanceComponent::start(App& app) {
  // An error leaves start() here; a null server without an error means another process holds the
  // instance.
  ASSIGN_OR_RETURN(server_, platform::claim_instance(dir_, name_));
  if (!server_) {
    // With an error code, a working directory that was deleted gives an empty "cwd" instead of an
    // exception.
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::string message = dump_json(Json{{"args", args_}, {"cwd", cwd}});
    Status sent = platform::send_to_instance(dir_, name_, message, std::chrono::seconds(5));
    if (!sent) spdlog::error("could not reach the running instance: {}", sent.error().describe());
    if (sent && handed_over_) handed_over_();
    app.finish_early(sent ? 0 : 1);
    return {};
  }
  server_->start([&app, this](std::string message) {
    std::optional<SecondStart> start = read_second_start(message);
    if (!start) {
      spdlog::warn("ignored a malformed message from a second start");
      return;
    }
    app.loop().post([&app, this, args = std::move(start->args), cwd = std::move(start->cwd)] {
      if (callback_) callback_(app, args, cwd);
    });
  });
  return {};
}

void SingleInstanceComponent::on_run_event(App&, RunEvent event) {
  // server_ stays set, so the destructor calls stop() again; stop() must accept a second call.
  if (event == RunEvent::kExit && server_) server_->stop();
}

}  // namespace qm::host
