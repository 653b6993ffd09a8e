/*
 * Turns a raw query string into typed records, or into the reason text that the receiver puts in
 * its 400 answer. Each reader passes its own list of wanted keys to one shared splitter, then
 * moves the required values out of the resulting map. The first failure ends the reading, so a
 * syntax error or a repeated key is reported before a missing field. No state outlives a call.
 */
#include "lan_service/upload_params.h"

#include <map>
#include <vector>

#include "base/percent.h"

namespace qm::lan {

namespace {

std::optional<std::string> form_decode(std::string_view raw) {
  return percent_decode_strict(raw, {.plus_is_space = true});
}

// The decoded values of the wanted keys; errors name the reason.
std::expected<std::map<std::string, std::string>, std::string> read_fields(
    std::string_view query, const std::vector<std::string_view>& wanted) {
  std::map<std::string, std::string> fields;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    // May step one past the end after the last pair; the loop condition stops before that position
    // reaches substr.
    pos = end + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::optional<std::string> key = form_decode(pair.substr(0, eq));
    // A key without '=' counts as present with an empty value, so a bare "token" is not a missing
    // field.
    std::optional<std::string> value =
        form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Checked before the key is looked up, so a bad escape in an unknown field refuses the query
    // too.
    if (!key || !value) return std::unexpected("invalid percent-encoding");
    bool known = false;
    for (std::string_view w : wanted) known = known || *key == w;
    if (!known) continue;
    if (!fields.emplace(*key, std::move(*value)).second) return std::unexpected("duplicate field `" + *key + "`");
  }
  return fields;
}

std::expected<std::uint64_t, std::string> read_offset(std::string_view text) {
  // Form decoding has already made a literal '+' a space: "%2B5" reads as 5, while "+5" arrives as
  // " 5" and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("offset: cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("offset: invalid digit found in string");
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so value never wraps: after 1844674407370955161 a final 5 still
    // fits and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("offset: number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Moves the value out and leaves its key in the map, so ask for each name once.
std::expected<std::string, std::string> required(std::map<std::string, std::string>& fields, const char* name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::unexpected(std::string("missing field `") + name + "`");
  return std::move(it->second);
}

}  // namespace

std::expected<UploadParams, std::string> read_upload_params(std::string_view query) {
  auto fields = read_fields(query, {"sessionId", "fileId", "token", "offset"});
  if (!fields) return std::unexpected(fields.error());
  UploadParams params;
  auto session = required(*fields, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto file = required(*fields, "fileId");
  if (!file) return std::unexpected(file.error());
  auto token = required(*fields, "token");
  if (!token) return std::unexpected(token.error());
  params.session_id = std::move(*session);
  params.file_id = std::move(*file);
  params.token = std::move(*token);
  // An absent offset stays empty, which the upload accepts only when no bytes are held; "offset="
  // is an error.
  if (auto it = fields->find("offset"); it != fields->end()) {
    auto offset = read_offset(it->second);
    if (!offset) return std::unexpected(offset.error());
    params.offset = *offset;
  }
  return params;
}

std::expected<SessionParams, std::string> read_session_params(std::string_view query) {
  auto fields = read_fields(query, {"sessionId"});
  if (!fields) return std::unexpected(fields.error());
  auto session = required(*fields, "sessionId");
  if (!session) return std::unexpected(session.error());
  return SessionParams{std::move(*session)};
}

}  // namespace qm::lan
