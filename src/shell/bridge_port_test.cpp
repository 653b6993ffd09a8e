/*
 * Checks the port setting at two levels. The first two tests call the parser directly, for the
 * values it takes and for the shape of its refusal. The last starts a real client with a bad value
 * and reads its exit status and log, which shows that the refusal also ends the program.
 */
#include "shell/bridge_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/headless_client.h"
#include "testing/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(BridgePort, OnlyAPortNumberFromOneTo65535IsTaken) {
  EXPECT_EQ(bridge_port_from(nullptr), 0) << "unset: a free port";
  EXPECT_EQ(bridge_port_from(""), 0);
  EXPECT_EQ(bridge_port_from("1"), 1);
  EXPECT_EQ(bridge_port_from("8080"), 8080);
  EXPECT_EQ(bridge_port_from("65535"), 65535);
  // Each of these used to be read as another port without a word.
  for (const char* value : {"70000", "65536", "-1", "80x", "0", " 80", "+80", "0x50", "8e3", "80\n"}) {
    std::expected<std::uint16_t, std::string> port = bridge_port_from(value);
    // Reading *port in the message is sound because the message is built only when the assertion
    // fails, that is, when a port is present.
    ASSERT_FALSE(port.has_value()) << value << " read as " << *port;
    EXPECT_NE(port.error().find("QUENMOOR_BRIDGE_PORT"), std::string::npos) << port.error();
    EXPECT_NE(port.error().find("from 1 to 65535"), std::string::npos) << port.error();
  }
}

TEST(BridgePort, TheRefusalShowsTheValueCutShortOnOneLine) {
  std::string long_value(1024 * 1024, '9');
  std::expected<std::uint16_t, std::string> port = bridge_port_from(long_value.c_str());
  ASSERT_FALSE(port.has_value());
  // The bound leaves room for the fixed wording plus the short excerpt, but not for the megabyte
  // of nines.
  EXPECT_LT(port.error().size(), 300u);
  // A raw line break in the value would split the message, so CR and LF must appear as \x0d and
  // \x0a.
  port = bridge_port_from("80\r\nforged line");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().find('\n'), std::string::npos) << port.error();
  EXPECT_NE(port.error().find("\"80\\x0d\\x0aforged line\""), std::string::npos) << port.error();
}

TEST(BridgePort, TheClientRefusesToStartOnAValueThatIsNoPort) {
  test::TempDir root;
  test::HeadlessClient client({{"QUENMOOR_DATA_DIR", (root / "data").string()},
                               {"XDG_RUNTIME_DIR", (root / "run").string()},
                               {"QUENMOOR_BRIDGE_PORT", "70000"}},
                              root / "client.log");
  // An empty status means the client was still running after 20 seconds.
  std::optional<int> status = client.exit_within(20s);
  ASSERT_TRUE(status.has_value()) << "still running: " << client.output();
  EXPECT_NE(*status, 0);
  std::string output = client.output();
  EXPECT_NE(output.find("QUENMOOR_BRIDGE_PORT is \"70000\", which is not a port number from 1 to 65535"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("main: http://"), std::string::npos) << "no page server was started: " << output;
}

}  // namespace
}  // namespace qm
