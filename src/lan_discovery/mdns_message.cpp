/*
 * Converts between mDNS messages and their DNS wire format. encode writes the header, questions
 * and records in order without name compression, and gives an empty string if any part cannot be
 * expressed. decode walks the bytes with a bounds-checked Reader, follows compression pointers,
 * and gives nothing if any part is malformed, so callers never see half a message. Decoded names
 * end in a dot, the same form the service type constant has.
 */
#include "lan_discovery/mdns_message.h"

#include <arpa/inet.h>

#include "base/strings.h"

namespace qm::lan::mdns {

namespace {

// High byte first, as DNS requires: 0x8400 becomes 0x84 then 0x00.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Labels are split at dots; a label is written as it is (an instance label
// may hold spaces and any UTF-8), at most 63 bytes.
bool put_name(std::string& out, std::string_view name) {
  // "a.local." becomes 1 'a' 5 "local" 0. The final dot is optional, but an empty label, as in
  // "a..b", is refused because its zero length would end the name early. On failure out keeps the
  // bytes written so far, so callers discard it.
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out += '\0';
  return true;
}

// A cursor over the whole message. Reads return false instead of passing the end, and a failed u32
// may already have moved past its first half, so callers stop at the first false.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > bytes_.size()) return false;
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes_[pos_]) << 8) |
                                   static_cast<unsigned char>(bytes_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  // Passes pos_ itself by reference, so name_at moves the cursor past the name.
  bool name(std::string& out) { return name_at(pos_, out, true); }
  bool skip(std::size_t n) {
    if (pos_ + n > bytes_.size()) return false;
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::string_view bytes() const { return bytes_; }

  // Reads a name at `at`; pointers are followed at most 32 times.
  bool name_at(std::size_t& at, std::string& out, bool advance) {
    // cursor walks the labels and may jump about, while at moves at most once, to just after the
    // name's bytes at its original place.
    std::size_t cursor = at;
    bool jumped = false;
    int hops = 0;
    out.clear();
    while (true) {
      if (cursor >= bytes_.size()) return false;
      auto length = static_cast<unsigned char>(bytes_[cursor]);
      if ((length & 0xC0) == 0xC0) {
        // The hop limit ends pointer loops, such as a pointer to itself, which would otherwise run
        // for ever.
        if (cursor + 1 >= bytes_.size() || ++hops > 32) return false;
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to byte
        // 12, right after the header. A target past the end is caught at the top of the loop.
        std::size_t target = ((length & 0x3F) << 8) | static_cast<unsigned char>(bytes_[cursor + 1]);
        // In the original place a pointer takes two bytes and ends the name, so later jumps must
        // not move at again.
        if (!jumped && advance) at = cursor + 2;
        jumped = true;
        cursor = target;
        continue;
      }
      // Here exactly one of the top two bits is set, which is neither a plain length nor a
      // pointer.
      if (length & 0xC0) return false;
      if (length == 0) {
        if (!jumped && advance) at = cursor + 1;
        // The root name has no labels and would otherwise come out empty.
        if (out.empty()) out = ".";
        return out.size() <= 1024;
      }
      if (cursor + 1 + length > bytes_.size()) return false;
      out.append(bytes_.substr(cursor + 1, length));
      out += '.';
      cursor += 1 + length;
      if (out.size() > 1024) return false;
    }
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Just ASCII letters are folded; other UTF-8 bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) { return equal_ignoring_ascii_case(a, b); }

std::string encode(const Message& message) {
  std::string out;
  put16(out, message.id);
  put16(out, message.response ? 0x8400 : 0x0000);  // authoritative answer
  put16(out, static_cast<std::uint16_t>(message.questions.size()));
  put16(out, static_cast<std::uint16_t>(message.response ? message.records.size() : 0));
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(message.response ? 0 : message.records.size()));  // known answers
  for (const Question& q : message.questions) {
    if (!put_name(out, q.name)) return {};
    put16(out, q.type);
    put16(out, kClassIn);
  }
  for (const Record& r : message.records) {
    if (!put_name(out, r.name)) return {};
    put16(out, r.type);
    put16(out, static_cast<std::uint16_t>(kClassIn | (r.cache_flush ? kCacheFlush : 0)));
    put32(out, r.ttl);
    // Built apart from out because the record's length has to be written before its data.
    std::string data;
    switch (r.type) {
      case kPtr:
        if (!put_name(data, r.target)) return {};
        break;
      case kSrv:
        put16(data, 0);  // priority
        put16(data, 0);  // weight
        put16(data, r.port);
        if (!put_name(data, r.target)) return {};
        break;
      case kTxt:
        for (const std::string& s : r.txt) {
          if (s.size() > 255) return {};
          data += static_cast<char>(s.size());
          data += s;
        }
        // A TXT record may not have empty data, so no strings are written as one zero-length
        // string.
        if (r.txt.empty()) data += '\0';
        break;
      case kA: {
        in_addr addr{};
        if (inet_pton(AF_INET, r.address.c_str(), &addr) != 1) return {};
        // inet_pton already leaves the address in network byte order, so the four bytes are copied
        // unchanged.
        data.append(reinterpret_cast<const char*>(&addr.s_addr), 4);
        break;
      }
      default:
        return {};
    }
    put16(out, static_cast<std::uint16_t>(data.size()));
    out += data;
  }
  return out;
}

std::optional<Message> decode(std::string_view bytes) {
  Reader in(bytes);
  Message m;
  std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!in.u16(m.id) || !in.u16(flags) || !in.u16(qd) || !in.u16(an) || !in.u16(ns) || !in.u16(ar)) return std::nullopt;
  m.response = (flags & 0x8000) != 0;
  for (int i = 0; i < qd; ++i) {
    Question q;
    std::uint16_t qclass = 0;
    if (!in.name(q.name) || !in.u16(q.type) || !in.u16(qclass)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  // The three record sections share one layout and are read as one list. The sum is an int, so
  // three 16-bit counts cannot overflow it. An inflated count ends at the first read past the
  // data.
  int total = an + ns + ar;
  for (int i = 0; i < total; ++i) {
    Record r;
    std::uint16_t rclass = 0, length = 0;
    if (!in.name(r.name) || !in.u16(r.type) || !in.u16(rclass) || !in.u32(r.ttl) || !in.u16(length)) return std::nullopt;
    r.cache_flush = (rclass & kCacheFlush) != 0;
    std::size_t start = in.pos();
    if (start + length > bytes.size()) return std::nullopt;
    std::string_view data = bytes.substr(start, length);
    switch (r.type) {
      case kPtr: {
        // Names inside record data are read from the whole message, not from data, because
        // pointers count from the message start. Passing false leaves the moving on to skip()
        // below.
        std::size_t at = start;
        if (!in.name_at(at, r.target, false)) return std::nullopt;
        break;
      }
      case kSrv: {
        // Priority, weight and port take six bytes, and even the shortest name needs one more.
        if (length < 7) return std::nullopt;
        // The port follows priority and weight: bytes 0x14 0xE9 give 5353.
        r.port = static_cast<std::uint16_t>((static_cast<unsigned char>(data[4]) << 8) | static_cast<unsigned char>(data[5]));
        std::size_t at = start + 6;
        if (!in.name_at(at, r.target, false)) return std::nullopt;
        break;
      }
      case kTxt: {
        std::size_t at = 0;
        while (at < data.size()) {
          std::size_t n = static_cast<unsigned char>(data[at]);
          if (at + 1 + n > data.size()) return std::nullopt;
          // Empty strings are dropped, so the single zero byte that encode writes for an empty TXT
          // reads back as no strings.
          if (n > 0) r.txt.emplace_back(data.substr(at + 1, n));
          at += 1 + n;
        }
        break;
      }
      case kA: {
        if (length != 4) return std::nullopt;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, data.data(), text, sizeof text);
        r.address = text;
        break;
      }
      default:
        break;  // kept with its name and type only
    }
    // Moves on by the declared length, whatever the case above consumed, which is also how unknown
    // types are passed over.
    if (!in.skip(length)) return std::nullopt;
    m.records.push_back(std::move(r));
  }
  return m;
}

}  // namespace qm::lan::mdns
