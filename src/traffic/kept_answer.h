#pragma once

// The last "/connections" answer the monitor applied, kept beside its
// active list so that the next answer is read against it. From one poll to
// the next nearly every connection is the same object with two counters
// grown; its bytes, but for those two numbers, are compared with the kept
// ones instead of being read again, and the record the monitor holds is
// updated in place. Bytes equal to bytes read strictly before are as
// readable as they were and hold the same texts, so nothing of the reading
// rules is given up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::traffic {

struct Connection;

// Where one connection's object lies in the answer it was read from: the
// object, the texts of its "upload" and "download" values, and its id
// (within the object when `id_leads`, else in the kept answer's own copy).
struct ObjectSpan {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
  std::uint32_t upload_at = 0;
  std::uint32_t upload_size = 0;
  std::uint32_t download_at = 0;
  std::uint32_t download_size = 0;
  std::uint32_t id_at = 0;
  std::uint32_t id_size = 0;
  // The object begins `{"id":"` with an id in plain bytes: only such an
  // object is looked up before it is read.
  bool id_leads = false;
};

// The bytes `{"id":"` an object must begin with for its id to be taken
// from its text before it is read.
inline constexpr std::string_view kLeadingId = R"({"id":")";

// A connection id's hash, for the indexes that look records up by id.
std::uint64_t connection_id_hash(std::string_view id);

class KeptAnswer {
 public:
  // The kept answer matches a list of `size` records (the active list it
  // was applied to has not been changed by other means since).
  bool matches(std::size_t size) const { return spans_.size() == size && !index_.empty(); }

  // Keeps `body` with the spans of `list`'s records in it, position by
  // position, and indexes their ids (the first of equal ids wins, as the
  // core's ids are meant to be unique).
  void keep(std::string body, std::vector<ObjectSpan> spans, const std::vector<Connection>& list);
  // Keeps no text, only the ids of `list`, for a list that was not applied
  // from a kept answer: its records are matched by id and read in full.
  void keep_ids(const std::vector<Connection>& list);
  void forget();

  // Before an answer is read against this one: no position is taken.
  void start_taking();
  // The position of the record with `id`, when there is one not yet taken
  // by the answer being read; it is taken by this call.
  std::optional<std::uint32_t> take(std::string_view id);
  bool taken(std::uint32_t position) const { return taken_[position]; }

  std::string_view body() const { return body_; }
  const ObjectSpan& span(std::uint32_t position) const { return spans_[position]; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t at = kEmpty;
  };
  std::string_view id_of(std::uint32_t position) const;
  void index(const std::vector<Connection>& list);

  std::string body_;
  std::vector<ObjectSpan> spans_;
  std::string other_ids_;  // ids that do not lead their objects, decoded
  std::vector<Slot> index_;
  std::vector<bool> taken_;
  std::size_t mask_ = 0;
};

}  // namespace qm::traffic
