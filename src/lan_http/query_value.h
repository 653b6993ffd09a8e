#pragma once
// Reading a request's query: kept apart from the server so that what only
// reads a query (the routes' parameters, their fuzzing) needs no server.

#include <optional>
#include <string>
#include <string_view>

namespace qm::lan {

// The query's value of `name` (percent-decoded, '+' kept as '+'), or
// nothing when absent; a malformed escape makes it nothing too.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace qm::lan
