/*
 * Turns one parsed request into a Plan, which describes the answer (status, headers, body, pacing)
 * without sending it. plan_response looks at the Host header first: a service name is answered
 * from the services.json script, while an address or localhost goes to the built-in paths in
 * route(). There, query parameters act as knobs that change the answer, and a malformed knob that
 * a route reads becomes a 400. Nothing is kept in memory between requests; fixtures are read again
 * each time, so a test can replace them while the server runs.
 */
#include "routes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>

#include "base/json.h"
#include "base/percent.h"
#include "base/strings.h"
#include "platform/file_read.h"

namespace qm::test_endpoints {
namespace {

constexpr std::uint64_t kMaxFillBytes = 4ull << 30;
constexpr std::uint64_t kMaxDelayMs = 120'000;
// Also the ceiling for a scripted body after its repeats, not just for files read from disk.
constexpr std::size_t kMaxFileBytes = 64u << 20;
// An update package is a whole client.
constexpr std::size_t kMaxPackageBytes = 256u << 20;
constexpr std::size_t kMaxUploadBytes = 80u << 20;
constexpr std::size_t kMaxOtherBody = 1u << 20;
constexpr std::uint64_t kSpeedFileBytes = 1'000'000'000;
constexpr const char* kDefaultUserinfo = "upload=1024; download=2048; total=1073741824; expire=4102444800";
constexpr const char* kDefaultSubscription =
    "trojan://password@127.0.0.1:443?sni=localhost#Test%20trojan\n"
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:443?security=tls&sni=localhost&type=ws&path=%2Fws#Test%20vless\n"
    "hysteria2://secret@127.0.0.1:8443?sni=localhost#Test%20hy2\n";
constexpr const char* kDefaultProvider = "payload:\n  - DOMAIN-SUFFIX,example.com\n  - DOMAIN,test.example\n";

// Holds the decoded pairs in the order they came. Lookups scan from the front, so the first of two
// equal names wins.
class Query {
 public:
  explicit Query(std::string_view query) {
    for (const std::string& pair : split(query, '&')) {
      if (pair.empty()) continue;
      // Splitting comes before decoding, so an encoded & or = inside a value does not cut it.
      // "a&b=1&c=x=y" gives a with an empty value, b with "1" and c with "x=y"; without an = the
      // npos length takes the whole pair as the name.
      std::size_t eq = pair.find('=');
      std::string_view v = eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
      items_.emplace_back(percent_decode(std::string_view(pair).substr(0, eq)), percent_decode(v));
    }
  }
  // True for a name with an empty value as well, which text() alone cannot tell from a missing
  // one.
  bool has(std::string_view name) const { return find(name) != nullptr; }
  std::string text(std::string_view name, std::string_view fallback = {}) const {
    const std::string* v = find(name);
    return v ? *v : std::string(fallback);
  }
  // The number, the fallback when absent, nothing when malformed or above max.
  std::optional<std::uint64_t> number(std::string_view name, std::uint64_t fallback, std::uint64_t max) const {
    const std::string* v = find(name);
    if (v == nullptr) return fallback;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), value);
    // from_chars takes no sign or leading space for an unsigned number and stops at the first
    // other character, so "", "-1" and "12x" are all refused. The fallback is returned earlier and
    // is not compared with max.
    if (ec != std::errc() || end != v->data() + v->size() || value > max) return std::nullopt;
    return value;
  }

 private:
  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : items_) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> items_;
};

Plan text_plan(int status, std::string content_type, std::string body) {
  Plan plan;
  plan.status = status;
  // An empty type leaves the header out, as the 204 answer needs.
  if (!content_type.empty()) plan.headers.emplace_back("Content-Type", std::move(content_type));
  plan.text = std::move(body);
  return plan;
}

Plan bad_request(std::string why) { return text_plan(400, "text/plain", "bad request: " + why + "\n"); }
Plan not_found() { return text_plan(404, "text/plain", "not found\n"); }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto data = platform::read_regular_file(path, kMaxFileBytes, platform::FinalLink::kFollow);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// A fixture by plain file name; nothing for names that would leave the folder.
std::optional<std::string> fixture(const RouteContext& ctx, std::string_view name,
                                   std::size_t max_bytes = kMaxFileBytes) {
  // ctx.fixtures is empty when no folder was given, and then every name counts as missing.
  // Refusing any slash also means that fixtures in subfolders cannot be reached.
  if (ctx.fixtures.empty() || name.empty() || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return std::nullopt;
  }
  auto data = platform::read_regular_file(ctx.fixtures / std::string(name), max_bytes, platform::FinalLink::kFollow);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::string scheme(const Request& r) { return r.tls ? "https" : "http"; }

// Keeps the request's scheme but moves to the second loopback address and its port, so a client
// that follows it really changes host.
std::string other_origin(const Request& r, const RouteContext& ctx) {
  std::uint16_t port = r.tls ? ctx.ports.https_other : ctx.ports.http_other;
  return scheme(r) + "://127.0.0.2:" + std::to_string(port);
}

// Status and userinfo knobs shared by the text routes.
Plan with_common_knobs(Plan plan, const Query& q, bool userinfo_by_default) {
  // A status outside 200 to 599 discards the plan passed in and returns a new 400 instead, so
  // callers that go on changing the plan must expect that.
  if (q.has("status")) {
    std::optional<std::uint64_t> status = q.number("status", 200, 599);
    if (!status || *status < 200) return bad_request("status");
    plan.status = static_cast<int>(*status);
  }
  // The word "none" leaves the header out. Callers choose whether an absent knob means the default
  // figures or no header.
  std::string userinfo = q.text("userinfo", userinfo_by_default ? kDefaultUserinfo : "none");
  if (userinfo != "none") plan.headers.emplace_back("subscription-userinfo", userinfo);
  if (q.has("type")) {
    // The old header goes first so that the answer carries one type, not two. The match is by
    // exact spelling, the one text_plan uses; type=none then leaves the answer without a type.
    std::erase_if(plan.headers, [](const auto& h) { return h.first == "Content-Type"; });
    if (q.text("type") != "none") plan.headers.emplace_back("Content-Type", q.text("type"));
  }
  return plan;
}

Plan subscription(const RouteContext& ctx, std::string_view name, const Query& q, bool provider) {
  std::optional<std::string> body = fixture(ctx, name);
  // A fixture called "default" takes precedence over the built-in text. Any other name without a
  // file is a 404.
  if (!body && name == "default") body = provider ? kDefaultProvider : kDefaultSubscription;
  if (!body) return not_found();
  return with_common_knobs(text_plan(200, "text/plain; charset=utf-8", std::move(*body)), q, true);
}

Plan file_body(const Query& q) {
  std::filesystem::path path(q.text("path"));
  // A missing path knob gives an empty path, which is not absolute and so ends here too. A file
  // that cannot be read or exceeds kMaxFileBytes is reported as 404.
  if (!path.is_absolute()) return bad_request("path must be absolute");
  std::optional<std::string> body = read_file(path);
  if (!body) return not_found();
  return with_common_knobs(text_plan(200, "application/octet-stream", std::move(*body)), q, false);
}

Plan echo(const Request& r) {
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) {
    // A JSON object holds one value per name, so the first of several equal headers is the one
    // shown.
    if (!headers.contains(name)) headers[name] = value;
  }
  Json doc = {{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body},
              {"tls", r.tls},       {"remote", r.remote_ip}, {"remotePort", r.remote_port}};
  return text_plan(200, "application/json", dump_json(doc));
}

Plan status_route(std::string_view code_text, const Query& q) {
  // Wrapping the path text in a one-item Query reuses the strict parser of number(): "/status/404"
  // becomes "c=404", while "/status/" and "/status/4x" are refused.
  std::optional<std::uint64_t> code = Query("c=" + std::string(code_text)).number("c", 0, 599);
  if (!code || *code < 200) return bad_request("status code");
  int status = static_cast<int>(*code);
  // HTTP allows no body with 204 or 304, so their text stays empty.
  Plan plan = text_plan(status, "text/plain", status == 204 || status == 304 ? "" : "status " + std::to_string(status) + "\n");
  if (status / 100 == 3) plan.headers.emplace_back("Location", q.text("to", "/generate_204"));
  return plan;
}

// Counts down one hop per request and passes the raw query along, so every hop sees the same
// knobs. "/redirect/2?code=307&to=/echo" answers 307 to "/redirect/1?code=307&to=/echo", which
// answers 307 to "/echo". The count must be 1 to 20.
Plan redirect(std::string_view rest, std::string_view query, const Query& q) {
  std::optional<std::uint64_t> code = q.number("code", 302, 399);
  std::optional<std::uint64_t> hops = Query("n=" + std::string(rest)).number("n", 0, 20);
  if (!code || *code < 300 || !hops || *hops == 0) return bad_request("redirect");
  std::string location;
  if (*hops > 1) {
    location = "/redirect/" + std::to_string(*hops - 1) + (query.empty() ? "" : "?" + std::string(query));
  } else {
    location = q.text("to", "/sub/default");
  }
  Plan plan = text_plan(static_cast<int>(*code), "text/plain", "redirect\n");
  plan.headers.emplace_back("Location", location);
  return plan;
}

Plan redirect_other(const Request& r, const RouteContext& ctx, std::string_view rest, std::string_view query,
                    const Query& q) {
  std::optional<std::uint64_t> code = q.number("code", 302, 399);
  if (!code || *code < 300) return bad_request("code");
  Plan plan = text_plan(static_cast<int>(*code), "text/plain", "redirect\n");
  // The rest of the path and the query are copied undecoded, so the target reads the same knobs,
  // code included. "/redirect-other/sub/default?type=none" leads to "/sub/default?type=none" on
  // the other host.
  plan.headers.emplace_back("Location", other_origin(r, ctx) + "/" + std::string(rest) +
                                            (query.empty() ? "" : "?" + std::string(query)));
  return plan;
}

// The plan carries a byte and a count instead of the data, so a 4 GiB answer needs no such buffer
// here.
Plan fill(const Query& q, std::uint64_t default_bytes, char byte, std::uint64_t default_rate, std::string type) {
  std::optional<std::uint64_t> bytes = q.number("bytes", default_bytes, kMaxFillBytes);
  std::optional<std::uint64_t> rate = q.number("rate", default_rate, UINT64_MAX);
  if (!bytes || !rate) return bad_request("bytes or rate");
  Plan plan = with_common_knobs(text_plan(200, std::move(type), ""), q, false);
  // A refused status knob comes back as a 400 with its own text; setting the fill fields would
  // replace that explanation.
  if (plan.status == 400) return plan;
  plan.body = Plan::Body::kFill;
  plan.fill_bytes = *bytes;
  plan.fill_byte = byte;
  plan.rate = *rate;
  plan.declare_length = q.text("length") != "none";
  return plan;
}

Plan stall(const Query& q) {
  std::optional<std::uint64_t> bytes = q.number("bytes", 1u << 20, kMaxFillBytes);
  // bytes is the ceiling for sent, so bytes=100&sent=101 is refused. It has not been checked yet
  // at this point, hence value_or(0); the next line turns a bad bytes value into a 400.
  std::optional<std::uint64_t> sent = q.number("sent", 0, bytes.value_or(0));
  if (!bytes || !sent) return bad_request("bytes or sent");
  Plan plan = text_plan(200, "application/octet-stream", "");
  plan.body = Plan::Body::kStall;
  plan.fill_bytes = *bytes;
  plan.fill_byte = 'a';
  plan.stall_after = *sent;
  return plan;
}

Plan upload(const Request& r, const Query& q) {
  if (r.method != "POST") return text_plan(405, "text/plain", "POST only\n");
  std::optional<std::uint64_t> rate = q.number("rate", 0, UINT64_MAX);
  if (!rate) return bad_request("rate");
  Plan plan = with_common_knobs(text_plan(200, "text/plain", ""), q, false);
  // By default the header confirms the size really received. The knob lets a test claim another
  // figure, or drop the header with "none".
  std::string confirm = q.text("confirm", std::to_string(r.body.size()));
  if (confirm != "none") plan.headers.emplace_back("cf-meta-upload-bytes", confirm);
  // The client times a block from its request to the answer, so pacing the
  // answer is what makes a slow upload look slow.
  if (*rate > 0) plan.delay = std::chrono::milliseconds(r.body.size() * 1000 / *rate);
  return plan;
}

// Builds one key=value line per item. The host and user agent come from the request, ip and loc
// can be replaced or left out with "none", and crlf=1 changes the line ends for parsers that must
// cope with both.
Plan trace(const Request& r, const Query& q) {
  std::string eol = q.text("crlf") == "1" ? "\r\n" : "\n";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  double ts = std::chrono::duration<double>(now).count();
  std::string body;
  auto line = [&](std::string_view key, std::string_view value) {
    body += std::string(key) + "=" + std::string(value) + eol;
  };
  line("fl", "29f1");
  line("h", r.header("host"));
  if (std::string ip = q.text("ip", r.remote_ip); ip != "none") line("ip", ip);
  line("ts", std::to_string(ts));
  line("visit_scheme", scheme(r));
  line("uag", r.header("user-agent"));
  line("colo", "FRA");
  line("sliver", "none");
  line("http", "http/1.1");
  if (std::string loc = q.text("loc", "DE"); loc != "none") line("loc", loc);
  line("tls", r.tls ? "TLSv1.3" : "off");
  line("sni", r.tls ? "plaintext" : "off");
  line("warp", "off");
  line("gateway", "off");
  line("rbi", "off");
  line("kex", "X25519");
  return with_common_knobs(text_plan(200, "text/plain", body), q, false);
}

Plan geo(const Query& q) {
  // Only the exact text "true" counts as success; success=1 gives false.
  Json doc = {{"success", q.text("success", "true") == "true"},
              {"ip", q.text("ip", "203.0.113.5")},
              {"country_code", q.text("country_code", "DE")},
              {"region", "Berlin"},
              {"city", "Berlin"},
              {"latitude", 52.52},
              {"longitude", 13.405},
              {"connection", {{"asn", 3320}, {"isp", "Test ISP"}, {"org", "Test Org"}}},
              {"timezone", {{"id", "Europe/Berlin"}}}};
  return with_common_knobs(text_plan(200, "application/json", dump_json(doc)), q, false);
}

Plan manifest(const Request& r, const RouteContext& ctx, const Query& q) {
  // A latest.json among the fixtures is served as it stands: the version, signature and common
  // knobs have no effect on it. delay_ms and close still work, since plan_response applies them
  // afterwards.
  if (std::optional<std::string> file = fixture(ctx, "latest.json")) {
    return text_plan(200, "application/json", std::move(*file));
  }
  std::string version = q.text("version", "99.0.0");
  std::string package = "quenmoor-" + version + ".tar.gz";
  // Built on the Host header, so the download goes back to the address the client used.
  // version=1.2.3 gives "/download/quenmoor-1.2.3.tar.gz", and the /download/ route looks for that
  // same file name among the fixtures.
  std::string url = scheme(r) + "://" + r.header("host") + "/download/" + package;
  // Without a signature of the test's own, a package among the fixtures is
  // signed with this run's update key.
  std::string signature = q.text("signature");
  // Testing has() and not the text lets a test send "signature=" and get an empty signature even
  // when the package exists. Without a package the signature stays empty as well.
  if (!q.has("signature") && ctx.signer) {
    if (std::optional<std::string> body = fixture(ctx, package, kMaxPackageBytes)) {
      signature = ctx.signer->sign(*body, package);
    }
  }
  Json doc = {{"version", version},
              {"notes", "Test release"},
              {"pub_date", "2030-01-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", url}}}}}};
  return with_common_knobs(text_plan(200, "application/json", dump_json(doc)), q, false);
}

bool is_download_path(std::string_view path) {
  return path == "/__down" || path == "/down" || path == "/linux/direct/google-chrome-stable_current_amd64.deb" ||
         path == "/files/1Gb.dat" || path == "/1GB.bin";
}

// The first match wins. Paths with an optional tail are compared both exactly and with a trailing
// slash, so "/hang/x" hangs but "/hangar" is a 404. The raw query comes along beside the parsed
// one because the redirects copy it unchanged.
Plan route(const Request& r, const RouteContext& ctx, std::string_view path, std::string_view query, const Query& q) {
  // An empty rest still counts as a match, so "/sub/" reaches its handler with an empty name and
  // is refused there.
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
  };
  if (path == "/generate_204") return text_plan(204, "", "");
  if (path == "/library/test/success.html") {
    return text_plan(200, "text/html", "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>");
  }
  if (path == "/success.txt") return text_plan(200, "text/plain", "success\n");
  if (path == "/hang" || path.starts_with("/hang/")) {
    Plan plan;
    plan.body = Plan::Body::kHang;
    return plan;
  }
  if (path == "/portal-login") return text_plan(200, "text/html", "<html><body>Log in</body></html>");
  if (path == "/portal" || path.starts_with("/portal/")) {
    Plan plan = text_plan(302, "text/html", "<html><body>Redirecting</body></html>");
    // Plain HTTP even when the request came over TLS, unlike other_origin, which keeps the scheme.
    plan.headers.emplace_back("Location", "http://127.0.0.2:" + std::to_string(ctx.ports.http_other) + "/portal-login");
    return plan;
  }
  if (auto code = rest_after("/status/")) return status_route(*code, q);
  if (auto name = rest_after("/sub/")) return subscription(ctx, *name, q, false);
  if (auto name = rest_after("/provider/")) return subscription(ctx, *name, q, true);
  if (auto name = rest_after("/fixtures/")) {
    std::optional<std::string> body = fixture(ctx, *name);
    return body ? with_common_knobs(text_plan(200, "application/octet-stream", std::move(*body)), q, false)
                : not_found();
  }
  if (auto name = rest_after("/download/")) {
    std::optional<std::string> body = fixture(ctx, *name, kMaxPackageBytes);
    // The common knobs are not applied here, so a status or type in the query changes nothing.
    return body ? text_plan(200, "application/octet-stream", std::move(*body)) : not_found();
  }
  if (path == "/file") return file_body(q);
  if (path == "/echo" || path.starts_with("/echo/")) return echo(r);
  if (auto hops = rest_after("/redirect/")) return redirect(*hops, query, q);
  if (auto rest = rest_after("/redirect-other/")) return redirect_other(r, ctx, *rest, query, q);
  // One byte more than 2 MiB (2,097,152 + 1), so the default body just exceeds a limit of that
  // size.
  if (path == "/big") return fill(q, 2'097'153, 'a', 0, "text/plain");
  if (path == "/slow") return fill(q, 65'536, 'a', 16'384, "text/plain");
  if (path == "/stall") return stall(q);
  if (is_download_path(path)) {
    // The two short paths default to 10 MB and the named files to 1 GB; the bytes knob overrides
    // either.
    std::uint64_t bytes = path == "/__down" || path == "/down" ? 10'000'000 : kSpeedFileBytes;
    return fill(q, bytes, '\0', 0, "application/octet-stream");
  }
  if (path == "/__up" || path == "/up") return upload(r, q);
  if (path == "/cdn-cgi/trace") return trace(r, q);
  if (path == "/" || path == "/geo") return geo(q);
  if (path == "/latest.json" || path == "/releases/latest/download/latest.json") return manifest(r, ctx, q);
  return not_found();
}

}  // namespace

// Compares names exactly, so it relies on the stored names being lower case too. A missing header
// and an empty one both return an empty string.
std::string Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

// Needs just the method and target, so the limit can be known before a body is read. The upload
// paths here must stay the same as those in route(), or large uploads would fall under the 1 MiB
// limit.
std::size_t body_limit(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (method == "POST" && (path == "/__up" || path == "/up")) return kMaxUploadBytes;
  return kMaxOtherBody;
}

namespace {

// The host the request names, without a port; empty for an address or
// "localhost" (the server's own names).
std::string named_host(const Request& request) {
  std::string host = request.header("host");
  // Bracketed IPv6 addresses leave early: they can contain letters, and cutting at the first colon
  // would split them.
  if (host.starts_with("[")) return {};
  host = host.substr(0, host.find(':'));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool has_letter = std::any_of(host.begin(), host.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (!has_letter || host == "localhost") return {};
  return host;
}

Plan script_error(std::string why) { return text_plan(500, "text/plain", "services.json: " + why + "\n"); }

// A scripted answer for a request to a service name (see README.md, "Scripted
// services"). The script is read on every request so a test can change the
// answers between two runs.
Plan service_plan(const Request& request, const RouteContext& ctx, const std::string& host) {
  if (!ctx.fixtures.empty()) {
    // One line per request, so a test can tell which steps were sent.
    std::ofstream log(ctx.fixtures / "services.log", std::ios::app);
    // Logged before the script is looked up, so requests without a script leave a line too. The
    // stream closes at the end of this block, which writes the line out before the answer is
    // planned.
    log << request.method << ' ' << host << request.target << '\n';
  }
  std::optional<std::string> text = fixture(ctx, "services.json");
  if (!text) return text_plan(404, "text/plain", "no services.json for " + host + "\n");
  Result<Json> script = parse_json_strict(*text);
  if (!script || !script->is_object()) return script_error("not a JSON object");
  // The host was lowered by named_host, so the keys in the script must be lower case to match.
  auto site = script->find(host);
  if (site == script->end()) return text_plan(404, "text/plain", "no script for " + host + "\n");
  std::string_view target = request.target;
  std::string path(target.substr(0, target.find('?')));
  const Json* step = nullptr;
  // The most exact key wins: "/a?x=1" is looked up as "/a?x=1", then "/a", then "*". That lets one
  // query have its own answer beside a general one for the path.
  for (const std::string& key : {std::string(target), path, std::string("*")}) {
    if (auto it = site->find(key); it != site->end()) {
      step = &*it;
      break;
    }
  }
  if (step == nullptr || !step->is_object()) return text_plan(404, "text/plain", "no script for " + host + path + "\n");
  // A field of the wrong type, such as a status given as text, makes the JSON calls throw. The
  // catch below turns that into a 500 naming the problem.
  try {
    // Echo comes first and ignores the step's other fields, delay_ms included.
    if (step->value("echo", false)) return echo(request);
    Plan plan;
    plan.status = step->value("status", 200);
    if (plan.status < 100 || plan.status > 599) return script_error("status");
    std::string body = step->value("body", std::string());
    std::uint64_t repeat = step->value("repeat", std::uint64_t{1});
    // A 1,024-byte body may repeat 65,536 times, which is exactly the 64 MiB limit; one more is
    // refused. repeat 0 gives an empty body.
    if (repeat > 0 && body.size() * repeat > kMaxFileBytes) return script_error("body too large");
    for (std::uint64_t i = 0; i < repeat; ++i) plan.text += body;
    if (step->contains("headers")) {
      // Headers are a list of pairs, so their order is kept and a name such as Set-Cookie can
      // appear twice.
      for (const Json& pair : step->at("headers")) {
        plan.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    }
    if (step->contains("location")) plan.headers.emplace_back("Location", step->at("location").get<std::string>());
    std::uint64_t delay = step->value("delay_ms", std::uint64_t{0});
    if (delay > kMaxDelayMs) return script_error("delay_ms");
    plan.delay = std::chrono::milliseconds(delay);
    if (step->value("hang", false)) plan.body = Plan::Body::kHang;
    // Checked after hang, so a step that sets both stalls.
    if (step->value("stall", false)) {
      // The head declares more than arrives: the body never ends.
      plan.body = Plan::Body::kStall;
      // A 100-byte body gives fill_bytes 1,124 against a stall_after of 16.
      plan.fill_bytes = plan.text.size() + 1024;
      plan.fill_byte = 'a';
      plan.stall_after = 16;
    }
    return plan;
  } catch (const Json::exception& ex) {
    return script_error(ex.what());
  }
}

}  // namespace

Plan plan_response(const Request& request, const RouteContext& context) {
  // Service names return here, before the query is read as knobs: delay_ms or close in such a
  // request does nothing, and its delay comes from the script.
  if (std::string host = named_host(request); !host.empty()) return service_plan(request, context, host);
  std::string_view target = request.target;
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  Query knobs(query);
  Plan plan = route(request, context, path, query, knobs);
  std::optional<std::uint64_t> delay = knobs.number("delay_ms", 0, kMaxDelayMs);
  // A bad delay replaces whatever the route had planned with a 400.
  if (!delay) return bad_request("delay_ms");
  // Added, not assigned, because upload() may already have set a delay: 2,000 ms of pacing with
  // delay_ms=500 makes 2,500 ms.
  plan.delay += std::chrono::milliseconds(*delay);
  if (knobs.text("close") == "1") plan.close = true;
  return plan;
}

}  // namespace qm::test_endpoints
