#include "traffic/connection_records.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <iterator>

#include "base/message_keys.h"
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
  explicit FrameReader(std::string_view body) : body_(body), cursor_(body), cursor_size_(body.size()) {}

  Result<Frame> read(std::vector<Connection> reuse) {
    Frame frame;
    frame.connections = std::move(reuse);
    // Room for as many records as a body of this size usually holds (the
    // core writes about 400 bytes per connection), so that ten thousand
    // records are not moved again and again while the list grows.
    std::size_t usual = cursor_size_ / kUsualRecordBytes;
    if (frame.connections.capacity() < usual) frame.connections.reserve(usual);
    bool ok = read_frame(frame.upload_total, frame.download_total, [&] { return read_connections(frame.connections); });
    if (!ok) return fail(keys::kConnectionsDataInvalid, "the answer is not a connections frame");
    if (!cursor_.at_end()) return fail(keys::kConnectionsDataInvalid, "more after the answer");
    // Records handed in for reuse that this answer did not need.
    frame.connections.erase(frame.connections.begin() + static_cast<std::ptrdiff_t>(used_), frame.connections.end());
    return frame;
  }

  Result<ConnectionsAnswer> read_against(KeptAnswer& kept, std::vector<Connection> reuse) {
    ConnectionsAnswer answer;
    answer.records = std::move(reuse);
    answer.items.reserve(cursor_size_ / kUsualRecordBytes);
    kept.start_taking();
    bool ok = read_frame(answer.upload_total, answer.download_total,
                         [&] { return read_items(answer.items, answer.records, kept); });
    if (!ok) return fail(keys::kConnectionsDataInvalid, "the answer is not a connections frame");
    if (!cursor_.at_end()) return fail(keys::kConnectionsDataInvalid, "more after the answer");
    auto rest = answer.records.begin() + static_cast<std::ptrdiff_t>(used_);
    answer.unused.assign(std::make_move_iterator(rest), std::make_move_iterator(answer.records.end()));
    answer.records.erase(rest, answer.records.end());
    return answer;
  }

 private:
  template <class ReadList>
  bool read_frame(std::uint64_t& upload_total, std::uint64_t& download_total, ReadList&& read_list) {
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
        case kUploadTotal: ok = cursor_.read_u64(upload_total); break;
        case kDownloadTotal: ok = cursor_.read_u64(download_total); break;
        case kConnections: ok = cursor_.take_null() || read_list(); break;
        default: ok = cursor_.skip_value(); break;
      }
      if (!ok) return false;
    }
    return seen.has(kUploadTotal) && seen.has(kDownloadTotal);
  }

  bool read_connections(std::vector<Connection>& out) {
    if (!cursor_.begin_array()) return false;
    ObjectSpan unused;
    for (JsonCursor::Step step; (step = cursor_.next_element()) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      if (!read_connection(next_record(out), unused)) return false;
    }
    return true;
  }

  // The list read against the kept answer: each object is looked up by the
  // id it begins with, compared with the kept one, and read in full only
  // when that fails.
  bool read_items(std::vector<AnswerItem>& items, std::vector<Connection>& records, KeptAnswer& kept) {
    if (!cursor_.begin_array()) return false;
    for (JsonCursor::Step step; (step = cursor_.next_element()) != JsonCursor::Step::kEnd;) {
      if (step == JsonCursor::Step::kError) return false;
      cursor_.peek();
      std::size_t at = cursor_.position();
      AnswerItem& item = items.emplace_back();
      std::string_view id = leading_id(at);
      bool leads = id.data() != nullptr;
      if (leads) item.earlier = kept.take(id).value_or(AnswerItem::kNone);
      if (!leads || item.earlier == AnswerItem::kNone || !read_as_kept(kept, at, item)) {
        item.record = static_cast<std::uint32_t>(used_);
        Connection& c = next_record(records);
        if (!read_connection(c, item.span)) return false;
        if (!leads) item.earlier = kept.take(c.id).value_or(AnswerItem::kNone);
        item.upload = c.upload;
        item.download = c.download;
      }
      item.span.at = static_cast<std::uint32_t>(at);
      item.span.size = static_cast<std::uint32_t>(cursor_.position() - at);
      item.span.id_leads = leads;
      if (leads) {
        item.span.id_at = static_cast<std::uint32_t>(at + kLeadingId.size());
        item.span.id_size = static_cast<std::uint32_t>(id.size());
      }
    }
    return true;
  }

  // The id of an object at `at` that begins {"id":" with plain bytes up to
  // its closing quote, viewed in the body; a null view otherwise.
  std::string_view leading_id(std::size_t at) const {
    if (body_.compare(at, kLeadingId.size(), kLeadingId) != 0) return {};
    std::size_t start = at + kLeadingId.size();
    std::size_t end = JsonCursor::plain_run_end(body_, start);
    if (end >= body_.size() || body_[end] != '"') return {};
    return body_.substr(start, end - start);
  }

  // The object at `at` is the kept one at `item.earlier` byte for byte but
  // for the values of "upload" and "download", which are read here (plain
  // digits, as read_u64 takes them): the cursor moves past it. Otherwise
  // false and nothing moves.
  bool read_as_kept(const KeptAnswer& kept, std::size_t at, AnswerItem& item) {
    const ObjectSpan& old = kept.span(item.earlier);
    if (old.size == 0) return false;
    std::string_view before = kept.body();
    struct Number {
      std::uint32_t at;
      std::uint32_t size;
      bool upload;
    };
    Number numbers[2] = {{old.upload_at, old.upload_size, true}, {old.download_at, old.download_size, false}};
    if (numbers[1].at < numbers[0].at) std::swap(numbers[0], numbers[1]);
    std::size_t from = old.at;  // in the kept body
    std::size_t pos = at;       // in this one
    auto same_run = [&](std::size_t until) {
      std::size_t n = until - from;
      if (body_.size() - pos < n || std::memcmp(body_.data() + pos, before.data() + from, n) != 0) return false;
      pos += n;
      return true;
    };
    for (const Number& number : numbers) {
      if (!same_run(number.at)) return false;
      std::uint64_t value = 0;
      std::size_t digits = read_digits(pos, value);
      if (digits == 0) return false;
      if (number.upload) {
        item.upload = value;
        item.span.upload_at = static_cast<std::uint32_t>(pos);
        item.span.upload_size = static_cast<std::uint32_t>(digits);
      } else {
        item.download = value;
        item.span.download_at = static_cast<std::uint32_t>(pos);
        item.span.download_size = static_cast<std::uint32_t>(digits);
      }
      pos += digits;
      from = number.at + number.size;
    }
    if (!same_run(old.at + old.size)) return false;
    cursor_.resume_at(pos);
    return true;
  }

  // The unsigned integer whose digits start at `pos`, as read_u64 reads
  // it: how many digits it has, or 0 when it is not one (none, a leading
  // zero, past 64 bits). What follows is compared by the caller.
  std::size_t read_digits(std::size_t pos, std::uint64_t& out) const {
    std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < body_.size() && body_[pos] >= '0' && body_[pos] <= '9') {
      std::uint64_t digit = static_cast<std::uint64_t>(body_[pos] - '0');
      if (value > (UINT64_MAX - digit) / 10) return 0;
      value = value * 10 + digit;
      ++pos;
    }
    if (pos - start > 1 && body_[start] == '0') return 0;
    out = value;
    return pos - start;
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

  // `span` gets where the values of "upload" and "download" are.
  bool read_connection(Connection& c, ObjectSpan& span) {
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
        case kUpload: ok = read_counter(c.upload, span.upload_at, span.upload_size); break;
        case kDownload: ok = read_counter(c.download, span.download_at, span.download_size); break;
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

  bool read_counter(std::uint64_t& value, std::uint32_t& at, std::uint32_t& size) {
    cursor_.peek();
    std::size_t start = cursor_.position();
    if (!cursor_.read_u64(value)) return false;
    at = static_cast<std::uint32_t>(start);
    size = static_cast<std::uint32_t>(cursor_.position() - start);
    return true;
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

  std::string_view body_;
  JsonCursor cursor_;
  std::size_t cursor_size_;
  std::size_t used_ = 0;  // records of the list read so far
  std::string_view key_;
};

}  // namespace

Result<Frame> read_connections_frame(std::string_view body, std::vector<Connection> reuse) {
  return FrameReader(body).read(std::move(reuse));
}

Result<ConnectionsAnswer> read_connections_answer(std::string_view body, KeptAnswer& kept,
                                                  std::vector<Connection> reuse) {
  return FrameReader(body).read_against(kept, std::move(reuse));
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
