/*
 * Checks the profile rewrite and the proxy port test through their public functions, comparing
 * exact output text or exact error text. The rewrite tests need no system state: they feed JSON
 * text with chosen settings and look at what comes back. The port tests use real loopback sockets
 * and, in one case, lower this process's descriptor limit, so they depend on the order in which
 * sockets are opened, closed and probed. A plain bind without address reuse serves as the
 * independent witness of whether a port is really held.
 */
#include "settings/profile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Listener;

// The entry point that default settings produce, with members in sorted order because it is
// spliced into expected output byte for byte.
const char* kMixedIn = R"({"listen":"127.0.0.1","listen_port":2080,"tag":"mixed-in","type":"mixed"})";

// Folds success and failure into one string so that a single table can hold both. A rewritten
// profile starts with "{", so it cannot be mistaken for the "error " prefix.
std::string outcome(const Result<std::string>& r) { return r ? *r : "error " + r.error().text(); }

TEST(ValidateCoreConfig, RewritesTheEntryPointAndRefusesWhatCannotRun) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string log = R"("log":{"level":"info","timestamp":true})";
  // Each row compares the whole output, so a leftover such as the tun inbound or "sniff" fails it.
  // Letter case is folded for member names but not for values: "Inbounds" is accepted, while the
  // type "Mixed" is not a mixed inbound. Likewise an exact repeat of "inbounds" resolves to the
  // later one, but "Inbounds" beside "inbounds" is ambiguous and refused.
  const Case cases[] = {
      {R"({"route":{},"outbounds":[],"dns":{},"inbounds":[{"type":"tun","tag":"t"},)"
       R"({"type":"mixed","tag":"mine","listen":"::","listen_port":7,"sniff":true}]})",
       R"({"dns":{},"inbounds":[)" + std::string(kMixedIn) + "]," + log + R"(,"outbounds":[],"route":{}})"},
      {R"({"log":{"level":"trace","output":"/tmp/x"},"inbounds":[{"type":"mixed"}]})",
       R"({"inbounds":[)" + std::string(kMixedIn) + "]," + log + "}"},
      {R"({"experimental":{"cache_file":{}},"services":[1],"inbounds":[{"type":"mixed"}]})",
       R"({"inbounds":[)" + std::string(kMixedIn) + "]," + log + "}"},
      {R"({"inbounds":[1,null,{"type":1},{"tag":"x"},{"type":"mixed"}]})",
       R"({"inbounds":[)" + std::string(kMixedIn) + "]," + log + "}"},
      {R"({"inbounds":[],"outbounds":[]})", "error native.configNoMixedInbound"},
      {R"({"inbounds":[{"type":"Mixed"}]})", "error native.configNoMixedInbound"},
      {R"({"outbounds":[]})", "error native.configNoInbounds"},
      {R"({"inbounds":{}})", "error native.configNoInbounds"},
      {R"({"inbounds":null})", "error native.configNoInbounds"},
      {R"([{"inbounds":[{"type":"mixed"}]}])", "error native.configNotObject"},
      {"", "error native.configInvalid"},
      {R"({"inbounds":[{"type":"mixed"}]} {})", "error native.configInvalid"},
      {"{\"inbounds\":[{\"type\":\"mixed\"}],\"x\":\"\xC3\x28\"}", "error native.configInvalid"},
      {R"({"inbounds":[{"type":"mixed"}],"route":{"rule_set":[{"type":"local","path":"/etc/x"}]}})",
       R"(error {"key":"native.tunConfigForbiddenOption","values":{"option":"rule_set"}})"},
      // Repeated members: the later one counts.
      {R"({"inbounds":[],"inbounds":[{"type":"mixed"}]})",
       R"({"inbounds":[)" + std::string(kMixedIn) + "]," + log + "}"},
      // The core reads a member in any letter case: what the client owns
      // goes in every spelling, and an option it refuses is refused so.
      {R"({"Log":{"Output":"/tmp/x"},"LOG":{"level":"trace"},"Experimental":{"Clash_API":{"External_Controller":"0.0.0.0:9090"},)"
       R"("Cache_File":{"Path":"/x"}},"Services":[{"type":"resolved"}],"inbounds":[{"type":"mixed"}]})",
       R"({"inbounds":[)" + std::string(kMixedIn) + "]," + log + "}"},
      {R"({"Inbounds":[{"type":"mixed","listen":"0.0.0.0"}]})", R"({"inbounds":[)" + std::string(kMixedIn) + "]," + log + "}"},
      {R"({"Inbounds":[{"type":"mixed","listen":"0.0.0.0"}],"inbounds":[{"type":"mixed"}]})",
       R"(error {"key":"native.configAmbiguousMember","values":{"option":"inbounds"}})"},
      {R"({"inbounds":[{"type":"mixed"}],"NTP":{"Write_To_System":true}})",
       R"(error {"key":"native.configForbiddenSystemChange","values":{"option":"write_to_system"}})"},
      {R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"tor","tag":"t","Executable_Path":"/bin/sh"}]})",
       R"(error {"key":"native.tunConfigForbiddenOption","values":{"option":"executable_path"}})"},
      {R"({"inbounds":[{"type":"mixed"}],"Outbounds":[{"Type":"socks","tag":"s","Listen_Port":1080}]})",
       R"(error {"key":"native.configForbiddenListener","values":{"option":"listen_port"}})"},
      // What the import's check refuses for the core's start, a save refuses.
      {R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"socks","tag":"a","detour":"gone"}]})",
       R"(error {"key":"native.configDependencyMissing","values":{"dependency":{"literal":"gone"},"outbound":{"literal":"a"}}})"},
      {R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"socks","tag":"a","detour":"a"}]})",
       R"(error {"key":"native.configDependencyCycle","values":{"cycle":{"literal":"a → a"}}})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validate_core_config_text(c.input, NetworkSettings{})), c.expected) << c.input;
}

TEST(ValidateCoreConfig, FollowsTheNetworkSettingsAndIsIdempotent) {
  NetworkSettings lan;
  lan.allow_lan = true;
  lan.proxy_port = 7890;
  std::string input = R"({"route":{"z":1,"a":2},"inbounds":[{"type":"mixed"}],"dns":{"b":1,"a":2}})";
  Result<std::string> once = validate_core_config_text(input, lan);
  ASSERT_TRUE(once);
  EXPECT_EQ(*once, R"({"dns":{"a":2,"b":1},"inbounds":[{"listen":"0.0.0.0","listen_port":7890,"tag":"mixed-in",)"
                   R"("type":"mixed"}],"log":{"level":"info","timestamp":true},"route":{"a":2,"z":1}})");
  // A second pass must change nothing: it finds the mixed inbound written by the first pass, and
  // drops and rebuilds the same log member.
  EXPECT_EQ(outcome(validate_core_config_text(*once, lan)), *once);
  Result<Json> document = validate_core_config(input, lan);
  ASSERT_TRUE(document);
  EXPECT_EQ(dump_json(*document), *once);

  NetworkSettings low;
  low.proxy_port = 80;
  // The settings are checked before the text is parsed, so a bad port is reported even though this
  // input is a good profile.
  EXPECT_EQ(validate_core_config(input, low).error().text(), "settings.portInvalid");
  NetworkSettings bad_tun;
  bad_tun.tun.stack = "System";
  EXPECT_EQ(validate_core_config(input, bad_tun).error().text(), "settings.tunStackInvalid");
}

TEST(ValidateCoreConfig, DecodesUpTo127LevelsAndRefuses128) {
  auto nested = [](std::size_t levels) {
    // The outer object is one level and the arrays supply the rest: for 127 levels that is 1 +
    // 126. The parser is given a maximum depth of 127, one below kMaxProfileNesting, so 128 levels
    // already fail as invalid JSON.
    return R"({"inbounds":[{"type":"mixed"}],"route":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  // 127 levels decode and then meet the option guard's own, smaller limit.
  EXPECT_EQ(validate_core_config(nested(127), NetworkSettings{}).error().text(), "native.tunConfigTooDeep");
  EXPECT_EQ(validate_core_config(nested(128), NetworkSettings{}).error().text(), "native.configInvalid");
}

TEST(ValidateCoreConfig, LimitsInputAndOutputToEightMebibytes) {
  // What the rewrite drops leaves room, so an input of exactly the limit is
  // examined and passes.
  auto padded = [](std::size_t total, const std::string& extra) {
    std::string head = R"({"inbounds":[{"type":"mixed"}],)" + extra + R"("pad":")";
    // The 2 is the closing quote and brace, which makes the text exactly `total` bytes long.
    // `total` must be at least the head plus 2, or the unsigned subtraction wraps.
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  // This member takes 318 bytes, all removed by the rewrite. The rewrite adds 97: the default
  // inbound is 57 bytes longer than the short one here, and the log member with its comma takes
  // 40. The output therefore ends 221 bytes under the limit, whereas without this member it would
  // be 97 over.
  std::string dropped = R"("experimental":")" + std::string(300, 'e') + R"(",)";
  std::string at_limit = padded(kMaxProfileBytes, dropped);
  ASSERT_EQ(at_limit.size(), kMaxProfileBytes);
  EXPECT_TRUE(validate_core_config(at_limit, NetworkSettings{}));
  EXPECT_EQ(validate_core_config(padded(kMaxProfileBytes + 1, dropped), NetworkSettings{}).error().text(),
            "native.configTooLarge");
  // Without anything to drop, the longer entry point pushes it over.
  EXPECT_EQ(validate_core_config(padded(kMaxProfileBytes, ""), NetworkSettings{}).error().text(), "native.configTooLarge");
}

// True when a plain bind (no SO_REUSEADDR) of 127.0.0.1:port fails.
bool plain_bind_refused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

// With every descriptor taken, the test listener cannot even be made: that
// is said as what it is, never as a busy port.
TEST(CheckProxyPort, NoDescriptorLeftIsNotAPortProblem) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor: with the limit there, none can be made.
  int lowest = ::fcntl(0, F_DUPFD, 0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit full = saved;
  // A new descriptor must be numbered below the soft limit. If 0 to 4 are open, the lowest free
  // number is 5, and a limit of 5 leaves none to hand out; those already open keep working.
  full.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  Status checked = check_proxy_port(std::uint16_t{20800});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Asserted only after the limit is restored: a failing ASSERT returns at once and would leave
  // the later tests without descriptors.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), R"({"key":"native.openFileLimit","values":{"limit":)" + std::to_string(lowest) + "}}");
}

TEST(CheckProxyPort, ALiveListenerIsBusyAndATimeWaitLeftoverIsNot) {
  {
    Listener live;
    NetworkSettings settings;
    settings.proxy_port = live.port();
    Status busy = check_proxy_port(settings);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(),
              R"({"key":"native.proxyPortUnavailable","values":{"port":)" + std::to_string(live.port()) + "}}");
    settings.allow_lan = true;
    EXPECT_FALSE(check_proxy_port(settings));
    EXPECT_FALSE(check_proxy_port(live.port()));
  }

  // An earlier core's listener that served one connection and closed it
  // first: its side of the connection lingers in TIME_WAIT on the port.
  Listener earlier(Listener::Reuse::kYes);
  std::uint16_t port = earlier.port();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int served = ::accept(earlier.fd(), nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);
  earlier.close();
  char byte;
  // Blocks until the server's close has arrived, so the server side is certain to have closed
  // first. The side that closes first is the one that keeps TIME_WAIT; closing the client earlier
  // would move that state to the client's own port.
  ASSERT_EQ(::read(client, &byte, 1), 0);  // the server's FIN arrived
  ::close(client);
  // Proves the leftover exists before the real check. Without it, the two passes below could come
  // from a port that was simply free.
  ASSERT_TRUE(plain_bind_refused(port)) << "the leftover connection holds the port";
  NetworkSettings settings;
  settings.proxy_port = port;
  EXPECT_TRUE(check_proxy_port(settings));
  EXPECT_TRUE(check_proxy_port(port));
}

TEST(CheckProxyPort, AFreePortPassesAndStaysFree) {
  std::uint16_t port = test::free_port();
  NetworkSettings settings;
  settings.proxy_port = port;
  EXPECT_TRUE(check_proxy_port(settings));
  // The plain bind does not ask for address reuse, so it would fail if the check had left its
  // listener open.
  EXPECT_FALSE(plain_bind_refused(port)) << "the test socket was closed";
  settings.proxy_port = 80;
  EXPECT_EQ(check_proxy_port(settings).error().text(), "settings.portInvalid");
  settings.proxy_port = port;
  // The port is valid and free again here, so only the TUN check can produce this error.
  settings.tun.mtu = 100;
  EXPECT_EQ(check_proxy_port(settings).error().text(), "settings.tunMtuInvalid");
}

}  // namespace
}  // namespace qm
