/*
 * Runs service checks over HTTP through a proxy and turns the answers into timed results.
 * run_unlock_checks spreads a few ids over a thread pool, and each branch calls
 * unlock_check_dispatch, which builds one Check and lets check_service send the requests that id
 * needs. Each request ends in send_unlock_request, which folds full answers, broken bodies and
 * failures into one UnlockResponse for the evaluate functions to judge. Checks share no client;
 * the branches of a chunk share only the result list, where each has its own slot.
 */
#include "checks/check_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/strings.h"
#include "base/utf8.h"
#include "base/message_keys.h"
#include "checks/service_sites.h"
#include "checks/verdict_helpers.h"
#include "checks/verdicts.h"
#include "net/local_proxy_url.h"
#include "host/fan_out.h"

namespace qm::checks {

namespace {

using std::chrono::seconds;

constexpr std::string_view kDisneyDevicesBody =
    R"({"deviceFamily":"browser","applicationRuntime":"chrome","deviceProfile":"windows","attributes":{}})";
constexpr std::string_view kDaznStartupBody =
    R"({"Version":"2","LandingPageKey":"generic","Languages":"en","Platform":"web","Manufacturer":"","PromoCode":"","PlatformAttributes":{}})";

std::string url(std::string_view site, std::string_view path) { return std::string(site) + std::string(path); }

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One bad byte rejects the whole value, while an empty value passes.
bool printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F &&
                                                         static_cast<unsigned char>(c) < 0x80); });
}

// The steps of one check, on one client so a chain reuses its connection.
class Check {
 public:
  // The order of the members matters. The callback runs inside this constructor if the stop was
  // already requested, so client_ must exist first. On destruction abort_on_stop_ goes first and
  // waits for a callback running on another thread, so abort never touches a dead client. via is
  // kept by reference and must outlive the Check.
  Check(const CheckClient& via) : via_(via), abort_on_stop_(via.stop, [this] { client_.abort(); }) {}

  UnlockResponse get(std::string target, long timeout_s) {
    return send({std::move(target), seconds(timeout_s), std::nullopt, std::nullopt});
  }
  UnlockResponse send(const UnlockRequest& request) { return send_unlock_request(client_, via_, request); }

 private:
  const CheckClient& via_;
  http::Client client_;
  std::stop_callback<std::function<void()>> abort_on_stop_;
};

std::string bahamut_device_id(std::string_view body) {
  std::string raw = extract_text_field(body, "deviceid", 80);
  std::string id;
  for (char c : raw) {
    if (id.size() == 64) break;
    // Only characters that need no escaping in a query survive, since the id is appended to the
    // token URL as it is. "ab-c_9!?x" becomes "ab-c_9x", and "+++***" becomes empty, which ends
    // the chain in check_service.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) id.push_back(c);
  }
  return id;
}

// Picks the request chain by exact, case-sensitive id. Steps run one after another on the same
// client, so the time-outs of a chain add up. A step that is left out is passed to the evaluate
// function as an empty answer or a made-up failure, so that function can see how far the chain
// got.
UnlockOutcome check_service(Check& check, std::string_view id) {
  namespace s = sites;
  if (id == "chatgpt") {
    UnlockResponse first = check.get(url(s::kChatgptApi, "/compliance/cookie_requirements"), 5);
    // Sent whatever became of the first request, because the verdict weighs both answers.
    UnlockResponse second = check.get(url(s::kChatgptIos, "/"), 3);
    return evaluate_chatgpt(first, second);
  }
  if (id == "claude") return evaluate_claude(check.get(url(s::kClaude, "/"), 8));
  if (id == "gemini") return evaluate_gemini(check.get(url(s::kGemini, "/"), 8));
  if (id == "copilot") return evaluate_copilot(check.get(url(s::kCopilot, "/"), 8));
  if (id == "perplexity") return evaluate_perplexity(check.get(url(s::kPerplexity, "/"), 8));
  if (id == "metaai") return evaluate_metaai(check.get(url(s::kMetaAi, "/"), 8));
  if (id == "netflix") {
    UnlockResponse first = check.get(url(s::kNetflix, "/title/81280792"), 5);
    // After a time-out or failed connection the second title is not requested. It takes over the
    // first one's error kind, so the rule sees two equal failures without another wait of up to 3
    // seconds.
    UnlockResponse second = is_timeout_or_connect(first.error_kind) ? failed_response(first.error_kind)
                                                                    : check.get(url(s::kNetflix, "/title/70143836"), 3);
    return evaluate_netflix(first, second);
  }
  if (id == "disney") {
    UnlockResponse devices = check.send({url(s::kDisneyDevices, "/devices"), seconds(5),
                                         std::string(kDisneyDevicesBody), std::string(s::kDisneyClientToken)});
    // Stays empty when the device call failed, gave 403 or named a forbidden location. The body is
    // lower-cased first, so "Forbidden-Location" matches too.
    MaybeAnswer home;
    if (devices.error_kind.empty() && devices.status != 403 &&
        !contains(lower_ascii(devices.body), "forbidden-location")) {
      home = check.get(url(s::kDisney, "/"), 3);
    }
    return evaluate_disney(devices, home);
  }
  if (id == "youtube") return evaluate_youtube(check.get(url(s::kYoutube, "/premium"), 8));
  if (id == "prime") return evaluate_prime(check.get(url(s::kPrime, "/"), 8));
  if (id == "max") return evaluate_max(check.get(url(s::kMax, "/"), 8));
  if (id == "paramount") return evaluate_paramount(check.get(url(s::kParamount, "/"), 8));
  if (id == "peacock") return evaluate_peacock(check.get(url(s::kPeacock, "/"), 8));
  if (id == "hulu") return evaluate_hulu(check.get(url(s::kHulu, "/"), 8));
  if (id == "dazn") {
    return evaluate_dazn(check.send({url(s::kDaznStartup, "/misl/v5/Startup"), seconds(8),
                                     std::string(kDaznStartupBody), std::nullopt}));
  }
  if (id == "abema") return evaluate_abema(check.get(url(s::kAbema, "/v1/ip/check?device=android"), 8));
  if (id == "bahamut") {
    UnlockResponse device = check.get(url(s::kBahamut, "/ajax/getdeviceid.php"), 3);
    std::string device_id = bahamut_device_id(device.body);
    // Without an answer or a usable id there is nothing to ask a token for, so both later steps
    // are passed as absent.
    if (is_timeout_or_connect(device.error_kind) || device_id.empty()) {
      return evaluate_bahamut(device, std::nullopt, std::nullopt);
    }
    UnlockResponse token = check.get(url(s::kBahamut, "/ajax/token.php?adID=89422&sn=37783&device=" + device_id), 3);
    MaybeAnswer home;
    // A failed token request has an empty body, so it also skips the home page, but the token
    // answer itself still reaches the verdict.
    if (contains(token.body, "animeSn")) home = check.get(url(s::kBahamut, "/"), 2);
    return evaluate_bahamut(device, token, home);
  }
  if (id == "bilibili") {
    std::string path = "/pgc/player/web/playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799"
                       "&fourk=1&fnver=0&fnval=16&session=" + bilibili_session(unix_ms_now()) + "&module=bangumi";
    return evaluate_bilibili(check.get(url(s::kBilibili, path), 8));
  }
  if (id == "bbc") {
    return evaluate_bbc(check.get(
        url(s::kBbc, "/mediaselector/6/select/version/2.0/mediaset/pc/vpid/bbc_one_london/format/json/jsfunc/JS_callbacks0"),
        8));
  }
  if (id == "iqiyi") return evaluate_iqiyi(check.get(url(s::kIqiyi, "/"), 8));
  if (id == "kktv") return evaluate_kktv(check.get(url(s::kKktv, "/v3/ipcheck"), 8));
  if (id == "viu") return evaluate_viu(check.get(url(s::kViu, "/"), 8));
  if (id == "mytvsuper") return evaluate_mytvsuper(check.get(url(s::kMytvsuper, "/api/auth/getSession/self/"), 8));
  if (id == "spotify") return evaluate_spotify(check.get(url(s::kSpotify, "/"), 8));
  if (id == "tiktok") return evaluate_tiktok(check.get(url(s::kTiktok, "/"), 8));
  if (id == "apple") return evaluate_apple(check.get(url(s::kApple, "/pep/gcc"), 8));
  if (id == "wikipedia") {
    return evaluate_wikipedia(check.get(url(s::kWikipedia, "/w/index.php?title=Wikipedia:Sandbox&action=edit"), 8));
  }
  if (id == "reddit") return evaluate_reddit(check.get(url(s::kReddit, "/"), 8));
  // Reached only by an id that no branch above handles. unlock_check_dispatch filters by
  // is_service_id first, so a new service needs a branch here as well as its entry in that table.
  return make_outcome(UnlockStatus::kUnknown, {}, "service");
}

}  // namespace

Result<CheckClient> unlock_proxy_client(std::uint16_t port, std::string ca_file) {
  // Port 0 is refused before any client is built. On success timeout_scale stays 1 and stop stays
  // an empty token, which never fires unless the caller assigns one.
  if (port == 0) return fail(keys::kUnlockNeedConnection);
  CheckClient client;
  client.proxy = local_proxy_url(port);
  client.ca_file = std::move(ca_file);
  return client;
}

std::string collect_unlock_headers(const http::Headers& headers) {
  std::string text;
  std::size_t chars = 0;  // every kept byte is printable ASCII, so bytes are characters
  // The outer loop runs over the names, so cookies come before locations whatever the order of the
  // headers. Names are compared exactly, in lower case.
  for (std::string_view name : {"set-cookie", "location"}) {
    for (const auto& [key, value] : headers) {
      if (key != name || !printable(value)) continue;
      if (chars >= kHeaderTextCap) return text;
      // The line feed counts towards the cap but is not cut by it, so the text can end one
      // character over. With a cap of 4096 and 4001 characters held, a 200-character value is cut
      // to 95 and the total becomes 4097.
      std::string_view taken = std::string_view(value).substr(0, kHeaderTextCap - chars);
      text.append(taken);
      text.push_back('\n');
      chars += taken.size() + 1;
    }
  }
  return text;
}

UnlockResponse send_unlock_request(http::Client& client, const CheckClient& via, const UnlockRequest& request) {
  http::Request req;
  req.method = request.body ? "POST" : "GET";
  req.url = request.url;
  req.user_agent = std::string(kBrowserAgent);
  req.headers = {{"accept-language", "en-US,en;q=0.9"}, {"accept", "text/html,application/json;q=0.9,*/*;q=0.8"}};
  // Matched anywhere in the URL, so these two headers go only with requests that name this domain.
  if (contains(request.url, sites::kDaznApiDomain)) {
    req.headers.emplace_back("origin", std::string(sites::kDaznOrigin));
    req.headers.emplace_back("referer", std::string(sites::kDaznOrigin) + "/");
  }
  if (request.bearer) req.headers.emplace_back("authorization", "Bearer " + *request.bearer);
  std::size_t sent = 0;
  if (request.body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body_size = request.body->size();
    // Hands out the body in pieces as large as the buffer allows and returns 0 once all is sent.
    // It borrows request and sent, which live until perform has returned.
    req.body_source = [&](std::span<char> buffer) {
      std::size_t n = std::min(buffer.size(), request.body->size() - sent);
      std::memcpy(buffer.data(), request.body->data() + sent, n);
      sent += n;
      return n;
    };
  }
  req.proxy = via.proxy;
  req.ca_file = via.ca_file;
  // The scale is applied to milliseconds, so fractions of a second survive: 5 seconds at 1.5 give
  // 7500.
  req.timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(request.timeout.count()) * 1000.0 * via.timeout_scale));
  req.body_limit = kBodyCap;
  req.max_redirects = kMaxRedirects;
  // What the last answer's head said, for a body that fails after it.
  std::string last_url = request.url;
  // Only notes the target; the empty return lets the redirect go on.
  req.redirect_hook = [&](const http::RedirectAttempt& attempt) -> std::optional<std::string> {
    last_url = attempt.target;
    return std::nullopt;
  };
  std::optional<std::pair<long, http::Headers>> head;
  // A later head replaces an earlier one, so the status kept belongs to the last answer. Returning
  // true lets the request continue to its body.
  req.head_check = [&](long status, const http::Headers& headers) {
    head.emplace(status, headers);
    return true;
  };

  UnlockResponse answer;
  std::expected<http::Response, http::Failure> got = client.perform(req);
  if (got) {
    answer.final_url = got->final_url;
    answer.status = static_cast<std::uint16_t>(std::clamp<long>(got->status, 0, 65535));
    answer.header_text = collect_unlock_headers(got->headers);
    // The body cap can cut through a character. The repair turns the remains into U+FFFD, so the
    // text may end up slightly longer than kBodyCap.
    answer.body = lossy_utf8(got->body);
  } else if (got.error().kind == http::FailureKind::kBodyRead && head && !got.error().aborted) {
    // The head arrived but the body broke off. Status and headers are kept and error_kind stays
    // empty, so a verdict can still rest on, say, a 403. An aborted request is kept out of this
    // branch and counts as a failed one.
    answer.final_url = last_url;
    answer.status = static_cast<std::uint16_t>(std::clamp<long>(head->first, 0, 65535));
    answer.header_text = collect_unlock_headers(head->second);
  } else {
    // The address is the one asked for, even if redirects were followed. Whatever is not a
    // time-out becomes "connect", including too many redirects and an abort.
    answer.final_url = request.url;
    answer.error_kind = got.error().timed_out ? "timeout" : "connect";
  }
  // A status of 0 would read as a failed request; no server sends one.
  if (answer.error_kind.empty() && answer.status == 0) answer.error_kind = "connect";
  return answer;
}

UnlockResult build_unlock_result(std::string_view node_id, std::string_view service_id, const UnlockOutcome& outcome,
                                 std::chrono::steady_clock::time_point start) {
  // Latency comes from the steady clock, so a change of the system time cannot distort it;
  // tested_at needs the wall clock.
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  UnlockResult result;
  result.service_id = std::string(service_id);
  // Cuts an overlong node id rather than refusing it.
  result.node_id = first_chars(node_id, kNodeIdChars);
  result.status = outcome.status;
  result.region = outcome.region;
  result.message = outcome.message;
  result.error_code = outcome.error_code;
  result.latency_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  result.tested_at = unix_ms_now();
  return result;
}

UnlockResult unlock_check_dispatch(const CheckClient& via, std::string_view node_id, std::string_view service_id) {
  auto start = std::chrono::steady_clock::now();
  // Answers before a Check exists, so an unknown id opens no connection.
  if (!is_service_id(service_id)) {
    return build_unlock_result(node_id, service_id, make_outcome(UnlockStatus::kUnknown, {}, "service"), start);
  }
  Check check(via);
  // check_service runs while the arguments are evaluated, before the body of build_unlock_result
  // reads the clock, so the latency covers the whole chain.
  return build_unlock_result(node_id, service_id, check_service(check, service_id), start);
}

std::vector<UnlockResult> run_unlock_checks(const CheckClient& via, std::string_view node_id,
                                            const std::vector<std::string>& ids, boost::asio::thread_pool& pool,
                                            std::function<void(std::stop_token)> beside) {
  // A chunk that is too large is refused whole, not shortened.
  if (ids.empty() || ids.size() > kMaxChunk) return {};
  // Each branch writes its own slot of this shared list, so one past the
  // backstop never touches the caller's frame.
  auto results = std::make_shared<std::vector<UnlockResult>>(ids.size());
  std::vector<host::Branch> branches;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // via, node and id are copied too, because a branch may outlive this call and the caller's
    // arguments. The branch's own stop token is not used; a check ends early through via.stop,
    // which Check watches.
    branches.push_back([results, i, via, node = std::string(node_id), id = ids[i]](std::stop_token) {
      (*results)[i] = unlock_check_dispatch(via, node, id);
    });
  }
  // Added last so that branch i stays check i and ended[i] belongs to ids[i].
  if (beside) branches.push_back(std::move(beside));
  auto start = std::chrono::steady_clock::now();
  std::vector<bool> ended = host::run_branches(pool, std::move(branches), kUnlockChunkBackstop, via.stop);
  std::vector<UnlockResult> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The slot is read only if its branch has ended, since a branch still running may be writing
    // to it. The substitute result measures its latency from the start of the chunk.
    out[i] = ended[i] ? (*results)[i]
                      : build_unlock_result(node_id, ids[i], make_outcome(UnlockStatus::kUnknown, {}, "timeout"), start);
  }
  return out;
}

std::string bilibili_session(std::int64_t unix_ms) {
  std::uint64_t value = static_cast<std::uint64_t>(unix_ms < 0 ? 0 : unix_ms);
  std::string hex(32, '0');
  // Fills digits from the right and stops once the value is used up, leaving the leading zeros.
  // 0x1234abcd gives 24 zeros and then "1234abcd"; zero and negative times give 32 zeros.
  for (std::size_t i = 32; i-- > 0 && value != 0; value >>= 4) hex[i] = "0123456789abcdef"[value & 0xF];
  return hex;
}

}  // namespace qm::checks
