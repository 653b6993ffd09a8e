/*
 * Keeps an answer's text with the place of each record in it, and finds records by connection id
 * through a hash table with linear probing. Both ways of keeping rebuild the table; before a new
 * answer is read the marks are cleared, and each position is then handed out at most once. The
 * table holds positions, not ids, so a lookup reads the id back from the kept texts, which must
 * not change while the table is in use.
 */
#include "traffic/kept_answer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "traffic/connection_records.h"

namespace qm::traffic {

// Needs one span per record of `list`. The body is stored first because indexing reads ids from
// it.
void KeptAnswer::keep(std::string body, std::vector<ObjectSpan> spans, const std::vector<Connection>& list) {
  body_ = std::move(body);
  spans_ = std::move(spans);
  index(list);
}

void KeptAnswer::keep_ids(const std::vector<Connection>& list) {
  body_.clear();
  // Default spans have `id_leads` false, so index() copies every id.
  spans_.assign(list.size(), ObjectSpan{});
  index(list);
}

void KeptAnswer::forget() {
  body_.clear();
  spans_.clear();
  other_ids_.clear();
  index_.clear();
  taken_.clear();
}

void KeptAnswer::index(const std::vector<Connection>& list) {
  other_ids_.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    ObjectSpan& span = spans_[i];
    if (span.id_leads) continue;
    span.id_at = static_cast<std::uint32_t>(other_ids_.size());
    span.id_size = static_cast<std::uint32_t>(list[i].id.size());
    other_ids_ += list[i].id;
  }
  // At least twice the records, so probing always meets an empty slot: 10 records give 32 slots.
  std::size_t size = std::bit_ceil(std::max<std::size_t>(16, list.size() * 2));
  mask_ = size - 1;
  index_.assign(size, Slot{});
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    std::string_view id = id_of(i);
    std::uint64_t h = connection_id_hash(id);
    std::size_t at = h & mask_;
    bool repeated = false;
    for (; index_[at].at != kEmpty; at = (at + 1) & mask_) {
      if (index_[at].hash == h && id_of(index_[at].at) == id) {
        repeated = true;
        break;
      }
    }
    if (!repeated) index_[at] = {h, i};
  }
  taken_.assign(list.size(), false);
}

void KeptAnswer::start_taking() { std::fill(taken_.begin(), taken_.end(), false); }

std::optional<std::uint32_t> KeptAnswer::take(std::string_view id) {
  // After forget() there is no slot to probe.
  if (index_.empty()) return std::nullopt;
  std::uint64_t h = connection_id_hash(id);
  for (std::size_t at = h & mask_; index_[at].at != kEmpty; at = (at + 1) & mask_) {
    std::uint32_t i = index_[at].at;
    if (index_[at].hash == h && id_of(i) == id) {
      // A repeated id in one answer counts as not found.
      if (taken_[i]) return std::nullopt;
      taken_[i] = true;
      return i;
    }
  }
  return std::nullopt;
}

std::string_view KeptAnswer::id_of(std::uint32_t position) const {
  const ObjectSpan& span = spans_[position];
  std::string_view from = span.id_leads ? std::string_view(body_) : std::string_view(other_ids_);
  return from.substr(span.id_at, span.id_size);
}

// Eight bytes at a time with a multiply-rotate mix: ids are UUID texts,
// so every byte carries a little and the mix must spread them.
std::uint64_t connection_id_hash(std::string_view id) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ id.size();
  std::size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    h = std::rotl((h ^ w) * 0xBF58476D1CE4E5B9ull, 31);
  }
  std::uint64_t tail = 0;
  // The last 0 to 7 bytes, padded with zeros; a 36-byte id leaves 4.
  std::memcpy(&tail, id.data() + i, id.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

}  // namespace qm::traffic
