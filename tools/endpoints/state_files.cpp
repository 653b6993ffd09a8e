/*
 * Builds the two JSON documents that describe a running server and writes such a document to disk.
 * Both builders only turn the bound ports and the given paths into text, so the ports must be
 * known before they are called. Writing is a separate step that takes any document, and the order
 * in which the files appear is up to the caller.
 */
#include "state_files.h"

#include <fstream>

#include "net/endpoints.h"

namespace qm::test_endpoints {
namespace {

// The speed-test files are paced so a ten-second test moves tens of
// megabytes, not gigabytes, through the loopback.
constexpr const char* kSpeedRate = "8000000";

// Joins the parts as they are and always writes the port, since the listeners get system-picked
// ones.
std::string origin(const char* scheme, const char* host, std::uint16_t port) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

}  // namespace

Json endpoints_document(const Ports& ports, const std::filesystem::path& ca_file,
                        const std::string& update_public_key) {
  const std::string https = origin("https", "127.0.0.1", ports.https_primary);
  const std::string https_localhost = origin("https", "localhost", ports.https_primary);
  const std::string https_other = origin("https", "127.0.0.2", ports.https_other);
  const std::string rate = std::string("rate=") + kSpeedRate;

  Endpoints e;
  e.egress_check_urls = {https + "/generate_204", https_other + "/generate_204",
                         https_localhost + "/library/test/success.html", https_other + "/success.txt"};
  e.delay_check_urls = {https + "/generate_204", https_other + "/generate_204"};
  // The first URL already has a query, so the rate is joined with "&" there and with "?" in the
  // others. At 8000000 bytes per second, the unit of Plan::rate, ten seconds take 80 MB, and
  // 2147483648 bytes last about 268 s, so the test ends before the body does.
  e.speed_download_urls = {https + "/__down?bytes=2147483648&" + rate,
                           https + "/linux/direct/google-chrome-stable_current_amd64.deb?" + rate,
                           https_other + "/files/1Gb.dat?" + rate, https_other + "/1GB.bin?" + rate};
  e.speed_upload_url = https + "/__up";
  e.trace_url = https + "/cdn-cgi/trace";
  // The listeners are IPv4 only, so the IPv6 address travels in the query.
  e.trace_ipv6_url = https_other + "/cdn-cgi/trace?ip=2001:db8::5";
  e.geo_ip_url = https + "/";
  e.dns_check_names = {"localhost", "localhost", "localhost"};
  e.update_manifest_url = https + "/releases/latest/download/latest.json";
  e.ca_file = ca_file.string();
  e.update_public_key = update_public_key;
  return endpoints_to_json(e);
}

Json server_document(const Ports& ports, const std::filesystem::path& ca_file,
                     const std::filesystem::path& endpoints_file, long pid) {
  return Json{
      {"pid", pid},
      {"caFile", ca_file.string()},
      {"endpointsFile", endpoints_file.string()},
      {"ports",
       {{"http", {{"127.0.0.1", ports.http_primary}, {"127.0.0.2", ports.http_other}}},
        {"https", {{"127.0.0.1", ports.https_primary}, {"127.0.0.2", ports.https_other}}}}},
      {"baseUrls",
       {{"http", origin("http", "127.0.0.1", ports.http_primary)},
        {"https", origin("https", "127.0.0.1", ports.https_primary)},
        {"httpLocalhost", origin("http", "localhost", ports.http_primary)},
        {"httpsLocalhost", origin("https", "localhost", ports.https_primary)},
        {"httpOther", origin("http", "127.0.0.2", ports.http_other)},
        {"httpsOther", origin("https", "127.0.0.2", ports.https_other)}}},
  };
}

Status write_json_file(const std::filesystem::path& path, const Json& doc) {
  std::filesystem::path temp = path;
  // Appends to the file name, "server.json" becoming "server.json.tmp", so both names share a
  // folder and the rename stays within one file system.
  temp += ".tmp";
  {
    // The enclosing block closes the stream before the rename below.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << '\n';
    // A failed open is caught here too, since writing to a stream that did not open leaves it in
    // the failed state.
    if (!out) return fail("testEndpoints.writeFailed", temp.string());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return fail("testEndpoints.writeFailed", path.string() + ": " + ec.message());
  return {};
}

}  // namespace qm::test_endpoints
