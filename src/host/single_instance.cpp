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

Status SingleInstanceComponent::start(App& app) {
  ASSIGN_OR_RETURN(server_, platform::claim_instance(dir_, name_));
  if (!server_) {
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
    Result<Json> parsed = parse_json_strict(message);
    if (!parsed || !parsed->is_object() || !(*parsed)["args"].is_array() || !(*parsed)["cwd"].is_string()) {
      spdlog::warn("ignored a malformed message from a second start");
      return;
    }
    std::vector<std::string> args;
    for (const Json& a : (*parsed)["args"]) {
      if (!a.is_string()) return;
      args.push_back(a.get<std::string>());
    }
    std::string cwd = (*parsed)["cwd"].get<std::string>();
    app.loop().post([&app, this, args = std::move(args), cwd = std::move(cwd)] {
      if (callback_) callback_(app, args, cwd);
    });
  });
  return {};
}

void SingleInstanceComponent::on_run_event(App&, RunEvent event) {
  if (event == RunEvent::kExit && server_) server_->stop();
}

}  // namespace qm::host
