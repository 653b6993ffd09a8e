#include "probing/probing_commands.h"

#include "base/message_keys.h"
#include "connection/connection_lifetime.h"
#include "connection/node_answer.h"
#include "host/app.h"
#include "host/args.h"
#include "host/runtime.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "platform/fd_limit.h"
#include "probing/delay_probe.h"
#include "probing/exit_info.h"
#include "probing/network_check.h"
#include "probing/node_reachability.h"
#include "probing/speed_test.h"

namespace qm::probing {

namespace {

namespace asio = boost::asio;

// The runtime's speed pool has room for every speed test allowed at once.
static_assert(host::PoolSizes{}.speed >= kMaxSpeedTests);

template <class T>
Result<Json> as_json(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  return result->to_json();
}

// Runs `body` on the runtime's speed pool and resumes on the caller's
// executor.
template <class Body>
asio::awaitable<Result<Json>> on_speed_pool(host::Runtime* runtime, Body body) {
  co_return co_await host::run_on_pool(runtime->speed(), std::move(body));
}

struct NodeArgs {
  std::shared_ptr<ProbeRegistry> probes;
  std::shared_ptr<ProbeWorkers> workers;
  std::shared_ptr<Endpoints> endpoints;
  std::string session;
  std::string tag;
};

Result<NodeArgs> node_args(const host::Invoke& call) {
  NodeArgs args;
  ASSIGN_OR_RETURN(args.session, host::arg<std::string>(call, "session"));
  ASSIGN_OR_RETURN(args.tag, host::arg<std::string>(call, "tag"));
  ASSIGN_OR_RETURN(args.probes, host::state<ProbeRegistry>(call, "state"));
  ASSIGN_OR_RETURN(args.workers, host::state<ProbeWorkers>(call, "state"));
  ASSIGN_OR_RETURN(args.endpoints, host::state<Endpoints>(call, "endpoints"));
  return args;
}

Result<Json> begin_probe(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string config, host::arg<std::string>(call, "config"));
  ASSIGN_OR_RETURN(std::vector<std::string> tags, host::arg<std::vector<std::string>>(call, "tags"));
  ASSIGN_OR_RETURN(std::shared_ptr<ProbeRegistry> probes, host::state<ProbeRegistry>(call, "state"));
  ASSIGN_OR_RETURN(std::string id, probes->begin(config, tags));
  return Json(id);
}

Result<Json> end_probe(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string session, host::arg<std::string>(call, "session"));
  ASSIGN_OR_RETURN(std::shared_ptr<ProbeRegistry> probes, host::state<ProbeRegistry>(call, "state"));
  probes->end(session);
  return Json(nullptr);
}

asio::awaitable<Result<Json>> answer(Result<Json> result) { co_return result; }

// The commands below read their arguments outside any coroutine frame: g++ 12
// copies a coroutine local that is initialised from a returned value
// bytewise into the frame, so a short string inside it kept pointing at its
// old buffer and was later freed as if it were on the heap.
// The probe itself runs on the io thread; only the first parse of the
// trusted certificates, which reads files, goes to the blocking pool.
asio::awaitable<Result<Json>> delay_of(host::Runtime* runtime, std::shared_ptr<const NodeArgs> args) {
  auto trust = [ca_file = args->endpoints->ca_file] {
    http::load_trust(ca_file);
    return true;
  };
  co_await runtime->run_blocking(trust);
  Result<ProbeDelay> delay = co_await probe_node_delay(*args->probes, *args->endpoints, args->session, args->tag);
  co_return as_json(std::move(delay));
}

asio::awaitable<Result<Json>> probe_delay(host::Invoke& call) {
  Result<NodeArgs> args = node_args(call);
  if (!args) return answer(fail(std::move(args).error()));
  return delay_of(call.runtime, std::make_shared<const NodeArgs>(std::move(*args)));
}

// Progress events go to every window that listens; `app` is null in tests
// that drive the table without an application.
ProgressSink emitter(host::App* app, std::string_view event) {
  if (!app) return {};
  return [app, event = std::string(event)](const Json& progress) { app->emit(event, progress); };
}

using SpeedTest = Result<SpeedResult> (*)(ProbeRegistry&, const Endpoints&, std::string_view, std::string_view,
                                         const ProgressSink&);

asio::awaitable<Result<Json>> speed_command(host::Invoke& call, SpeedTest test, std::string_view event) {
  Result<NodeArgs> args = node_args(call);
  if (!args) return answer(fail(std::move(args).error()));
  ProgressSink progress = emitter(call.app, event);
  return on_speed_pool(call.runtime, [args = std::move(*args), progress, test] {
    return as_json(test(*args.probes, *args.endpoints, args.session, args.tag, progress));
  });
}

asio::awaitable<Result<Json>> probe_speed(host::Invoke& call) {
  return speed_command(call, speed_test_download, kDownloadEvent);
}

asio::awaitable<Result<Json>> probe_speed_up(host::Invoke& call) {
  return speed_command(call, speed_test_upload, kUploadEvent);
}

Result<Json> probe_node_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::string host, host::arg<std::string>(call, "host"));
  ASSIGN_OR_RETURN(std::uint16_t port, host::arg<std::uint16_t>(call, "port"));
  ASSIGN_OR_RETURN(std::uint32_t millis, probe_node(host, port));
  return Json(millis);
}

Result<Json> network_check_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(std::shared_ptr<ProbeWorkers> workers, host::state<ProbeWorkers>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<Endpoints> endpoints, host::state<Endpoints>(call, "endpoints"));
  return network_check(*connection, *endpoints, workers->lookups(), call.runtime->network(), workers->exiting());
}

Result<Json> get_exit_info_command(host::Invoke& call) {
  ASSIGN_OR_RETURN(std::optional<bool> via_proxy, host::optional_arg<bool>(call, "viaProxy"));
  ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> connection, host::state<PublishedConnection>(call, "connection"));
  ASSIGN_OR_RETURN(std::shared_ptr<ProbeWorkers> workers, host::state<ProbeWorkers>(call, "state"));
  ASSIGN_OR_RETURN(std::shared_ptr<Endpoints> endpoints, host::state<Endpoints>(call, "endpoints"));
  std::optional<ControllerAccess> through = connection->read()->live_controller();
  Result<ExitIpReport> report = get_exit_info(*connection, *endpoints, via_proxy, workers->exiting());
  // A check through the node that got no answer at all says the node
  // carries nothing; any answer (even a refusal of the check's service)
  // came through it.
  bool unanswered = !report && report.error().key == keys::kExitIpQueryFailed;
  bool answered = report && report->via_proxy;
  if (through && (answered || unanswered) && call.state) {
    if (std::shared_ptr<ConnectionRecordLock> record = managed_connection(*call.state)) {
      report_node_answer(*record, call.app ? &call.app->events() : nullptr, *through, answered);
    }
  }
  return as_json(std::move(report));
}

}  // namespace

ProbeWorkers::~ProbeWorkers() { shutdown(); }

void ProbeWorkers::shutdown() { exiting_.request_stop(); }

void register_probing_commands(host::CommandTable& table) {
  table.add_blocking("begin_probe", host::kMainOnly, begin_probe);
  table.add_blocking("end_probe", host::kMainOnly, end_probe);
  table.add_async("probe_delay", host::kMainOnly, probe_delay);
  table.add_async("probe_speed", host::kMainOnly, probe_speed);
  table.add_async("probe_speed_up", host::kMainOnly, probe_speed_up);
  // Network waits (remote peers, host look-ups): off the blocking pool.
  table.add_network("probe_node", host::kMainOnly, probe_node_command);
  table.add_network("network_check", host::kMainOnly, network_check_command);
  table.add_network("get_exit_info", host::kMainOnly, get_exit_info_command);
}

void manage_probing(host::AppBuilder& builder) {
  platform::raise_open_file_limit();
  builder.manage(std::make_shared<ProbeRegistry>()).manage(std::make_shared<ProbeWorkers>());
}

void shutdown_probing(ProbeRegistry* probes, ProbeWorkers* workers) {
  if (probes) probes->shutdown();
  if (workers) workers->shutdown();
}

}  // namespace qm::probing
