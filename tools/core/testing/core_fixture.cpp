/*
 * Builds a test configuration and starts the core on it. The constructor picks ports, lets the
 * caller change the document, writes it to the temporary directory and only then launches the
 * process, which reads that file.
 */
#include "testing/core_fixture.h"

namespace qm::core::testing {

Json standard_config(std::uint16_t proxy_port, std::uint16_t controller_port, std::uint16_t node_port) {
  return Json{
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"inbounds",
       Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", proxy_port}}})},
      {"outbounds",
       Json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", {"direct", "n1", "blocker"}}},
                    {{"type", "direct"}, {"tag", "direct"}},
                    {{"type", "vmess"}, {"tag", "n1"}, {"server", "127.0.0.1"}, {"server_port", node_port}},
                    {{"type", "block"}, {"tag", "blocker"}},
                    {{"type", "urltest"}, {"tag", "__velmora_auto__"}, {"outbounds", {"n1", "direct"}}}})},
      {"route", {{"final", "select"}, {"find_process", true}}},
      {"experimental",
       {{"clash_api",
         {{"external_controller", "127.0.0.1:" + std::to_string(controller_port)}, {"secret", kSecret}}}}}};
}

RunningCore::RunningCore(Adjust adjust, ChildProcess::Env env, bool wait, std::uint16_t node_port) {
  proxy_port = free_port();
  // Two calls may return the same port, and the proxy and the controller cannot both listen on it.
  controller_port = free_port();
  while (controller_port == proxy_port) controller_port = free_port();
  Json config = standard_config(proxy_port, controller_port, node_port);
  // The ports are already set when `adjust` sees the object, but config_path, process and ready
  // are not.
  if (adjust) adjust(config, *this);
  config_path = dir.write("config.json", dump_json(config));
  process = std::make_unique<ChildProcess>(core_binary(), std::vector<std::string>{"run", "-c", config_path},
                                           std::move(env), dir.path());
  // A timeout does not throw: `ready` stays false, as it does when `wait` is false, so the test
  // has to check it.
  if (wait) ready = wait_for_port(proxy_port, 10s, process.get());
}

}  // namespace qm::core::testing
