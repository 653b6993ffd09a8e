#pragma once

// The connections the core carries right now, as GET /connections shows
// them, and the byte totals behind GET /traffic. Single-threaded: everything
// runs on the core's io_context thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace qm::core {

struct ConnectionInfo {
  std::string network = "tcp";
  std::string type;  // "HTTP", "HTTP Connect", "Socks5"
  std::string inbound;
  std::string source_ip;
  std::string source_port;
  std::string host;
  std::string destination_ip;
  std::string destination_port;
  std::string process_path;
  std::vector<std::string> chains;  // the leaf outbound first, then the groups that chose it
  std::string rule;
  std::string rule_payload;
  std::string app_policy;  // the application policy it was routed under, if any
};

class ConnectionTable;

// One tracked connection. It leaves the table when the handle is destroyed.
class TrackedConnection {
 public:
  TrackedConnection(ConnectionTable& table, std::string id, ConnectionInfo info, std::function<void()> closer);
  ~TrackedConnection();
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

  const std::string& id() const { return id_; }
  const ConnectionInfo& info() const { return info_; }
  void add_upload(std::uint64_t bytes);
  void add_download(std::uint64_t bytes);
  // Closes the sockets; the session notices and ends.
  void close();
  Json to_json() const;

 private:
  ConnectionTable& table_;
  std::string id_;
  ConnectionInfo info_;
  std::function<void()> closer_;
  std::string start_;
  std::uint64_t upload_ = 0;
  std::uint64_t download_ = 0;
};

class ConnectionTable {
 public:
  std::unique_ptr<TrackedConnection> open(ConnectionInfo info, std::function<void()> closer);

  Json snapshot() const;
  // False when no connection has that id.
  bool close(const std::string& id);
  std::size_t close_all();
  // Closes the connections `pick` selects; answers how many.
  std::size_t close_if(const std::function<bool(const TrackedConnection&)>& pick);

  std::uint64_t upload_total() const { return upload_total_; }
  std::uint64_t download_total() const { return download_total_; }

 private:
  friend class TrackedConnection;
  std::map<std::string, TrackedConnection*> live_;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;
};


}  // namespace qm::core
