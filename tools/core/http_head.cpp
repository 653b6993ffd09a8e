/*
 * Turns the text of an HTTP/1.x message head into a struct, works out from it where the body ends,
 * and writes the head out again for the next hop. Both head parsers cut off the start line and
 * give the remaining lines to one shared header parser, so requests and answers obey the same
 * header rules. The framing functions, the keep-alive test and the forwarding writers work on the
 * parsed headers and compare names without regard to case. No state is kept between calls.
 */
#include "http_head.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "address.h"
#include "base/strings.h"

namespace qm::core {

namespace {

// The size test has to come first, because std::equal reads as many characters from b as a has.
// The casts keep a negative char out of std::tolower, where it would be undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits the head into lines (CRLF, a bare LF is tolerated) and parses the
// header lines after the start line.
Result<std::vector<Header>> parse_header_lines(std::string_view rest) {
  std::vector<Header> headers;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return fail("http.foldedHeader");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("http.badHeader", std::string(line));
    std::string_view name = line.substr(0, colon);
    // A space is no token character, so "Host : x" is refused here instead of being stored under a
    // name that no lookup would match.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("http.badHeader", std::string(line));
    // Tested before the push, so 200 headers fit and the 201st is refused.
    if (headers.size() >= 200) return fail("http.tooManyHeaders");
    headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  }
  return headers;
}

std::pair<std::string_view, std::string_view> split_start_line(std::string_view head) {
  auto end = head.find('\n');
  std::string_view line = head.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, end == std::string_view::npos ? std::string_view{} : head.substr(end + 1)};
}

Result<int> parse_version(std::string_view text) {
  if (text == "HTTP/1.1") return 1;
  if (text == "HTTP/1.0") return 0;
  return fail("http.badVersion", std::string(text));
}

// For an unsigned type from_chars takes no sign and no leading blank, and the end test refuses
// leftovers: "12" gives 12, while "1x" stops at the x and fails. A number beyond 64 bits fails
// through ec.
Result<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fail("http.badLength");
  return value;
}

// A line such as "Connection: X-Private" makes X-Private hop-by-hop too, so callers pass the whole
// header list along with the one name.
bool is_hop_by_hop(std::string_view name, const std::vector<Header>& headers) {
  for (std::string_view fixed :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authorization", "TE", "Trailer", "Upgrade"}) {
    if (iequals(name, fixed)) return true;
  }
  // Headers that Connection names are for this hop only as well.
  for (const auto& header : headers) {
    if (!iequals(header.name, "Connection")) continue;
    for (const auto& token : split(header.value, ',')) {
      if (iequals(trim(token), name)) return true;
    }
  }
  return false;
}

}  // namespace

Result<RequestHead> parse_request_head(std::string_view head) {
  auto [line, rest] = split_start_line(head);
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return fail("http.badRequestLine", std::string(line));
  RequestHead out;
  out.method = std::string(line.substr(0, first));
  out.target = std::string(line.substr(first + 1, last - first - 1));
  // In "GET  / HTTP/1.1" first is 3 and last is 6, so the target comes out as " /" and the space
  // inside it gets the line refused.
  if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), is_token_char) || out.target.empty() ||
      out.target.find(' ') != std::string::npos) {
    return fail("http.badRequestLine", std::string(line));
  }
  ASSIGN_OR_RETURN(out.minor_version, parse_version(line.substr(last + 1)));
  ASSIGN_OR_RETURN(out.headers, parse_header_lines(rest));
  return out;
}

Result<ResponseHead> parse_response_head(std::string_view head) {
  auto [line, rest] = split_start_line(head);
  auto first = line.find(' ');
  if (first == std::string_view::npos) return fail("http.badStatusLine", std::string(line));
  ResponseHead out;
  ASSIGN_OR_RETURN(out.minor_version, parse_version(line.substr(0, first)));
  std::string_view after = line.substr(first + 1);
  auto space = after.find(' ');
  std::string_view code = after.substr(0, space);
  int status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // from_chars accepts a minus sign for an int, so "-10" has three characters and parses; the
  // lower bound refuses it, as it does "099". Values up to 999 pass.
  if (code.size() != 3 || ec != std::errc() || end != code.data() + code.size() || status < 100) {
    return fail("http.badStatusLine", std::string(line));
  }
  out.status = status;
  if (space != std::string_view::npos) out.reason = std::string(after.substr(space + 1));
  ASSIGN_OR_RETURN(out.headers, parse_header_lines(rest));
  return out;
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    // The view points into the caller's header list, so it is valid only while that list is alive
    // and unchanged.
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

bool header_has_token(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
  // Goes on past the first header of that name, so a token in a second Connection line counts as
  // well.
  for (const auto& header : headers) {
    if (!iequals(header.name, name)) continue;
    for (const auto& part : split(header.value, ',')) {
      if (iequals(trim(part), token)) return true;
    }
  }
  return false;
}

Result<BodyFraming> request_framing(const RequestHead& head) {
  // Transfer-Encoding is looked at before Content-Length, so a head with both is framed as chunked
  // and its length is not even parsed.
  if (find_header(head.headers, "Transfer-Encoding")) {
    if (!header_has_token(head.headers, "Transfer-Encoding", "chunked")) return fail("http.badTransferEncoding");
    return BodyFraming{BodyKind::kChunked, 0};
  }
  if (auto length = find_header(head.headers, "Content-Length")) {
    ASSIGN_OR_RETURN(auto n, parse_length(*length));
    return BodyFraming{n == 0 ? BodyKind::kNone : BodyKind::kLength, n};
  }
  return BodyFraming{};
}

Result<BodyFraming> response_framing(const ResponseHead& head, std::string_view request_method) {
  // This has to come before the header checks: an answer to HEAD may say Content-Length: 50 with
  // no bytes behind it, and a reader would wait for them.
  if (request_method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) return BodyFraming{};
  if (find_header(head.headers, "Transfer-Encoding")) {
    if (header_has_token(head.headers, "Transfer-Encoding", "chunked")) return BodyFraming{BodyKind::kChunked, 0};
    return BodyFraming{BodyKind::kUntilClose, 0};
  }
  if (auto length = find_header(head.headers, "Content-Length")) {
    ASSIGN_OR_RETURN(auto n, parse_length(*length));
    return BodyFraming{n == 0 ? BodyKind::kNone : BodyKind::kLength, n};
  }
  return BodyFraming{BodyKind::kUntilClose, 0};
}

// A close token wins over everything else. Without one, HTTP/1.1 keeps the connection by default
// and HTTP/1.0 only when keep-alive is asked for.
bool wants_keep_alive(int minor_version, const std::vector<Header>& headers) {
  if (header_has_token(headers, "Connection", "close") || header_has_token(headers, "Proxy-Connection", "close")) {
    return false;
  }
  if (minor_version >= 1) return true;
  return header_has_token(headers, "Connection", "keep-alive") ||
         header_has_token(headers, "Proxy-Connection", "keep-alive");
}

Result<AbsoluteTarget> parse_absolute_target(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !iequals(target.substr(0, kScheme.size()), kScheme)) {
    return fail("http.notAbsolute", std::string(target));
  }
  std::string_view rest = target.substr(kScheme.size());
  auto slash = rest.find_first_of("/?");
  AbsoluteTarget out;
  out.authority = std::string(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  out.origin_form = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));
  if (out.authority.find('@') != std::string::npos) return fail("http.userInfo", std::string(target));
  ASSIGN_OR_RETURN(auto host_port, parse_host_port(out.authority, 80));
  out.host = host_port.host;
  out.port = host_port.port;
  return out;
}

Result<std::uint64_t> parse_chunk_size(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(';'));
  digits = trim(digits);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // Fifteen hex digits hold at most 60 bits, so a value that passes the length test cannot have
  // overflowed.
  if (digits.empty() || digits.size() > 15 || ec != std::errc() || end != digits.data() + digits.size()) {
    return fail("http.badChunk", std::string(line));
  }
  return value;
}

std::string forwardable_request(const RequestHead& head, std::string_view origin_form, bool close) {
  std::string out =
      head.method + " " + std::string(origin_form) + " HTTP/1." + std::to_string(head.minor_version) + "\r\n";
  for (const auto& header : head.headers) {
    if (is_hop_by_hop(header.name, head.headers)) continue;
    out += header.name + ": " + header.value + "\r\n";
  }
  // Transfer-Encoding is hop-by-hop in name only: the body is passed through
  // unchanged, so its framing header must be too.
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string forwardable_response(const ResponseHead& head, bool close, int client_minor_version) {
  std::string out =
      "HTTP/1." + std::to_string(head.minor_version) + " " + std::to_string(head.status) + " " + head.reason + "\r\n";
  for (const auto& header : head.headers) {
    // The server's own Connection lines are dropped here, so the one written below is the only one
    // the client sees and speaks for this hop alone.
    if (is_hop_by_hop(header.name, head.headers)) continue;
    out += header.name + ": " + header.value + "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (client_minor_version == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace qm::core
