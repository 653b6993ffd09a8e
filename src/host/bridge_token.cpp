/*
 * Parses the frame, then checks shape before type, so a failed parse, an extra member and a
 * non-string token all give nullopt.
 */
#include "host/bridge_token.h"

#include "base/json.h"

namespace qm::host {

std::optional<std::string> read_token_frame(std::string_view frame) {
  Result<Json> hello = parse_json_strict(frame);
  if (!hello || !hello->is_object() || hello->size() != 1) return std::nullopt;
  auto token = hello->find("token");
  if (token == hello->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

}  // namespace qm::host
