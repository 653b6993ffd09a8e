#include "process_lookup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "platform/process.h"
#include "platform/spawn.h"

namespace qm::core {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A loopback connection made here: the client end and the end the
// "core" accepted, whose endpoints are what the run mode looks up.
struct Connection {
  net::io_context io;
  tcp::socket client{io};
  tcp::socket accepted{io};

  // False when the system has no such loopback address.
  bool open(const char* address) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint at(net::ip::make_address(address), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(1, ec);
    if (!ec) client.connect(acceptor.local_endpoint(), ec);
    if (!ec) acceptor.accept(accepted, ec);
    return !ec;
  }
  std::optional<std::string> owner(ProcessLookup& lookup) {
    return lookup.find_path(accepted.remote_endpoint(), accepted.local_endpoint());
  }
};

std::string own_program() { return platform::own_executable().value().string(); }

class ProcessLookupTest : public ::testing::TestWithParam<const char*> {};

// The first search walks /proc (this test is not the parent of anything it
// asks about); the next one starts from the owner found last.
TEST_P(ProcessLookupTest, NamesThisProgramForItsOwnConnection) {
  ProcessLookup lookup;
  Connection first, second;
  if (!first.open(GetParam()) || !second.open(GetParam())) GTEST_SKIP() << "no " << GetParam() << " here";
  EXPECT_EQ(first.owner(lookup), own_program());
  EXPECT_EQ(second.owner(lookup), own_program());
  EXPECT_EQ(first.owner(lookup), own_program());
}

// The last owner is only where the search starts: a socket another process
// now holds alone names that process.
TEST_P(ProcessLookupTest, NamesTheProcessThatHoldsTheSocketNow) {
  ProcessLookup lookup;
  Connection mine, handed;
  if (!mine.open(GetParam()) || !handed.open(GetParam())) GTEST_SKIP() << "no " << GetParam() << " here";
  ASSERT_EQ(mine.owner(lookup), own_program());

  platform::SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"sleep", "30"};
  request.stdio[0] = handed.client.native_handle();
  request.die_with_parent = true;
  Result<platform::ProcessId> child = platform::spawn_process(request);
  ASSERT_TRUE(child) << child.error().describe();
  handed.client.close();
  std::error_code ec;
  std::string sleep_program = std::filesystem::read_symlink("/proc/" + std::to_string(*child) + "/exe", ec).string();
  // The child may not have reached exec yet; its program is the one to name.
  for (int i = 0; i < 200 && sleep_program == own_program(); ++i) {
    ::usleep(10'000);
    sleep_program = std::filesystem::read_symlink("/proc/" + std::to_string(*child) + "/exe", ec).string();
  }
  EXPECT_NE(sleep_program, own_program());
  EXPECT_EQ(handed.owner(lookup), sleep_program);
  EXPECT_EQ(mine.owner(lookup), own_program());
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
}

// A closed client end is no process's descriptor any more, though the
// kernel still keeps the socket while it closes.
TEST_P(ProcessLookupTest, NamesNobodyForAClosedClientEnd) {
  ProcessLookup lookup;
  Connection connection;
  if (!connection.open(GetParam())) GTEST_SKIP() << "no " << GetParam() << " here";
  tcp::endpoint client = connection.accepted.remote_endpoint();
  tcp::endpoint server = connection.accepted.local_endpoint();
  ASSERT_EQ(lookup.find_path(client, server), own_program());
  connection.client.close();
  EXPECT_EQ(lookup.find_path(client, server), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ProcessLookupTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& test) { return std::string(test.index == 0 ? "V4" : "V6"); });

}  // namespace
}  // namespace qm::core
