/*
 * Turns the LAN service's records into JSON text, with one write_json overload per record shape.
 * The overloads fill an ordered object, whose members come out in the order they are assigned, and
 * pass it to dump_json. An absent optional value is written as null, not left out, so an object
 * has the same members whatever its record holds. Live transfers get their state and direction
 * from the two name functions, while history records are written with the values they already
 * carry.
 */
#include "lan_service/front_records.h"

namespace qm::lan {

std::string_view transfer_state_name(TransferState state) {
  switch (state) {
    case TransferState::kPending: return "PENDING";
    case TransferState::kWaitingApproval: return "WAITING_APPROVAL";
    case TransferState::kTransferring: return "TRANSFERRING";
    case TransferState::kPaused: return "PAUSED";
    case TransferState::kCompleted: return "COMPLETED";
    case TransferState::kFailed: return "FAILED";
    case TransferState::kCanceled: return "CANCELED";
  }
  // Reached by a value outside the cases above, such as a stray integer cast to the enum. Without
  // this return the function would run off its end, which is undefined behaviour.
  return "FAILED";
}

std::string_view transfer_direction_name(TransferDirection direction) {
  return direction == TransferDirection::kSend ? "send" : "receive";
}

namespace {

// Members in the order the page reads them; an absent value is null.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  // Wrapping both branches gives the conditional one type; a bare value and nullptr do not
  // generally share one.
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Shared by the single and the list overload, so a peer looks the same in both.
OrderedJson peer_fields(const PeerDevice& r) {
  OrderedJson m = OrderedJson::object();
  m["alias"] = r.alias;
  m["fingerprint"] = r.fingerprint;
  m["address"] = r.address;
  m["port"] = r.port;
  // or_null does not fit here: it would write the stored value, not its name.
  m["deviceType"] = r.device_type ? OrderedJson(device_type_name(*r.device_type)) : OrderedJson(nullptr);
  m["trusted"] = r.trusted;
  return m;
}

}  // namespace

std::string write_json(const PeerDevice& r) { return dump_json(peer_fields(r)); }

std::string write_json(const std::vector<PeerDevice>& records) {
  // Made an array up front so that an empty list gives [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const PeerDevice& r : records) out.push_back(peer_fields(r));
  return dump_json(out);
}

std::string write_json(const TrustedDevice& r) {
  OrderedJson m = OrderedJson::object();
  m["fingerprint"] = r.fingerprint;
  m["alias"] = r.alias;
  m["platform"] = or_null(r.platform);
  m["autoAccept"] = r.auto_accept;
  return dump_json(m);
}

std::string write_json(const HistoryRecord& r) {
  OrderedJson m = OrderedJson::object();
  m["id"] = r.id;
  m["direction"] = r.direction;
  m["peerAlias"] = r.peer_alias;
  m["peerFingerprint"] = r.peer_fingerprint;
  m["fileName"] = r.file_name;
  m["size"] = r.size;
  m["state"] = r.state;
  m["finishedAt"] = or_null(r.finished_at);
  m["savePath"] = or_null(r.save_path);
  m["text"] = or_null(r.text);
  return dump_json(m);
}

std::string write_json(const TransferRecord& r) {
  OrderedJson m = OrderedJson::object();
  m["id"] = r.id;
  m["direction"] = transfer_direction_name(r.direction);
  m["peerAlias"] = r.peer_alias;
  m["peerFingerprint"] = r.peer_fingerprint;
  m["fileName"] = r.file_name;
  m["size"] = r.size;
  m["state"] = transfer_state_name(r.state);
  m["savePath"] = or_null(r.save_path);
  return dump_json(m);
}

std::string write_json(const TransferProgress& r) {
  OrderedJson m = OrderedJson::object();
  m["taskId"] = r.task_id;
  m["bytesDone"] = r.bytes_done;
  m["bytesTotal"] = r.bytes_total;
  m["speedBps"] = r.speed_bps;
  m["etaSecs"] = or_null(r.eta_secs);
  return dump_json(m);
}

std::string write_json(const ApprovalRequest& r) {
  OrderedJson m = OrderedJson::object();
  m["requestId"] = r.request_id;
  m["peerAlias"] = r.peer_alias;
  m["peerFingerprint"] = r.peer_fingerprint;
  return dump_json(m);
}

std::string write_json(const IncomingOffer& r) {
  OrderedJson files = OrderedJson::array();
  // A braced list of string-keyed pairs becomes an object, so a 5-byte file a.txt gives
  // {"name":"a.txt","size":5}.
  for (const IncomingFile& f : r.files) files.push_back(OrderedJson{{"name", f.name}, {"size", f.size}});
  OrderedJson m = OrderedJson::object();
  m["taskId"] = r.task_id;
  m["peerAlias"] = r.peer_alias;
  m["files"] = std::move(files);
  m["totalSize"] = r.total_size;
  m["text"] = or_null(r.text);
  return dump_json(m);
}

}  // namespace qm::lan
