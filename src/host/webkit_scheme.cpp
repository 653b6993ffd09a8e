#include "host/webkit_scheme.h"

#include <libsoup/soup.h>

#include <cstring>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace qm::host {

namespace {

constexpr std::string_view kPageHost = "app";

// Another host under our scheme is a different origin: it must never see
// the pages (and so the bridge) of this one.
bool is_page_host(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  bool ours = host && kPageHost == host && g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return ours;
}

void free_body(gpointer body) { delete static_cast<std::string*>(body); }

void finish(WebKitURISchemeRequest* request, PageResponse page, bool with_body) {
  auto* body = new std::string(with_body ? std::move(page.body) : std::string());
  gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  // Both places need the type: the response's own field decides how the
  // view treats the body (without it the page becomes a download), while the
  // Content-Type header is dropped unless it is in the map, and with nosniff
  // a script without that header refuses to run.
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
  if (!page.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", page.policy.c_str());
  for (const auto& [name, value] : PageServer::common_headers()) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the map
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

PageResponse plain(int status, std::string text) {
  PageResponse page;
  page.status = status;
  page.content_type = "text/plain";
  page.body = std::move(text);
  return page;
}

void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const PageServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_page_host(uri)) {
    spdlog::warn("web view asked for {}, which is not a page of this client", uri);
    finish(request, plain(404, "not found"), true);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  bool head = method && std::strcmp(method, "HEAD") == 0;
  if (method && !head && std::strcmp(method, "GET") != 0) {
    finish(request, plain(405, "method not allowed"), true);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  finish(request, pages.serve(path ? path : "/"), !head);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageServer& pages) {
  webkit_web_context_register_uri_scheme(context, kWebkitScheme, serve_page_request,
                                         const_cast<PageServer*>(&pages), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kWebkitScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kWebkitScheme);
}

bool is_page_uri(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  std::string_view origin(kWebkitOrigin);
  if (!text.starts_with(origin)) return false;
  text.remove_prefix(origin.size());
  return text.empty() || text.front() == '/' || text.front() == '?' || text.front() == '#';
}

}  // namespace qm::host
