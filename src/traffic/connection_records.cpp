#include "traffic/connection_records.h"

#include <array>
#include <cstdint>
#include <forward_list>

#include "traffic/json_cursor.h"

namespace qm::traffic {

namespace {

// Member names seen in one object: a bit per known name, and the other
// names kept to catch their repetition too. Names are compared as read
// (escapes decoded), so "ho\u0073t" repeats "host". A name viewed in the
// answer itself stays valid for the whole read and is kept as a view; one
// that held escapes lives in the cursor only until the next name, so it is
// copied. The core sends a handful of short other names per object.
template <std::size_t N>
class SeenMembers {
  static_assert(N <= 32);

 public:
  // Small enough to be inlined for the known names, which are most of them.
  bool first_time(int known, std::string_view name, bool escaped) {
    if (known < 0) return first_time_other(name, escaped);
    std::uint32_t bit = std::uint32_t{1} << known;
    if (known_ & bit) return false;
    known_ |= bit;
    return true;
  }
  bool has(int known) const { return (known_ >> known) & 1; }

 private:
  bool first_time_other(std::string_view name, bool escaped) {
    for (std::size_t i = 0; i < inline_count_; ++i) {
      if (inline_[i] == name) return false;
    }
    for (std::string_view other : overflow_) {
      if (other == name) return false;
    }
    if (escaped) name = copies_.emplace_front(name);
    if (inline_count_ < inline_.size()) {
      inline_[inline_count_++] = name;
    } else {
      overflow_.push_back(name);
    }
    return true;
  }

  std::uint32_t known_ = 0;
  std::array<std::string_view, 8> inline_;
  std::size_t inline_count_ = 0;
  std::vector<std::string_view> overflow_;
  std::forward_list<std::string> copies_;  // its nodes stay put under the views; empty costs nothing
};

class FrameReader {
 public:
  explicit FrameReader(std::string_view body) : cursor_(body), cursor_size_(body.size()) {}

  Result<Frame> read(std::vector<Connection> reuse) {
    Frame frame;
    frame.connections = std::move(reuse);
    // Room for as many records as a body of this size usually holds (the
    // core writes about 400 bytes per connection), so that ten thousand
    // records are not moved again and again while the list grows.
    std::size_t usual = cursor_size_ / kUsualRecordBytes;
    if (frame.connections.capacity() < usual) frame.connections.reserve(usual);
    if (!read_frame(frame)) return fail("connections.unreadable", "the answer is not a connections frame");
    if (!cursor_.at_end()) return fail("connections.unreadable", "more after the answer");
    // Records handed in for reuse that this answer did not need.
    frame.connections.erase(frame.connections.begin() + static_cast<std::ptrdiff_t>(used_), frame.connections.end());
    return frame;
  }

 private:
  bool read_frame(Frame& frame) {
    enum { kUploadTotal, kDownloadTotal, kConnections, kCount };
    SeenMembers<kCount> seen;
    if (!cursor_.begin_object()) return false;
    for (JsonCursor::Step step; (step = cursor_.next_member(key_)) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      int known = key_ == "uploadTotal" ? kUploadTotal
                  : key_ == "downloadTotal" ? kDownloadTotal
                  : key_ == "connections" ? kConnections
                                          : -1;
      if (!seen.first_time(known, key_, cursor_.name_escaped())) return false;
      bool ok = true;
      switch (known) {
        case kUploadTotal: ok = cursor_.read_u64(frame.upload_total); break;
        case kDownloadTotal: ok = cursor_.read_u64(frame.download_total); break;
        case kConnections: ok = cursor_.take_null() || read_connections(frame.connections); break;
        default: ok = cursor_.skip_value(); break;
      }
      if (!ok) return false;
    }
    return seen.has(kUploadTotal) && seen.has(kDownloadTotal);
  }

  bool read_connections(std::vector<Connection>& out) {
    if (!cursor_.begin_array()) return false;
    for (JsonCursor::Step step; (step = cursor_.next_element()) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      if (!read_connection(next_record(out))) return false;
    }
    return true;
  }

  // The next record to read into: one handed in for reuse, emptied but with
  // its text buffers kept, or a new one.
  Connection& next_record(std::vector<Connection>& out) {
    if (used_ == out.size()) {
      out.emplace_back();
    } else {
      reset_record(out[used_]);
    }
    return out[used_++];
  }

  static void reset_record(Connection& c) {
    c.id.clear();
    Metadata& m = c.metadata;
    for (std::string* field : {&m.network, &m.type, &m.host, &m.source_ip, &m.source_port, &m.destination_ip,
                               &m.destination_port, &m.process_path, &c.start, &c.rule, &c.rule_payload}) {
      field->clear();
    }
    c.chains.clear();
    c.row_text.text.clear();
    c.upload = c.download = c.upload_speed = c.download_speed = 0;
  }

  bool read_connection(Connection& c) {
    enum { kId, kMetadata, kUpload, kDownload, kStart, kChains, kRule, kRulePayload, kCount };
    SeenMembers<kCount> seen;
    if (!cursor_.begin_object()) return false;
    for (JsonCursor::Step step; (step = cursor_.next_member(key_)) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      int known = -1;
      switch (key_.size()) {
        case 2: known = key_ == "id" ? kId : -1; break;
        case 4: known = key_ == "rule" ? kRule : -1; break;
        case 5: known = key_ == "start" ? kStart : -1; break;
        case 6: known = key_ == "upload" ? kUpload : key_ == "chains" ? kChains : -1; break;
        case 8: known = key_ == "metadata" ? kMetadata : key_ == "download" ? kDownload : -1; break;
        case 11: known = key_ == "rulePayload" ? kRulePayload : -1; break;
        default: break;
      }
      if (!seen.first_time(known, key_, cursor_.name_escaped())) return false;
      bool ok = true;
      switch (known) {
        case kId: ok = cursor_.read_string(c.id); break;
        case kMetadata: ok = read_metadata(c.metadata); break;
        case kUpload: ok = cursor_.read_u64(c.upload); break;
        case kDownload: ok = cursor_.read_u64(c.download); break;
        case kStart: ok = cursor_.read_string(c.start); break;
        case kChains: ok = read_chains(c.chains); break;
        case kRule: ok = cursor_.read_string(c.rule); break;
        case kRulePayload: ok = cursor_.read_string(c.rule_payload); break;
        default: ok = cursor_.skip_value(); break;
      }
      if (!ok) return false;
    }
    return seen.has(kId) && seen.has(kMetadata) && seen.has(kUpload) && seen.has(kDownload) && seen.has(kStart);
  }

  // The position of a metadata member's name in `fields` below, or -1. By
  // length first: the core sends a dozen names per connection, most of them
  // ones we skip.
  static int metadata_member(std::string_view name) {
    switch (name.size()) {
      case 4: return name == "type" ? 1 : name == "host" ? 2 : -1;
      case 7: return name == "network" ? 0 : -1;
      case 8: return name == "sourceIP" ? 3 : -1;
      case 10: return name == "sourcePort" ? 4 : -1;
      case 11: return name == "processPath" ? 7 : -1;
      case 13: return name == "destinationIP" ? 5 : -1;
      case 15: return name == "destinationPort" ? 6 : -1;
      default: return -1;
    }
  }

  bool read_metadata(Metadata& m) {
    std::string* fields[] = {&m.network,     &m.type,           &m.host,
                             &m.source_ip,   &m.source_port,    &m.destination_ip,
                             &m.destination_port, &m.process_path};
    SeenMembers<8> seen;
    if (!cursor_.begin_object()) return false;
    for (JsonCursor::Step step; (step = cursor_.next_member(key_)) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      int known = metadata_member(key_);
      if (!seen.first_time(known, key_, cursor_.name_escaped())) return false;
      bool ok = known >= 0 ? cursor_.read_string(*fields[known]) : cursor_.skip_value();
      if (!ok) return false;
    }
    return true;
  }

  bool read_chains(std::vector<std::string>& out) {
    if (!cursor_.begin_array()) return false;
    for (JsonCursor::Step step; (step = cursor_.next_element()) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      out.emplace_back();
      if (!cursor_.read_string(out.back())) return false;
    }
    return true;
  }

  static constexpr std::size_t kUsualRecordBytes = 320;

  JsonCursor cursor_;
  std::size_t cursor_size_;
  std::size_t used_ = 0;  // records of the list read so far
  std::string_view key_;
};

}  // namespace

Result<Frame> read_connections_frame(std::string_view body, std::vector<Connection> reuse) {
  return FrameReader(body).read(std::move(reuse));
}

bool same_texts(const Connection& a, const Connection& b) {
  return a.id == b.id && a.metadata == b.metadata && a.start == b.start && a.chains == b.chains &&
         a.rule == b.rule && a.rule_payload == b.rule_payload;
}

Json connection_json(const Connection& c) {
  const Metadata& m = c.metadata;
  Json metadata = {{"network", m.network},
                   {"type", m.type},
                   {"host", m.host},
                   {"sourceIP", m.source_ip},
                   {"sourcePort", m.source_port},
                   {"destinationIP", m.destination_ip},
                   {"destinationPort", m.destination_port},
                   {"processPath", m.process_path}};
  return Json{{"id", c.id},
              {"metadata", std::move(metadata)},
              {"upload", c.upload},
              {"download", c.download},
              {"start", c.start},
              {"chains", c.chains},
              {"rule", c.rule},
              {"rulePayload", c.rule_payload},
              {"uploadSpeed", c.upload_speed},
              {"downloadSpeed", c.download_speed}};
}

}  // namespace qm::traffic
