#pragma once

// The records devices exchange: request and reply bodies of the sharing
// routes and the multicast datagram. LocalSend v2 compatible where the
// routes are v2's; TextRequest, SyncRequest and SyncResponse are our own.
//
// Writing: one compact object per record, fields in declaration order, an
// absent optional field left out (never null), raw UTF-8.
// Reading: strict. Members in any order, unknown members skipped, a repeated
// known member, a missing required one, a wrong type, a fraction, exponent,
// sign or out-of-range value refuse the record; null means absent for
// optional fields; nesting up to 128 levels; a record may also come as an
// array of its values in declaration order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "lan_base/json_tree.h"

namespace qm::lan {

inline constexpr std::uint16_t kDefaultPort = 53317;

enum class DeviceType { kDesktop, kLaptop, kPhone, kTablet, kServer, kTv, kUnknown };
enum class PeerProtocol { kHttp, kHttps };

std::string_view device_type_name(DeviceType type);
// Exact names, "mobile" as phone, "headless" as server, anything else unknown.
DeviceType device_type_from(std::string_view text);
std::string_view protocol_name(PeerProtocol protocol);

struct DeviceInfo {
  std::string alias;
  std::string version;
  std::optional<std::string> device_model;
  std::optional<DeviceType> device_type;
  std::string fingerprint;
  std::optional<std::uint16_t> port;
  std::optional<PeerProtocol> protocol;
  std::optional<bool> download;
  bool operator==(const DeviceInfo&) const = default;
};

struct MulticastAnnounce {
  DeviceInfo info;
  bool announce = false;
};

struct FileMetadata {
  std::optional<std::string> modified;
  std::optional<std::string> accessed;
  bool operator==(const FileMetadata&) const = default;
};

struct FileDto {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string file_type;
  std::optional<std::string> sha256;
  std::optional<std::string> preview;
  std::optional<FileMetadata> metadata;
  bool operator==(const FileDto&) const = default;
};

struct PrepareUploadRequest {
  DeviceInfo info;
  std::map<std::string, FileDto> files;  // a repeated id: the later entry wins
};

struct PrepareUploadResponse {
  std::string session_id;
  std::map<std::string, std::string> files;  // file id to upload token
};

struct UploadAck {
  std::uint64_t received = 0;
};

struct SyncRequest {
  DeviceInfo info;
};

struct SyncResponse {
  std::string payload;
};

struct TextRequest {
  std::string id;
  DeviceInfo info;
  std::string text;
};

std::string write_json(const DeviceInfo& record);
std::string write_json(const MulticastAnnounce& record);
std::string write_json(const FileMetadata& record);
std::string write_json(const FileDto& record);
std::string write_json(const PrepareUploadRequest& record);
std::string write_json(const PrepareUploadResponse& record);
std::string write_json(const UploadAck& record);
std::string write_json(const SyncRequest& record);
std::string write_json(const SyncResponse& record);
std::string write_json(const TextRequest& record);

// Why a text did not read as a record. A syntax error (not JSON, cut short,
// nested too deep) is what an HTTP server answers 400 for; a well-formed
// value that breaks the record's rules is answered 422. `reason` is
// "<path>: <why>" (the path left out at the top), e.g.
// "info.port: invalid value: integer `65536`, expected u16".
struct RecordError {
  bool syntax = false;
  std::string reason;
};

template <class T>
struct ReadResult {
  std::optional<T> value;
  RecordError error;
  explicit operator bool() const { return value.has_value(); }
};

// Readers. `trailing` says whether anything may follow the record (a request
// body: yes, ignored; a reply: only white space).
ReadResult<DeviceInfo> read_device_info(std::string_view text, Trailing trailing);
ReadResult<MulticastAnnounce> read_multicast_announce(std::string_view datagram);
ReadResult<FileDto> read_file_dto(std::string_view text, Trailing trailing);
ReadResult<PrepareUploadRequest> read_prepare_upload_request(std::string_view text, Trailing trailing);
ReadResult<PrepareUploadResponse> read_prepare_upload_response(std::string_view text, Trailing trailing);
ReadResult<UploadAck> read_upload_ack(std::string_view text, Trailing trailing);
ReadResult<SyncRequest> read_sync_request(std::string_view text, Trailing trailing);
ReadResult<SyncResponse> read_sync_response(std::string_view text, Trailing trailing);
ReadResult<TextRequest> read_text_request(std::string_view text, Trailing trailing);

}  // namespace qm::lan
