#include "lan_service/lan_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/await_answer.h"
#include "base/message_keys.h"
#include "base/run_on.h"
#include "base/utf8.h"
#include "lan_base/coroutine_group.h"
#include "lan_base/text_messages.h"
#include "lan_discovery/discovery.h"
#include "lan_discovery/scan.h"
#include "lan_http/http_server.h"
#include "lan_http/peer_client.h"
#include "lan_service/uuid.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace qm::lan {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxAliasChars = 64;
constexpr std::int64_t kConversationLimit = 500;
// A page of a conversation holds at most this much text: a device that
// sent many long texts never makes one read carry them all.
constexpr std::uint64_t kConversationTextBudget = 1024 * 1024;

SteadyTime now() { return std::chrono::steady_clock::now(); }

bool flag_value(const std::string& text) { return text != "0"; }

// `inner` equals `outer` or lies below it; both canonical.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The folder of the store and the identity: ours alone, so nothing but this
// process writes beside the store (a planted "-journal" would be rolled
// into it at the next open).
LanStatus make_data_dir_private(const fs::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) {
    return lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
  }
  return {};
}

// The default receive folder under the home when it does not exist yet:
// made for us alone. One that exists must be a real folder of ours.
LanStatus prepare_default_receive_dir(const fs::path& dir) {
  if (!dir.is_absolute()) return lan_fail(LanErrorKind::kConfig, "Receive directory must be absolute");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return lan_fail(LanErrorKind::kConfig, "Receive directory is not a folder of ours");
  }
  return {};
}

}  // namespace

// The io_context the service runs on, and the group the long commands
// (scans) run in so a stop can end them.
//
// In the client the io_context is the runtime's: one I/O context for all
// network work. A peer's upload costs the io thread only its socket reads
// and writes, since every file and store wait goes to the blocking executor
// (awaited, one write in flight per upload). The service's stop cancels and
// waits for each of its own coroutines (server, discovery, transfers,
// commands), never for the shared context. The stand-in peer
// (tools/lan-peer) and the service's own tests run it on an io_context and
// a pool that it owns.
struct LanService::Runtime {
  Runtime(asio::io_context* shared, unsigned threads, asio::any_io_executor handed, unsigned blocking_threads)
      : own_io(shared ? nullptr : std::make_unique<asio::io_context>()), io(shared ? *shared : *own_io),
        commands(std::make_unique<CoroutineGroup>(io)) {
    if (handed) {
      blocking = std::move(handed);
    } else {
      own_blocking.emplace(std::max(blocking_threads, 1u));
      blocking = own_blocking->get_executor();
    }
    if (own_io) {
      work.emplace(asio::make_work_guard(io));
      for (unsigned i = 0; i < std::max(threads, 1u); ++i) pool.emplace_back([this] { io.run(); });
    }
  }
  ~Runtime() {
    cancel_commands();
    {
      std::lock_guard lock(commands_mutex);
      commands->stop();
    }
    if (own_io) {
      work.reset();
      io.stop();
      pool.clear();  // joins
    }
    // Nothing of ours waits on it any more; what it still runs finishes
    // before the io_context it might post back to goes.
    if (own_blocking) own_blocking->join();
  }

  // Ends running commands and makes room for later ones.
  void cancel_commands() {
    std::unique_ptr<CoroutineGroup> old;
    {
      std::lock_guard lock(commands_mutex);
      old = std::exchange(commands, std::make_unique<CoroutineGroup>(io));
    }
    old->stop();
  }

  bool spawn_command(std::function<asio::awaitable<void>()> make) {
    std::lock_guard lock(commands_mutex);
    return commands->spawn(std::move(make));
  }

  std::unique_ptr<asio::io_context> own_io;  // without a handed-in one
  asio::io_context& io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // own io_context only
  std::mutex commands_mutex;
  std::unique_ptr<CoroutineGroup> commands;
  std::vector<std::jthread> pool;
  std::optional<asio::thread_pool> own_blocking;  // without a handed-in pool
  asio::any_io_executor blocking;
};

// Where the device channel's reports land: the table, in arrival order, on
// the blocking executor (a report reads the store), until the service
// goes. One drain at a time keeps the order without a strand, which could
// not outlive the owner's pool; a drain still queued when the service goes
// finds the sink closed.
struct LanService::ReportSink : std::enable_shared_from_this<ReportSink> {
  explicit ReportSink(asio::any_io_executor executor) : blocking(std::move(executor)) {}

  void add(DeviceReport report) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(report));
      if (draining) return;
      draining = true;
    }
    asio::post(blocking, [self = shared_from_this()] { self->drain(); });
  }
  void drain() {
    while (true) {
      DeviceReport report;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) {
          draining = false;
          return;
        }
        report = std::move(queue.front());
        queue.pop_front();
      }
      std::lock_guard lock(table_mutex);
      if (table) table->report(report, now());
    }
  }
  void close() {
    std::lock_guard lock(table_mutex);
    table = nullptr;
  }

  asio::any_io_executor blocking;
  std::mutex table_mutex;  // held while a report is applied, so close waits for it
  DeviceTable* table = nullptr;
  std::mutex queue_mutex;  // held for one queue step; the io thread adds
  std::deque<DeviceReport> queue;
  bool draining = false;
};

// What one start brings up and the matching stop takes down.
struct LanService::Running {
  explicit Running(asio::io_context& io) : tasks(io) {}
  std::shared_ptr<HttpServer> server;
  std::shared_ptr<ServerState> state;
  CoroutineGroup tasks;  // expiry and keep-alive
};

LanService::LanService(LanServiceConfig config, LanServiceOptions options, std::shared_ptr<LanStorage> store,
                       DeviceIdentity identity)
    : runtime_(std::make_unique<Runtime>(options.io, options.io_threads, options.blocking, options.blocking_threads)),
      config_(std::move(config)), options_(std::move(options)), store_(std::move(store)),
      identity_(std::move(identity)),
      callbacks_(std::make_shared<LanCallbacks>(events_.sender(), store_, config_.receive_dir, config_.accept_incoming,
                                                config_.auto_accept, options_.timings, runtime_->blocking)),
      table_(events_, store_), reports_(std::make_shared<ReportSink>(runtime_->blocking)), alias_(config_.alias),
      discoverable_(config_.discoverable) {
  reports_->table = &table_;
  tasks_ = std::make_shared<TransferTasks>(events_.sender(), store_, unix_now);
}

LanResult<std::shared_ptr<LanService>> LanService::open(LanServiceConfig config, LanServiceOptions options) {
  RETURN_IF_ERROR(make_data_dir_private(config.data_dir));
  config.private_dirs.push_back(config.data_dir);
  for (fs::path& dir : config.private_dirs) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(dir, ec);
    if (!ec) dir = std::move(resolved);
  }
  ASSIGN_OR_RETURN(std::shared_ptr<LanStorage> store, LanStorage::open(config.data_dir / kStoreFileName));
  ASSIGN_OR_RETURN(std::optional<std::string> saved_dir, store->receive_directory());
  bool saved = false;
  if (saved_dir) {
    if (saved_dir->find('\0') != std::string::npos || !fs::path(*saved_dir).is_absolute()) {
      return lan_fail(LanErrorKind::kConfig, "Invalid saved receive directory");
    }
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(*saved_dir, ec);
    // A saved folder of the client's own (written before such folders were
    // refused) gives way to the default.
    if (!ec && is_private_folder(resolved, config.private_dirs)) {
      spdlog::warn("[lan] the saved receive directory is a private folder of the client; using the default");
    } else {
      config.receive_dir = *saved_dir;
      saved = true;
    }
  }
  if (!saved) {
    std::error_code ec;
    if (!fs::exists(config.receive_dir, ec)) RETURN_IF_ERROR(prepare_default_receive_dir(config.receive_dir));
    fs::path resolved = fs::weakly_canonical(config.receive_dir, ec);
    if (ec || is_private_folder(resolved, config.private_dirs)) {
      return lan_fail(LanErrorKind::kConfig, "The receive directory is a private folder of the client");
    }
  }
  ASSIGN_OR_RETURN(std::optional<std::string> saved_alias, store->setting("alias"));
  if (saved_alias) {
    std::string_view trimmed = trim_unicode_white_space(*saved_alias);
    if (!trimmed.empty()) config.alias = std::string(trimmed);
  }
  ASSIGN_OR_RETURN(std::optional<std::string> discoverable, store->setting("discoverable"));
  ASSIGN_OR_RETURN(std::optional<std::string> accept_incoming, store->setting("accept_incoming"));
  ASSIGN_OR_RETURN(std::optional<std::string> auto_accept, store->setting("auto_accept"));
  if (discoverable) config.discoverable = flag_value(*discoverable);
  if (accept_incoming) config.accept_incoming = flag_value(*accept_incoming);
  config.auto_accept = auto_accept ? flag_value(*auto_accept) : false;
  ASSIGN_OR_RETURN(DeviceIdentity identity, load_or_create_device_identity(config.data_dir));
  return std::shared_ptr<LanService>(
      new LanService(std::move(config), std::move(options), std::move(store), std::move(identity)));
}

LanService::~LanService() {
  stop();
  {
    std::lock_guard lock(discovery_mutex_);
    reporter_.reset();
  }
  reports_->close();
  runtime_.reset();
}

asio::any_io_executor LanService::blocking() const { return runtime_->blocking; }

bool LanService::spawn_command(std::function<asio::awaitable<void>()> make) {
  return runtime_->spawn_command(std::move(make));
}

template <class T>
asio::awaitable<T> LanService::stoppable(asio::awaitable<T> task) {
  auto held = std::make_shared<asio::awaitable<T>>(std::move(task));
  // Answers however the coroutine ends: with its value, or "service
  // stopped" when a stop cancelled it before it had one (the giver is then
  // dropped with the coroutine) or it could not start.
  auto start = [this, held](Answerer<T> answer) {
    (void)spawn_command([held, answer]() -> asio::awaitable<void> {
      T value = co_await std::move(*held);
      // The task may have turned the stop into an error of its own (a
      // request reports the aborted connection); the stop is the cause.
      asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
      if (!value && stop.cancelled() != asio::cancellation_type::none) {
        value = T(lan_fail(LanErrorKind::kCanceled, "service stopped"));
      }
      answer(std::move(value));
    });
  };
  T stopped = T(lan_fail(LanErrorKind::kCanceled, "service stopped"));
  co_return co_await await_answer<T>(start, stopped);
}

template asio::awaitable<LanStatus> LanService::stoppable(asio::awaitable<LanStatus>);
template asio::awaitable<LanResult<PeerResponse>> LanService::stoppable(asio::awaitable<LanResult<PeerResponse>>);

// ---- Settings ----

std::string LanService::alias() {
  std::lock_guard lock(alias_mutex_);
  return alias_;
}

DeviceInfo LanService::local_device() {
  std::uint16_t port = config_.port;
  if (port == 0) {
    if (std::optional<Endpoint> bound = local_address()) port = bound->port;
  }
  return local_device_on(port);
}

DeviceInfo LanService::local_device_on(std::uint16_t port) {
  DeviceInfo info;
  info.alias = alias();
  info.version = "2.0";
  info.device_type = config_.device_type;
  info.fingerprint = identity_.fingerprint;
  info.port = port;
  info.protocol = config_.protocol;
  info.download = false;
  return info;
}

LanStatus LanService::set_alias(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || utf8_length(trimmed) > kMaxAliasChars) {
    return lan_fail(LanErrorKind::kConfig, "the device name must be 1 to 64 characters");
  }
  RETURN_IF_ERROR(store_->set_setting("alias", trimmed));
  {
    std::lock_guard lock(alias_mutex_);
    alias_ = std::string(trimmed);
  }
  tell_known_devices("/api/localsend/v2/register");
  return {};
}

LanStatus LanService::untrust(std::string_view fingerprint) {
  RETURN_IF_ERROR(store_->untrust(fingerprint));
  table_.mark_trusted(std::string(fingerprint), false);
  // The other side ends the pairing too, when it can be reached.
  if (std::optional<PeerDevice> device = table_.find(std::string(fingerprint))) {
    tell_device(*device, "/api/quenmoor/v1/unpair");
  }
  return {};
}

void LanService::tell_known_devices(std::string target) {
  if (!running()) return;
  for (const PeerDevice& device : table_.snapshot()) tell_device(device, target);
}

void LanService::tell_device(const PeerDevice& device, std::string target) {
  if (!running()) return;
  PeerTarget to = upload_target(device);
  PeerRequest request;
  request.post = true;
  request.peer = to.peer;
  request.target = std::move(target);
  request.body = write_json(local_device());
  request.tls = to.tls;
  request.expected_fingerprint = to.expected_fingerprint;
  request.identity = to.identity;
  request.connect_timeout = to.connect_timeout;
  request.deadline = options_.timings.probe_deadline;
  // Best effort, in the background: a device that cannot be reached learns
  // it later (its next discovery, or never for an unpairing).
  spawn_command([request = std::move(request)]() -> asio::awaitable<void> {
    LanResult<PeerResponse> answer = co_await peer_request(request);
    if (!answer) spdlog::info("lan_service: {} not delivered: {}", request.target, answer.error().display());
  });
}

LanStatus LanService::set_accept_incoming(bool on) {
  RETURN_IF_ERROR(store_->set_setting("accept_incoming", on ? "1" : "0"));
  callbacks_->accept_incoming.store(on);
  return {};
}

LanStatus LanService::set_auto_accept(bool on) {
  RETURN_IF_ERROR(store_->set_setting("auto_accept", on ? "1" : "0"));
  callbacks_->auto_accept.store(on);
  return {};
}

LanStatus LanService::set_discoverable(bool on) {
  RETURN_IF_ERROR(store_->set_setting("discoverable", on ? "1" : "0"));
  discoverable_.store(on);
  discovery_toggle();
  return {};
}

LanResult<fs::path> check_receive_directory(std::string_view text) {
  fs::path requested(text);
  if (text.find('\0') != std::string_view::npos || !requested.is_absolute()) {
    return lan_fail(LanErrorKind::kConfig, "Receive directory must be absolute");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(requested, ec);
  if (ec) return lan_fail(LanErrorKind::kIo, ec.message());
  if (!fs::is_directory(canonical, ec) || ec) return lan_fail(LanErrorKind::kConfig, "Receive directory is not a folder");
  fs::path probe = canonical / (".quenmoor-write-check-" + platform::random_uuid());
  {
    platform::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
  }
  if (::unlink(probe.c_str()) != 0) {
    return lan_fail(LanErrorKind::kIo, std::error_code(errno, std::system_category()).message());
  }
  return canonical;
}

bool is_private_folder(const fs::path& dir, const std::vector<fs::path>& private_dirs) {
  for (const fs::path& own : private_dirs) {
    if (is_within(dir, own)) return true;
  }
  return false;
}

LanResult<fs::path> LanService::check_receive_directory(std::string_view text) const {
  auto refused = [] { return lan_fail(LanErrorKind::kConfig, "Receive directory is a private folder of the client"); };
  // Refused before the write check, which would make a file in it.
  if (text.find('\0') == std::string_view::npos) {
    std::error_code ec;
    fs::path early = fs::weakly_canonical(fs::path(text), ec);
    if (!ec && early.is_absolute() && is_private_folder(early, config_.private_dirs)) return refused();
  }
  ASSIGN_OR_RETURN(fs::path canonical, ::qm::lan::check_receive_directory(text));
  if (is_private_folder(canonical, config_.private_dirs)) return refused();
  return canonical;
}

LanResult<fs::path> LanService::set_receive_directory(std::string_view text) {
  ASSIGN_OR_RETURN(fs::path canonical, check_receive_directory(text));
  std::string stored = lossy_utf8(canonical.string());
  RETURN_IF_ERROR(callbacks_->replace_receive_dir(canonical, [&] { return store_->set_receive_directory(stored); }));
  return canonical;
}

std::vector<HistoryRecord> LanService::conversation(std::string_view fingerprint,
                                                    const std::optional<LanStorage::ConversationCursor>& before) {
  LanResult<std::vector<HistoryRecord>> rows =
      store_->conversation(fingerprint, kConversationLimit, kConversationTextBudget, before);
  return rows ? std::move(*rows) : std::vector<HistoryRecord>{};
}

std::vector<TrustedDevice> LanService::list_trusted() {
  LanResult<std::vector<TrustedDevice>> rows = store_->list_trusted();
  return rows ? std::move(*rows) : std::vector<TrustedDevice>{};
}

LanStatus LanService::delete_history_entry(std::string_view id) {
  LanResult<std::int64_t> removed = store_->delete_history_entry(id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

void LanService::set_transfer_routes(std::shared_ptr<TransferRoutes> routes) {
  std::lock_guard lock(transfers_mutex_);
  transfers_ = std::move(routes);
}

// ---- Start and stop ----

DeviceReporter LanService::make_reporter() {
  return [sink = reports_](DeviceReport report) { sink->add(std::move(report)); };
}

bool LanService::running() {
  std::lock_guard lock(lifecycle_mutex_);
  return running_ != nullptr;
}

std::shared_ptr<TransferRoutes> LanService::receiving_routes() {
  std::lock_guard lock(lifecycle_mutex_);
  if (!running_) return nullptr;
  return running_->state->transfers;
}

std::optional<Endpoint> LanService::local_address() {
  std::lock_guard lock(lifecycle_mutex_);
  if (!running_) return std::nullopt;
  return running_->server->local_endpoint();
}

LanStatus LanService::start() {
  DeviceInfo info;
  DeviceReporter reporter;
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (running_) return {};
    auto running = std::make_unique<Running>(runtime_->io);
    reporter = make_reporter();
    const LanTimings timings = options_.timings;
    // Peers known before a stop are not stale for the stop's length; the
    // first expiry pass below would otherwise drop them before the first
    // keep-alive pass could reach them.
    table_.touch_all(now());
    running->tasks.spawn([this, timings]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (true) {
        table_.expire(now());
        timer.expires_after(timings.expiry_period);
        co_await timer.async_wait(asio::use_awaitable);
      }
    });
    running->tasks.spawn([this, timings]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (true) {
        // One peer at a time, each within the keep-alive limit.
        for (const auto& [key, address] : table_.keepalive_targets()) {
          if (co_await tcp_reachable(address, timings.keepalive_connect)) table_.touch(key, now());
        }
        timer.expires_after(timings.keepalive_period);
        co_await timer.async_wait(asio::use_awaitable);
      }
    });

    TlsContext tls;
    if (config_.protocol == PeerProtocol::kHttps) {
      LanResult<TlsContext> built = build_server_tls(identity_);
      if (!built) return std::unexpected(built.error());
      tls = std::move(*built);
    }
    auto state = std::make_shared<ServerState>();
    state->callbacks = callbacks_;
    state->store = store_;
    state->events = events_.sender();
    state->local_info = local_device_on(config_.port);
    state->report = reporter;
    state->unpaired = [this](const std::string& fingerprint) { table_.mark_trusted(fingerprint, false); };
    state->timings = options_.timings;
    state->blocking = runtime_->blocking;
    {
      std::lock_guard transfers(transfers_mutex_);
      state->transfers = transfers_;
    }
    // The upload sessions are new at every start.
    if (!state->transfers) state->transfers = std::make_shared<UploadReceiver>(cancels_, tasks_, runtime_->blocking, options_.receiver);
    LanResult<std::shared_ptr<HttpServer>> server = HttpServer::start(
        runtime_->io, options_.bind_address, config_.port, std::move(tls), build_routes(state), options_.timings);
    if (!server) return std::unexpected(server.error());
    // A port chosen by the system is known only now; no peer can have
    // reached the server before its port was told to anyone.
    if (config_.port == 0) state->local_info.port = (*server)->local_endpoint().port;
    running->server = std::move(*server);
    running->state = state;
    info = state->local_info;
    running_ = std::move(running);
  }
  if (discoverable_.load()) start_discovery(info, reporter);
  {
    std::lock_guard lock(discovery_mutex_);
    reporter_ = reporter;
  }
  return {};
}

void LanService::start_discovery(const DeviceInfo& info, const DeviceReporter& reporter) {
  std::lock_guard lock(discovery_mutex_);
  if (options_.mdns && options_.bonjour) {
    BonjourParams params{info.alias, config_.device_type, identity_.fingerprint, info.port.value_or(config_.port)};
    LanResult<std::unique_ptr<BonjourRegistration>> bonjour =
        options_.bonjour(runtime_->io, params, reporter, options_.interfaces, options_.timings);
    if (bonjour) {
      bonjour_ = std::move(*bonjour);
    } else {
      spdlog::warn("lan_service: mDNS discovery did not start: {}", bonjour.error().display());
    }
  }
  if (options_.multicast) {
    LanResult<std::unique_ptr<MulticastDiscovery>> multicast =
        MulticastDiscovery::start(runtime_->io, info, reporter, options_.interfaces, options_.timings);
    if (multicast) {
      multicast_ = std::move(*multicast);
    } else {
      spdlog::warn("lan_service: multicast discovery did not start, only manual and HTTP discovery work: {}", multicast.error().display());
    }
  }
}

void LanService::stop_discovery() {
  std::unique_ptr<BonjourRegistration> bonjour;
  std::unique_ptr<MulticastDiscovery> multicast;
  {
    std::lock_guard lock(discovery_mutex_);
    bonjour = std::move(bonjour_);
    multicast = std::move(multicast_);
  }
  if (bonjour) bonjour->stop();
  if (multicast) multicast->stop();
}

void LanService::stop() {
  stops_.fetch_add(1);
  stop_discovery();
  std::unique_ptr<Running> running;
  {
    std::lock_guard lock(lifecycle_mutex_);
    running = std::move(running_);
  }
  if (running) {
    running->server->stop();
    running->tasks.stop();
  }
  runtime_->cancel_commands();
}

void LanService::discovery_toggle() {
  stop_discovery();
  if (!running() || !discoverable_.load()) return;
  std::optional<DeviceReporter> reporter;
  {
    std::lock_guard lock(discovery_mutex_);
    reporter = reporter_;
  }
  if (!reporter) return;
  start_discovery(local_device(), *reporter);
}

// ---- Devices ----

void LanService::refresh_devices() {
  {
    std::lock_guard lock(discovery_mutex_);
    if (multicast_) multicast_->announce_now();
  }
  events_.send(devices_event(table_.snapshot()));
}

namespace {

// What the workers of one scan share. The scan's wait ends when the last
// worker lets go of it, however that worker ended (a stop included).
struct ScanWork {
  ScanWork(std::vector<Endpoint> addresses, Answerer<bool> ended)
      : candidates(std::move(addresses)), all_ended(std::move(ended)) {}
  std::vector<Endpoint> candidates;
  std::atomic<std::size_t> next{0};
  Answerer<bool> all_ended;  // never called: dropped with the last worker
};

}  // namespace

asio::awaitable<void> LanService::scan_subnet() {
  std::vector<Endpoint> candidates = list_scan_candidates(interfaces_or_none(options_.interfaces), kDefaultPort);
  ProbeContext context{config_.protocol == PeerProtocol::kHttps, &identity_, options_.timings};
  auto start = [&](Answerer<bool> ended) {
    auto work = std::make_shared<ScanWork>(std::move(candidates), std::move(ended));
    std::size_t workers = std::min(kScanParallel, work->candidates.size());
    for (std::size_t w = 0; w < workers; ++w) {
      (void)runtime_->spawn_command([this, work, context]() -> asio::awaitable<void> {
        while (true) {
          std::size_t index = work->next.fetch_add(1);
          if (index >= work->candidates.size()) co_return;
          const Endpoint& address = work->candidates[index];
          if (!co_await tcp_reachable(address, context.timings.probe_connect)) continue;
          LanResult<ProbeAnswer> answer = co_await ask_device_info(address, context);
          // Whether the device is trusted comes from the store.
          if (answer) co_await run_on(runtime_->blocking, [&] { table_.record_probed(answer->info, answer->address, now()); });
        }
      });
    }
  };
  (void)co_await await_answer<bool>(start, true);
}

asio::awaitable<Result<PeerDevice>> LanService::add_manual_device(std::string text) {
  std::optional<Endpoint> address = parse_manual_address(text);
  if (!address) co_return fail(keys::kLanInvalidAddress);
  ProbeContext context{config_.protocol == PeerProtocol::kHttps, &identity_, options_.timings};
  LanResult<ProbeAnswer> answer = co_await ask_device_info(*address, context);
  if (!answer) co_return fail(to_error(answer.error()));
  // Whether the device is trusted comes from the store.
  auto record = [&] { return table_.record_probed(answer->info, answer->address, now()); };
  co_return co_await run_on(blocking(), record);
}

// ---- Own requests ----

asio::awaitable<LanResult<PeerResponse>> LanService::ask_peer(std::string fingerprint, std::string target,
                                                              std::string body, std::chrono::milliseconds deadline) {
  std::optional<PeerDevice> device = table_.find(fingerprint);
  if (!device) co_return lan_fail(LanErrorKind::kUntrusted, fingerprint);
  PeerRequest request;
  request.post = true;
  request.peer = Endpoint{device->address, device->port};
  request.target = std::move(target);
  request.body = std::move(body);
  request.tls = config_.protocol == PeerProtocol::kHttps;
  if (request.tls) request.expected_fingerprint = device->fingerprint;
  request.identity = &identity_;
  request.connect_timeout = options_.timings.peer_connect;
  request.deadline = deadline;
  // A stop ends the wait for the peer's user at once, not after the
  // approval's full wait.
  asio::awaitable<LanResult<PeerResponse>> exchange = peer_request(std::move(request));
  co_return co_await stoppable(std::move(exchange));
}

namespace {

// The status rules of own requests: 403 refused, other 4xx/5xx a failed
// request, anything but 200 a protocol fault.
LanStatus judge(unsigned status, const char* unexpected) {
  if (status == 200) return {};
  if (status == 403) return lan_fail(LanErrorKind::kRejected);
  if (status >= 400 && status <= 599) return status_fail(status);
  return lan_fail(LanErrorKind::kProtocol, unexpected);
}

}  // namespace

asio::awaitable<LanStatus> LanService::pair_with(std::string fingerprint) {
  const LanTimings& t = options_.timings;
  std::string target = "/api/quenmoor/v1/pair";
  std::string body = write_json(local_device());
  CO_ASSIGN_OR_RETURN(PeerResponse response,
                      co_await ask_peer(fingerprint, target, body, t.approval_wait + t.answer_margin));
  CO_RETURN_IF_ERROR(judge(response.status, "unexpected pairing answer"));
  std::optional<PeerDevice> device = table_.find(fingerprint);
  auto trust = [&] { return store_->trust_device(fingerprint, device ? device->alias : std::string()); };
  CO_RETURN_IF_ERROR(co_await run_on(blocking(), trust));
  table_.mark_trusted(fingerprint);
  co_return LanStatus{};
}

asio::awaitable<LanResult<std::string>> LanService::sync_pull(std::string fingerprint) {
  const LanTimings& t = options_.timings;
  std::string target = "/api/quenmoor/v1/sync";
  std::string body = write_json(SyncRequest{local_device()});
  CO_ASSIGN_OR_RETURN(PeerResponse response,
                      co_await ask_peer(fingerprint, target, body, t.approval_wait + t.answer_margin));
  CO_RETURN_IF_ERROR(judge(response.status, "unexpected sync answer"));
  ReadResult<SyncResponse> answer = read_sync_response(response.body, Trailing::kRefuse);
  if (!answer) co_return lan_fail(LanErrorKind::kHttp, answer.error.reason);
  co_return std::move(answer.value->payload);
}

asio::awaitable<LanResult<HistoryRecord>> LanService::send_text(std::string fingerprint, std::string text) {
  CO_RETURN_IF_ERROR(is_valid_text_message(text));
  const LanTimings& t = options_.timings;
  TextRequest message{platform::random_uuid(), local_device(), text};
  std::string target = "/api/quenmoor/v1/messages";
  std::string body = write_json(message);
  CO_ASSIGN_OR_RETURN(PeerResponse response, co_await ask_peer(fingerprint, target, body, t.offer_wait + t.answer_margin));
  if (response.status == 404 || response.status == 405) co_return lan_fail(LanErrorKind::kTextUnsupported);
  CO_RETURN_IF_ERROR(judge(response.status, "Unexpected message acknowledgement"));
  std::optional<PeerDevice> device = table_.find(fingerprint);
  HistoryRecord record =
      text_history_record(message.id, "send", device ? device->alias : std::string(), text, unix_now());
  record.peer_fingerprint = fingerprint;
  // The peer has the message already; a local store failure is still one.
  auto store = [&] { return store_->insert_text(record, fingerprint); };
  CO_RETURN_IF_ERROR(co_await run_on(blocking(), store));
  co_return record;
}

}  // namespace qm::lan
