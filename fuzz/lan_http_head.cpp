// The LAN service's HTTP request head, read as its server reads it: Beast's
// parser with the server's 16 KiB header limit, then the target split into
// path and query and the upload routes' parameters read from the query.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "lan_http/http_server.h"
#include "lan_service/upload_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> header;
  header.header_limit(16 * 1024);
  header.body_limit(boost::none);
  header.eager(false);
  boost::beast::error_code ec;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty() && !header.is_header_done()) {
    std::size_t used = header.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec || used == 0) break;
    input.remove_prefix(used);
  }
  if (ec || !header.is_header_done()) return 0;
  auto& head = header.get();
  std::string_view target(head.target().data(), head.target().size());
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return 0;
  std::string_view query = target.substr(question + 1);
  (void)qm::lan::query_value(query, "sessionId");
  (void)qm::lan::read_upload_params(query);
  (void)qm::lan::read_session_params(query);
  (void)header.content_length();
  (void)head.keep_alive();
  return 0;
}
