#pragma once

// The running core's "/connections" answer, read strictly into plain
// records, and the form in which a connection goes to the front end.
//
// Reading rules, the same at every level: members are matched by their
// exact name and others are skipped whatever their value; a member named
// twice in one object, a missing required member, a string member given as
// anything but a string (null included), an integer member that is not an
// unsigned 64-bit integer in plain digits, a chain that is not an array of
// strings, or anything but white space after the document makes the whole
// answer unreadable. Only "connections" of the frame may be null. The
// core's own "uploadSpeed"/"downloadSpeed" are skipped: speeds are ours.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "traffic/kept_answer.h"

namespace qm::traffic {

struct Metadata {
  std::string network;
  std::string type;
  std::string host;
  std::string source_ip;
  std::string source_port;
  std::string destination_ip;
  std::string destination_port;
  std::string process_path;
  bool operator==(const Metadata&) const = default;
};

// A connection's row for the front end, written once as JSON text up to
// its numbers: the members that never change with a poll, in two pieces
// around "download"/"downloadSpeed" (see connections_monitor.cpp). A cache,
// not part of the record's value: records compare equal whatever it holds.
struct RowText {
  std::string text;   // empty: not written yet
  std::size_t split = 0;
  bool operator==(const RowText&) const { return true; }
};

struct Connection {
  std::string id;
  Metadata metadata;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string start;  // the core's text, never parsed
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::uint64_t upload_speed = 0;    // bytes per second, computed by the monitor
  std::uint64_t download_speed = 0;
  // The monitor's revisions at which the row entered the list it is in and
  // at which its numbers (bytes, speeds) last changed: the front end keeps
  // rows it has and is sent only what changed since.
  std::uint64_t listed_at = 0;
  std::uint64_t changed_at = 0;
  // Written by the answer when first needed; it follows the record while
  // its texts stay the same and is dropped when they change or the record
  // is read into again. Only ever touched with the monitor's lock held.
  mutable RowText row_text;
  bool operator==(const Connection&) const = default;
};

struct Frame {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::vector<Connection> connections;  // absent and null read as none
};

// The whole answer body. Errors: "native.connectionsDataInvalid", with
// where it went wrong in the detail. `reuse`: records of an earlier answer to read into again, so
// that their text buffers are filled in place rather than allocated anew
// once a second; their old contents never show through (every member is
// reset first), and those not needed are freed.
Result<Frame> read_connections_frame(std::string_view body, std::vector<Connection> reuse = {});

// One connection of an answer read against the kept one before it.
struct AnswerItem {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The kept list's record with this id, taken by this connection (the
  // first in the answer to name it), or kNone.
  std::uint32_t earlier = kNone;
  // The record read in full (an index into `records`), or kNone: the
  // object is byte for byte the earlier one's but for its two counters.
  std::uint32_t record = kNone;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  ObjectSpan span;  // in the answer read
};

struct ConnectionsAnswer {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::vector<AnswerItem> items;    // in the answer's order
  std::vector<Connection> records;  // the connections read in full
  std::vector<Connection> unused;   // records handed in that were not needed
};

// The whole answer body under the same rules as read_connections_frame,
// read against `kept` (whose positions it takes): an object that begins
// with a plain id the kept list holds, and whose bytes are the kept
// object's but for the numbers of "upload" and "download", is not read
// again; those numbers are, as strictly as ever. Any other object is read
// in full into a record (`reuse` as in read_connections_frame).
Result<ConnectionsAnswer> read_connections_answer(std::string_view body, KeptAnswer& kept,
                                                  std::vector<Connection> reuse = {});

// The texts of two records (everything but the numbers) are the same.
bool same_texts(const Connection& a, const Connection& b);

// {"id", "metadata" {network, type, host, sourceIP, sourcePort,
// destinationIP, destinationPort, processPath}, "upload", "download",
// "start", "chains", "rule", "rulePayload", "uploadSpeed", "downloadSpeed"},
// every member always present.
Json connection_json(const Connection& connection);

}  // namespace qm::traffic
