#pragma once

// The single-instance component: the first start owns the instance; a later
// start hands its arguments and working directory to it and ends with 0.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "host/app.h"
#include "platform/single_instance.h"

namespace qm::host {

// What a second start hands over: its arguments and working directory.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

// Reads a second start's message {"args": [texts], "cwd": text}; nothing
// when it is anything else.
std::optional<SecondStart> read_second_start(std::string_view message);

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;
// Runs in a later start once the running instance took its message, before
// that start ends.
using HandedOverCallback = std::function<void()>;

class SingleInstanceComponent final : public Component {
 public:
  SingleInstanceComponent(std::filesystem::path dir, std::string name, std::vector<std::string> args,
                          SecondInstanceCallback callback, HandedOverCallback handed_over = {});
  ~SingleInstanceComponent() override;
  std::string_view name() const override { return "single-instance"; }
  Status start(App& app) override;
  void on_run_event(App& app, RunEvent event) override;

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::vector<std::string> args_;
  SecondInstanceCallback callback_;
  HandedOverCallback handed_over_;
  std::unique_ptr<platform::InstanceServer> server_;
};

}  // namespace qm::host
