#pragma once

// Passing one HTTP message body from a buffered reader to a socket,
// unchanged, while knowing where it ends: by length, by chunked coding (the
// chunk lines are parsed and passed on as they are), or at end of stream.

#include <functional>

#include "http_head.h"
#include "stream_io.h"

namespace qm::core {

// `count` sees the bytes written to `to`. `idle` bounds each wait for input.
// Errors: "io.timeout", "io.failed", "io.closed" (end of stream inside a
// framed body), "http.badChunk".
net::awaitable<Status> forward_body(BufferedStream& from, tcp::socket& to, BodyFraming framing,
                                    const std::function<void(std::size_t)>& count, Clock::duration idle);

}  // namespace qm::core
