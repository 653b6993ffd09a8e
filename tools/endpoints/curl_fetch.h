#pragma once

// A blocking libcurl GET/POST for the endpoint server's tests. Never uses a
// proxy from the environment; every request has a time limit.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qm::tools {

struct FetchOptions {
  std::string method = "GET";
  std::string body = {};  // sent with POST
  std::vector<std::string> headers = {};  // "Name: value"
  std::string ca_file = {};  // empty: the system's store
  bool follow_redirects = false;
  std::chrono::milliseconds timeout{10'000};
};

struct FetchResult {
  int curl_code = 0;  // CURLcode; 0 is success
  std::string error;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last answer only
  std::string body;
  std::string effective_url;
  double seconds = 0;  // total time of the transfer
};

FetchResult fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace qm::tools
