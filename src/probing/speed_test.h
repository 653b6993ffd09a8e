#pragma once

// Download and upload speed of one node of a running probe session. Each
// test transfers for about 10 seconds through the node's inbound and
// reports progress while it runs ("probe://speed" for the download,
// "probe://speed-up" for the upload).
//
// The download asks four large-file endpoints in turn and measures the
// first answer that carries a real file, reading it in 64 KiB pieces and
// keeping nothing. The upload posts blocks of zero bytes, produced while
// they are sent (no block sits in memory), to a service that confirms each
// block's size, and sizes the next block to last about two seconds.
//
// At most kMaxSpeedTests run at once; the next answers
// "native.probeSlotsBusy". Ending the session aborts a test in flight.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "probing/probe_session.h"

namespace qm::probing {

inline constexpr std::size_t kDownloadPiece = 65'536;
inline constexpr std::chrono::milliseconds kProgressStretch{250};
inline constexpr std::chrono::seconds kTransferTime{10};
inline constexpr std::uint64_t kSpeedByteCeiling = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t kFirstUploadBlock = 65'536;
inline constexpr std::uint64_t kLargestUploadBlock = 67'108'864;  // 64 MiB
inline constexpr std::chrono::seconds kSpeedTimeout{25};
inline constexpr std::chrono::seconds kSpeedConnectTimeout{8};
inline constexpr std::string_view kSpeedUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
    "Safari/537.36";

inline constexpr std::string_view kDownloadEvent = "probe://speed";
inline constexpr std::string_view kUploadEvent = "probe://speed-up";

struct SpeedResult {
  double mbps = 0;       // 1 Mbit = 1,000,000 bits
  double peak_mbps = 0;
  std::uint64_t bytes = 0;
  std::uint64_t millis = 0;
  Json to_json() const;  // {"mbps","peakMbps","bytes","millis"}
};

// Called with {"mbps", "bytes"} (the latest stretch's rate, the bytes so
// far); may be called from the test's thread only.
using ProgressSink = std::function<void(const Json& progress)>;

// Megabits per second of `bytes` over `seconds` (at least 0.001 s).
double megabits_per_second(std::uint64_t bytes, double seconds);

// Whether a 2xx answer may be measured: not a 204, not declared empty, and
// not a page, API answer or notice (text/html, application/json,
// text/plain) instead of a file.
bool check_download_content_type(long status, const http::Headers& headers);

// The number in a "cf-meta-upload-bytes" value: visible ASCII, decimal
// digits with at most one leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_upload_confirmation(std::string_view value);

// The next block after `size` bytes took `seconds`: what that rate moves in
// 2 s, kept within kFirstUploadBlock..kLargestUploadBlock.
std::uint64_t next_upload_block(std::uint64_t size, double seconds);

// The commands' bodies. Errors: the lookup's, "native.probeSlotsBusy",
// "native.probeStopped", "native.probeTimedOut", "native.probeFailed"
// {error}, "native.probeHttpStatus" {status}, "native.probeInvalidTransfer",
// or a failed body read's text.
Result<SpeedResult> speed_test_download(ProbeRegistry& probes, const Endpoints& endpoints, std::string_view session,
                                        std::string_view tag, const ProgressSink& progress);
Result<SpeedResult> speed_test_upload(ProbeRegistry& probes, const Endpoints& endpoints, std::string_view session,
                                      std::string_view tag, const ProgressSink& progress);

}  // namespace qm::probing
