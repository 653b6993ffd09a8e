/*
 * Walks the query pair by pair and decodes the value of the first key equal to the name; keys are
 * compared undecoded.
 */
#include "lan_http/query_value.h"

#include "base/percent.h"

namespace qm::lan {

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(pos, end - pos);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == name) {
      std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      return percent_decode_strict(raw);
    }
    // After the last pair pos is size + 1, which ends the loop.
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace qm::lan
