#include "subscriptions/custom_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <memory>
#include <utility>

#include "base/app_identity.h"
#include "base/await_answer.h"
#include "base/message_keys.h"
#include "base/messages.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "connection/connection_view.h"
#include "connection/local_proxy.h"
#include "connection/core_process.h"
#include "host/args.h"
#include "host/runtime.h"
#include "net/http_client.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "sidecar/rule_set_decoding.h"
#include "subscriptions/subscription_fetch.h"
#include "subscriptions/subscriptions_commands.h"
#include "subscriptions/subscriptions_store.h"

namespace qm {

namespace {

constexpr const char* kInvalidUrl = keys::kCustomRulesInvalidUrl;
constexpr const char* kInvalidFile = keys::kCustomRulesInvalidFile;
constexpr const char* kTooLarge = keys::kCustomRulesTooLarge;

Result<std::string> fetch_rules(const ParsedUrl& url, const std::string& proxy, const std::string& ca_file) {
  http::Request request;
  request.url = url.href;
  request.proxy = proxy;
  request.timeout = kRuleDownloadTimeout;
  request.body_limit = kRuleFileLimit;
  request.max_redirects = kRuleMaxRedirects;
  request.ca_file = ca_file;
  request.redirect_hook = [](const http::RedirectAttempt& attempt) -> std::optional<std::string> {
    return check_rules_redirect(attempt.previous.empty() ? std::string_view() : attempt.previous.back(),
                                attempt.target);
  };
  // The client's own texts (English, with the redacted address) go to the
  // log; the page gets a key it can put into the user's language.
  auto response = http::perform(request);
  if (!response) return fail(keys::kCustomRulesDownloadFailed, response.error().text);
  if (response->status >= 400 && response->status <= 599) {
    return fail_with(keys::kCustomRulesHttpStatus, {{"status", Json(http::status_text(response->status))}},
                     "for url (" + redact_url(response->final_url) + ")");
  }
  // The client keeps at most the limit and flags the rest; content over the
  // limit is refused as the decoding would refuse it, with the size the
  // answer announced.
  if (response->body_over_limit) {
    std::optional<std::uint64_t> size = announced_size(*response, kRuleFileLimit);
    return fail_with(kTooLarge, size ? MessageValues{{"size", Json(*size)}} : MessageValues{});
  }
  return std::move(response->body);
}

Result<Json> decode_with_core(std::string_view bytes) {
  ASSIGN_OR_RETURN(std::filesystem::path core, locate_sidecar(kCoreSidecarName));
  return decode_rule_set(core, bytes);
}

// The source name of a picked file: its last component, as text.
std::string file_source_name(const std::filesystem::path& path) { return lossy_utf8(path.filename().string()); }

// The size a refusal of `error` names: the value it carries, else the
// picked file's size on disk; nothing when neither is known.
std::optional<std::uint64_t> refused_size(const Error& error, const std::optional<std::filesystem::path>& file) {
  for (const auto& [name, value] : error.values) {
    if (name == "size" && value.is_number_unsigned()) return value.get<std::uint64_t>();
  }
  std::error_code failed;
  std::uintmax_t size = file ? std::filesystem::file_size(*file, failed) : 0;
  if (!file || failed) return std::nullopt;
  return size;
}

// A rule file past the limit of its form, refused before it is decoded or
// stored, naming it as the user gave it (the file's name, or the address
// without its userinfo and query), its size and the limit.
Error rule_file_too_large(const std::string& name, std::optional<std::uint64_t> size, std::size_t limit) {
  MessageValues values{{"name", Json{{"literal", name}}}, {"limit", Json(limit)}};
  if (size) values.emplace_back("size", Json(*size));
  return Error{keys::kErrorRuleFileTooLarge,
               "rule file of " + (size ? std::to_string(*size) + " bytes" : "unknown size") + " over " +
                   std::to_string(limit) + " bytes",
               std::move(values)};
}

}  // namespace

Result<ParsedUrl> validate_rules_url(std::string_view text, RulesUrlSchemes schemes) {
  return require_web_url(text, schemes, kInvalidUrl);
}

std::optional<std::string> check_rules_redirect(std::string_view from, std::string_view to) {
  Result<ParsedUrl> target = parse_absolute_url(to);
  if (!target || (target->scheme != "http" && target->scheme != "https")) return "redirect to a refused scheme";
  if (from.starts_with("https:") && target->scheme == "http") return "redirect from https to http refused";
  return std::nullopt;
}

RuleImportServices default_rule_import_services(std::string ca_file) {
  RuleImportServices services;
  services.fetch = [ca_file = std::move(ca_file)](const ParsedUrl& url, const std::string& proxy) {
    return fetch_rules(url, proxy, ca_file);
  };
  services.decode = decode_with_core;
  return services;
}

Result<std::string> read_rule_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kRuleFileLimit);
  if (bytes) return std::move(*bytes);
  const platform::FileReadError& error = bytes.error();
  switch (error.failure) {
    case platform::FileReadFailure::kNotRegular:
      return fail(kInvalidFile, error.text);
    case platform::FileReadFailure::kTooLarge:
      return fail(kTooLarge);
    case platform::FileReadFailure::kMissing:
    case platform::FileReadFailure::kSystem:
      break;
  }
  return fail(keys::kCustomRulesReadFailed, error.text);
}

Result<OrderedJson> import_custom_rules_blocking(const RuleImportInput& input, const RuleImportServices& services) {
  Result<std::string> read;
  std::string source;
  std::string shown;  // the source as a refusal names it
  if (input.url) {
    ASSIGN_OR_RETURN(ParsedUrl url, validate_rules_url(*input.url, RulesUrlSchemes::kHttpOrHttps));
    read = services.fetch(url, input.proxy);
    source = *input.url;
    shown = redact_url(source);
  } else if (input.file) {
    read = read_rule_file(*input.file);
    source = file_source_name(*input.file);
    shown = source;
  } else {
    return fail(kInvalidFile, "neither a URL nor a file");
  }
  if (!read && read.error().key == kTooLarge) {
    return std::unexpected(rule_file_too_large(shown, refused_size(read.error(), input.file), kRuleFileLimit));
  }
  if (!read) return std::unexpected(std::move(read).error());
  std::string bytes = std::move(*read);
  if (bytes.empty()) {
    return std::unexpected(Error{keys::kCustomRulesEmptyFile, "empty rule file", {{"name", Json{{"literal", shown}}}}});
  }
  // By its size alone, before it is decoded: the decoding refuses these
  // sizes as well, unnamed, and this also keeps a fetch seam that returns
  // more than it should from reaching the store.
  if (std::optional<std::size_t> limit = rule_file_limit_passed(bytes)) {
    return std::unexpected(rule_file_too_large(shown, bytes.size(), *limit));
  }
  ASSIGN_OR_RETURN(Json decoded, services.decode(bytes));
  if (!decoded.is_object() || decoded.size() != 1) return fail(kInvalidFile, "decoding answered no single member");

  std::string digest = sha256_hex(bytes);
  RETURN_IF_ERROR(atomic_write_file(input.storage_dir / digest, bytes));
  OrderedJson answer = OrderedJson::object();
  answer["source"] = std::move(source);
  answer["size"] = bytes.size();
  answer["digest"] = std::move(digest);
  for (auto& [key, value] : decoded.items()) answer[key] = value;
  return answer;
}

platform::FilePickRequest rule_file_request() {
  return platform::FilePickRequest{
      {platform::FileFilter{"Rule sets", {"srs", "json", "jsonc", "yaml", "yml", "txt", "list", "mrs"}}}, {}};
}

boost::asio::awaitable<platform::FilePick> pick_rule_file(platform::FileDialog& dialog) {
  return await_answer<platform::FilePick>(
      [&dialog](Answerer<platform::FilePick> answer) { dialog.pick_file(rule_file_request(), answer); },
      fail("the file dialog closed without answering"));
}

namespace {

// The proxy to download through, "" for direct. Reads the published view:
// an import never waits for a connect.
Result<std::string> proxy_for_import(const PublishedConnection& connection, bool via_proxy, bool has_url) {
  std::shared_ptr<const ConnectionView> view = connection.read();
  if (view->poisoned) return fail(keys::kConnectionBusy);
  std::optional<LocalProxy> proxy = view->local_proxy();
  if (!via_proxy || !has_url) return std::string();
  if (!proxy->connected()) return fail(keys::kCustomRulesProxyRequired);
  return proxy->url();
}

}  // namespace

boost::asio::awaitable<Result<OrderedJson>> import_custom_rules(host::Invoke& call) {
  CO_ASSIGN_OR_RETURN(std::optional<std::string> url, host::optional_arg<std::string>(call, "url"));
  CO_ASSIGN_OR_RETURN(bool via_proxy, host::arg<bool>(call, "viaProxy"));
  CO_ASSIGN_OR_RETURN(std::shared_ptr<PublishedConnection> connection, host::state<PublishedConnection>(call, "connection"));
  CO_ASSIGN_OR_RETURN(std::string proxy, proxy_for_import(*connection, via_proxy, url.has_value()));

  RuleImportInput input;
  input.url = std::move(url);
  input.proxy = std::move(proxy);
  if (!input.url) {
    CO_ASSIGN_OR_RETURN(std::shared_ptr<platform::FileDialog> dialog,
                        host::state<platform::FileDialog>(call, "dialog"));
    CO_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> picked, co_await pick_rule_file(*dialog));
    if (!picked) co_return OrderedJson(nullptr);
    input.file = std::move(picked);
  }
  input.storage_dir = platform::resolve_app_dirs(kAppIdentifier).data / kRuleSourcesDir;
  // The same trusted certificates as every other download the client makes.
  std::string ca_file = download_options_for(call).ca_file;
  // Named: see host/command_table.h.
  auto body = [&input, &ca_file] { return import_custom_rules_blocking(input, default_rule_import_services(ca_file)); };
  co_return co_await call.runtime->run_network(body);
}

}  // namespace qm
