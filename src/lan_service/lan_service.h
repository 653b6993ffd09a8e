#pragma once

// The LAN sharing service: this device's identity, settings, store, event
// channel and device table, and — between start() and stop() — the sharing
// server, multicast discovery, mDNS and the background tasks (device pump,
// expiry, keep-alive). Opened once per process and shared; nothing starts on
// the network until start().
//
// The service runs its network work on the io_context its owner hands in
// (or one of its own), and what blocks (files, the store) on the blocking
// executor of its options, never on the io_context.
//
// The operations that wait for a peer or its user (pairing, sync, texts,
// sends, scans, a manual add, pause and cancel) are awaitables: they wait
// without a thread, each with its own deadline, on the awaiting
// coroutine's executor (one thread or a strand, such as the client's io),
// and do their own store and file work on the blocking executor. Their
// exchanges with peers run in the service's command group on its
// io_context, so a stop ends them: they answer kCanceled "service stopped"
// (a manual add's one probe runs on the awaiting executor and ends at its
// deadline). The other public operations are
// synchronous and thread-safe; those that read or write the store or files
// block for that long (callers on the io thread hand them to the blocking
// pool).
// REQUIRES: stop(), set_discoverable() and discovery_toggle() wait for the
// service's own coroutines, an accepting respond_pair() for the store write
// of one (at most 10 s), and the destructor stops: never on a thread that
// runs the service's io_context.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "lan_base/device_table.h"
#include "lan_base/events.h"
#include "lan_base/front_records.h"
#include "lan_base/interfaces.h"
#include "lan_base/lan_error.h"
#include "lan_base/records.h"
#include "lan_base/storage.h"
#include "lan_base/timings.h"
#include "lan_base/tls.h"
#include "lan_discovery/bonjour.h"
#include "lan_http/peer_client.h"
#include "lan_service/approvals.h"
#include "lan_service/cancel_tokens.h"
#include "lan_service/routes.h"
#include "lan_service/transfer_tasks.h"
#include "lan_service/upload_client.h"
#include "lan_service/upload_receiver.h"

namespace qm::lan {

// What the application passes when it opens the service.
struct LanServiceConfig {
  std::string alias;
  std::filesystem::path data_dir;     // database and identity files
  std::filesystem::path receive_dir;  // received files
  // Folders of the client's own files (data_dir always counts): received
  // files never land in or below one of them, whatever route names it.
  std::vector<std::filesystem::path> private_dirs;
  std::uint64_t max_concurrent = 2;   // shown to the front end only
  std::uint16_t port = kDefaultPort;  // 0: any free port (tests)
  bool discoverable = true;
  bool accept_incoming = true;
  bool auto_accept = false;
  PeerProtocol protocol = PeerProtocol::kHttps;
  DeviceType device_type = DeviceType::kDesktop;
};

// Seams, with the product's values as defaults. Tests use a loopback bind
// address, short timings and, inside their own network namespaces only,
// discovery.
struct LanServiceOptions {
  LanTimings timings;
  InterfaceLister interfaces = list_lan_interfaces;
  BonjourStarter bonjour = start_bonjour;
  bool multicast = true;  // with discoverable
  bool mdns = true;       // with discoverable
  std::string bind_address = "0.0.0.0";
  // The io_context the service's coroutines run on: the owner's (the
  // client's runtime io). Without one the service runs one of its own on
  // `io_threads` threads (the stand-in peer, tests). Either way its stop
  // cancels and waits for its own coroutines only.
  boost::asio::io_context* io = nullptr;
  unsigned io_threads = 2;
  // Where the service's coroutines do what blocks: received files, reads of
  // sent ones, the store. The client hands in its blocking pool; without
  // one the service runs a pool of its own with `blocking_threads`.
  boost::asio::any_io_executor blocking;
  unsigned blocking_threads = 2;
  ReceiverOptions receiver = default_receiver_options();
  UploadClientTimings upload;
};

// A receive directory as given by the user: absolute, existing, a folder,
// and writable (a new file is made in it and removed). Answers its canonical
// form. Errors: kConfig, kIo.
LanResult<std::filesystem::path> check_receive_directory(std::string_view text);

// Whether `dir` (canonical) is one of `private_dirs` or lies below one.
bool is_private_folder(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& private_dirs);

class LanService {
 public:
  // Opens the store, applies the saved settings, loads or makes the
  // identity. Errors: the store's, kConfig "Invalid saved receive
  // directory", the identity's.
  static LanResult<std::shared_ptr<LanService>> open(LanServiceConfig config, LanServiceOptions options = {});
  ~LanService();
  LanService(const LanService&) = delete;
  LanService& operator=(const LanService&) = delete;

  // ---- Identity, events, settings ----
  const std::string& fingerprint() const { return identity_.fingerprint; }
  const DeviceIdentity& identity() const { return identity_; }
  const LanServiceConfig& config() const { return config_; }
  const LanServiceOptions& options() const { return options_; }
  EventChannel::Receiver subscribe() { return events_.subscribe(); }
  EventChannel& events() { return events_; }
  const std::shared_ptr<LanStorage>& store() const { return store_; }
  // This device as peers see it (the current alias; the bound port).
  DeviceInfo local_device();
  std::string alias();
  LanStatus set_alias(std::string_view text);
  std::filesystem::path receive_directory() { return callbacks_->receive_dir(); }
  LanResult<std::filesystem::path> set_receive_directory(std::string_view text);
  // check_receive_directory, and never one of the private folders (kConfig).
  LanResult<std::filesystem::path> check_receive_directory(std::string_view text) const;
  bool is_discoverable() const { return discoverable_.load(); }
  bool accepts_incoming() const { return callbacks_->accept_incoming.load(); }
  bool auto_accepts() const { return callbacks_->auto_accept.load(); }
  LanStatus set_accept_incoming(bool on);
  LanStatus set_auto_accept(bool on);
  // Writes the row, then restarts discovery to match (its failures are
  // only logged).
  LanStatus set_discoverable(bool on);

  // ---- Store views ----
  // One page of the conversation with a device, oldest first: the newest
  // entries before `before` (the newest of all without it), at most 500 and
  // 1 MiB of text. A store failure reads as an empty page.
  std::vector<HistoryRecord> conversation(std::string_view fingerprint,
                                          const std::optional<LanStorage::ConversationCursor>& before = std::nullopt);
  std::vector<TrustedDevice> list_trusted();
  LanStatus clear_history() { return store_->clear_history(); }
  LanStatus delete_history_entry(std::string_view id);
  // Ends the pairing here and tells the device, which ends it there too.
  LanStatus untrust(std::string_view fingerprint);

  // ---- Network side ----
  // Starts the server (and discovery when discoverable); harmless when
  // running. Errors: kConfig "the LAN receiver could not bind its listening
  // address", or the TLS text.
  LanStatus start();
  // mDNS, multicast discovery, the server (1 s grace), then the background
  // tasks, running scans, own requests still waiting for a peer (they
  // answer kCanceled) and running sends (they end CANCELED, or PAUSED when
  // a pause was asked just before). Never fails. Commands that only
  // contact a peer work again right after.
  void stop();
  bool running();
  std::optional<Endpoint> local_address();
  // Ends mDNS and multicast discovery and, while running and discoverable,
  // starts both again.
  void discovery_toggle();

  // ---- Devices ----
  std::vector<PeerDevice> devices() { return table_.snapshot(); }
  // One announcement, then a Devices event with the current table.
  void refresh_devices();
  // Probes every host of every usable interface's /24; ends when all
  // probes have ended (or the service stops).
  boost::asio::awaitable<void> scan_subnet();
  // Errors: "native.lanInvalidAddress" for text that is not an IP address
  // with or without a port (no traffic then); the LanError's key otherwise.
  boost::asio::awaitable<Result<PeerDevice>> add_manual_device(std::string text);

  // ---- Own requests to a peer of the device table ----
  // Pairing: 200 trusts the peer. Errors: kUntrusted (unknown device),
  // kRejected (403), kHttp, kProtocol "unexpected pairing answer", kCanceled when the
  // service stops meanwhile (as for the sync and the text below).
  boost::asio::awaitable<LanStatus> pair_with(std::string fingerprint);
  // Errors as pair_with, kProtocol "unexpected sync answer".
  boost::asio::awaitable<LanResult<std::string>> sync_pull(std::string fingerprint);
  // Errors: kInvalidText (nothing sent), kUntrusted, kTextUnsupported
  // (404/405), kRejected (403), kHttp, kProtocol "Unexpected message
  // acknowledgement". A delivered text is stored (direction "send").
  boost::asio::awaitable<LanResult<HistoryRecord>> send_text(std::string fingerprint, std::string text);

  // ---- Answers of the local user ----
  LanStatus respond_pair(std::string_view request_id, bool accept) {
    return callbacks_->respond_pair(request_id, accept);
  }
  LanStatus respond_sync(std::string_view request_id, bool accept, std::string payload) {
    return callbacks_->respond_sync(request_id, accept, std::move(payload));
  }
  LanStatus respond_incoming(std::string_view task_id, bool accept, std::optional<std::filesystem::path> directory,
                             bool trust_sender = false) {
    return callbacks_->respond_incoming(task_id, accept, std::move(directory), trust_sender);
  }

  // Another receiving side of file transfers (tests); takes effect at the
  // next start. Without one every start gets a new UploadReceiver.
  void set_transfer_routes(std::shared_ptr<TransferRoutes> routes);

  // ---- File transfers (send jobs) ----
  // Sends each file to the device in turn, one offer per file, and ends
  // with the task ids of the files that completed. A paused or cancelled
  // file is skipped; any other failure stops the rest. Errors: kUntrusted
  // (no such device), kIo (a path that cannot be resolved), the upload's.
  boost::asio::awaitable<LanResult<std::vector<std::string>>> send_files(std::string fingerprint,
                                                                         std::vector<std::filesystem::path> paths);
  // Cancels a running transfer and keeps it to be resumed; for a send,
  // ends once its upload connection is closed (reset, so the receiver
  // shows the file PAUSED and keeps what it holds), or after 30 s should it
  // not close. Errors: kProtocol "no transfer runs under this id" when nothing runs under the id.
  boost::asio::awaitable<LanStatus> pause_transfer(std::string task_id);
  // Runs a paused send again under its task id, from what the receiver
  // holds; ends when it has ended. Errors: kProtocol "no paused transfer under this id", the
  // job's.
  boost::asio::awaitable<LanStatus> resume_transfer(std::string task_id);
  // Cancels a running transfer (a send: ends once its upload connection is
  // closed, as for a pause); a paused send ends CANCELED instead (its kept
  // job is dropped and its history row written). A cancelled send tells
  // the receiver, which removes its partial file. A paused reception ends
  // CANCELED and its partial file goes. Anything else: no effect.
  boost::asio::awaitable<void> cancel_transfer(std::string task_id);
  // The live transfers (paused ones included).
  std::vector<TransferRecord> transfers() { return tasks_->snapshot(); }
  const std::shared_ptr<TransferTasks>& tasks() const { return tasks_; }

  struct Running;

 private:
  LanService(LanServiceConfig config, LanServiceOptions options, std::shared_ptr<LanStorage> store,
             DeviceIdentity identity);
  void start_discovery(const DeviceInfo& info, const DeviceReporter& reporter);
  void stop_discovery();
  DeviceReporter make_reporter();
  // Where the coroutines' file and store work runs.
  boost::asio::any_io_executor blocking() const;
  DeviceInfo local_device_on(std::uint16_t port);
  // Runs `make()` in the group that a stop cancels; false once stopping.
  bool spawn_command(std::function<boost::asio::awaitable<void>()> make);
  // Runs `task` in that group and waits, without a thread, for its answer;
  // a stop that ends it answers kCanceled "service stopped".
  template <class T>
  boost::asio::awaitable<T> stoppable(boost::asio::awaitable<T> task);
  // The job of one file, in the command group: a stop of the service ends
  // it CANCELED (its cancel token's wait ends there).
  boost::asio::awaitable<LanStatus> run_send_job(std::string task_id, PeerDevice device, std::filesystem::path path,
                                                 bool resuming);
  boost::asio::awaitable<LanStatus> send_job(std::string task_id, PeerDevice device, std::filesystem::path path,
                                             bool resuming);
  boost::asio::awaitable<LanResult<PeerResponse>> ask_peer(std::string fingerprint, std::string target,
                                                           std::string body, std::chrono::milliseconds deadline);
  PeerTarget upload_target(const PeerDevice& device);
  // POSTs this device's info to `target` of every listed device, or of one
  // (best effort, in the background; nothing while stopped).
  void tell_known_devices(std::string target);
  void tell_device(const PeerDevice& device, std::string target);
  // The running server's receiving side; none while stopped.
  std::shared_ptr<TransferRoutes> receiving_routes();

  // First: the others are handed its blocking executor.
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  LanServiceConfig config_;
  LanServiceOptions options_;
  std::shared_ptr<LanStorage> store_;
  DeviceIdentity identity_;
  EventChannel events_;
  std::shared_ptr<LanCallbacks> callbacks_;
  DeviceTable table_;
  struct ReportSink;
  std::shared_ptr<ReportSink> reports_;
  std::mutex alias_mutex_;  // "alias lock"
  std::string alias_;
  std::atomic<bool> discoverable_;
  std::mutex transfers_mutex_;
  std::shared_ptr<TransferRoutes> transfers_;
  std::shared_ptr<TransferTasks> tasks_;
  std::shared_ptr<CancelTable> cancels_ = std::make_shared<CancelTable>();
  struct PausedJob {
    PeerDevice device;
    std::filesystem::path path;
    TransferRecord record;  // as it was announced PAUSED
    std::string session_id;  // the receiver's, for the cancel that ends it there too
  };
  std::mutex pausing_mutex_;  // "pausing lock"
  std::set<std::string> pausing_;
  std::mutex paused_mutex_;  // "paused lock"
  std::map<std::string, PausedJob> paused_;
  // Sends whose upload may still hold its connection, each with the token
  // its leaving cancels; pause and cancel wait for theirs to leave.
  class SendUnderWay {
   public:
    SendUnderWay(LanService& service, std::string task_id);
    ~SendUnderWay();
    SendUnderWay(const SendUnderWay&) = delete;
    SendUnderWay& operator=(const SendUnderWay&) = delete;

   private:
    LanService& service_;
    std::string task_id_;
  };
  // REQUIRES: awaited on a strand or a one-thread context.
  boost::asio::awaitable<void> wait_send_let_go(std::string task_id);
  std::mutex sending_mutex_;  // "sending lock"
  std::map<std::string, CancelToken> sending_;

  std::mutex lifecycle_mutex_;  // the server slot: starts, stops and toggles in turn
  std::unique_ptr<Running> running_;
  // Counts stops: a multi-file send that saw one leaves its other files.
  std::atomic<std::uint64_t> stops_{0};
  std::mutex discovery_mutex_;  // the discovery and bonjour slots
  std::unique_ptr<class MulticastDiscovery> multicast_;
  std::unique_ptr<BonjourRegistration> bonjour_;
  std::optional<DeviceReporter> reporter_;  // the device channel of the current start
};

}  // namespace qm::lan
