#pragma once

// Every outside address the client reaches on its own, in one record: the
// egress check after a connect, the delay probe's check pages, the speed
// tests, the Cloudflare trace, the IP geolocation service, the DNS check
// names, the update manifest and the TUN service's loopback port. The defaults are the production values. A test (or
// a packager) may override any of them with a JSON file named by the
// environment variable QUENMOOR_ENDPOINTS; nothing in the user interface
// changes them. tools/endpoints/README.md documents every member.
//
// Subscription, provider and rule-set URLs are not here: the user gives them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm {

inline constexpr std::string_view kEndpointsEnv = "QUENMOOR_ENDPOINTS";

// The largest override file read.
inline constexpr std::size_t kMaxEndpointsFileBytes = 65'536;

// The built-in update manifest URL of this build; empty when the build names
// none (then there is no update check against a built-in address).
std::string default_update_manifest_url();

struct Endpoints {
  // The egress check of a connect, in its fixed order: two pages that answer
  // 204 at "/generate_204", then a captive-portal success page in HTML at
  // "/library/test/success.html" and one in plain text at "/success.txt".
  std::array<std::string, 4> egress_check_urls = {
      "https://cp.cloudflare.com/generate_204",
      "https://www.gstatic.com/generate_204",
      "https://captive.apple.com/library/test/success.html",
      "https://detectportal.firefox.com/success.txt",
  };
  // The delay probe's two check pages, Cloudflare's first, then Google's;
  // each answers 204 without a body.
  std::array<std::string, 2> delay_check_urls = {
      "https://cp.cloudflare.com/generate_204",
      "https://www.google.com/generate_204",
  };
  // The download test's four large files, asked in this order.
  std::array<std::string, 4> speed_download_urls = {
      "https://speed.cloudflare.com/__down?bytes=2147483648",
      "https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb",
      "https://proof.ovh.net/files/1Gb.dat",
      "https://speed.hetzner.de/1GB.bin",
  };
  // The upload test's endpoint: takes a POST body and answers the header
  // "cf-meta-upload-bytes" with the count it received.
  std::string speed_upload_url = "https://speed.cloudflare.com/__up";
  // The Cloudflare trace on a host reachable over IPv4 and IPv6, and on one
  // reachable over IPv6 only.
  std::string trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  std::string trace_ipv6_url = "https://[2606:4700:4700::1111]/cdn-cgi/trace";
  // The IP geolocation service (the "IPWHOIS" source of the exit check).
  std::string geo_ip_url = "https://ipwho.is/";
  // The network check's host names: a public DNS resolver, a large
  // technology company's site, a large search engine.
  std::array<std::string, 3> dns_check_names = {"dns.google", "www.apple.com", "www.google.com"};
  // The update manifest (".../latest.json"); empty: none.
  std::string update_manifest_url = default_update_manifest_url();
  // An extra PEM file of trusted CA certificates, added to the system's for
  // every request the client makes to the addresses above; empty: none.
  std::string ca_file;
  // The key update packages are checked with when this build carries none
  // (a test build; the test server's key, made fresh at each start); empty:
  // none. A build's own key is never replaced.
  std::string update_public_key;
  // The TUN service's port on 127.0.0.1 (the installed service's own, 47653);
  // tests move it so that parallel runs never share one service.
  std::uint16_t tun_service_port = 47653;

  bool operator==(const Endpoints&) const = default;
};

// The record with the override file's members put over the defaults.
// Errors: key "native.endpointsInvalid", detail naming the file and the
// member ("<path>: member \"traceUrl\": not an http or https URL").
Result<Endpoints> parse_endpoints(std::string_view json_text, std::string_view source = "endpoints");

// Reads the file (at most kMaxEndpointsFileBytes) and parses it.
Result<Endpoints> load_endpoints_file(const std::string& path);

// The record in force: the defaults when QUENMOOR_ENDPOINTS is unset or
// empty, else the file it names. On an error the caller logs it and keeps
// Endpoints{}.
Result<Endpoints> load_endpoints();

// load_endpoints, or the defaults when the file cannot be used (the caller
// that reports the error reads it through load_endpoints).
Endpoints endpoints_in_force();

// The record as an override file that sets every member; parse_endpoints of
// it gives the record back.
Json endpoints_to_json(const Endpoints& endpoints);

// True for an absolute http or https URL with a host, at most 8,192 bytes,
// without white space or control characters.
bool is_http_url(std::string_view text);

}  // namespace qm
