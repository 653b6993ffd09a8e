/*
 * Checks how listening sockets are traced to their processes, using canned socket tables and a
 * fixture directory instead of the live /proc. Table text is parsed into rows, rows are compared
 * with a listen address, and the last test runs the whole lookup over both. Inode numbers join the
 * two halves: a process owns a row when one of its fd links names that row's inode, so the tables
 * and the process calls must change together.
 */
#include "platform/port_owners.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Port 2080 is 0x0820, 20800 is 0x5140.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0820 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 00000000:0820 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 100 0 0 10 0\n"
    "   2: 0501A8C0:0820 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0 100 0 0 10 0\n"
    "   3: 0100007F:5140 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1 0 100 0 0 10 0\n"
    "   4: 0100007F:0820 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1000        0 555 1 0 100 0 0 10 0\n"
    "   5: garbage\n";
// Inode 666 listens on the IPv6 wildcard and 777 on ::1, whose last 32-bit word reads 01000000 in
// little-endian order.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0820 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 666 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:0820 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n";

TEST(PortOwners, ParsesListeningRowsOnly) {
  std::vector<ListenRow> rows = parse_listen_rows(kTcp);
  // Of six data lines, inode 555 drops out because its state is 01 (established) rather than 0A
  // (listening), and the garbage line is skipped without failing the parse.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (ListenRow{"0100007F", 2080, 111}));
  EXPECT_EQ(rows[3], (ListenRow{"0100007F", 20800, 444}));
  EXPECT_EQ(parse_listen_rows(kTcp6).size(), 2u);
}

TEST(PortOwners, OnlyOverlappingAddressesConflict) {
  struct Case {
    const char* address;
    const char* listen;
    bool conflicts;
  };
  // IPv4 bytes appear reversed, so 0501A8C0 is 192.168.1.5. The IPv6 wildcard also covers IPv4
  // loopback, ::1 does not, and the FFFF0000 word marks an IPv4-mapped address that compares as
  // its IPv4 part.
  const Case cases[] = {
      {"0100007F", "127.0.0.1", true},   {"00000000", "127.0.0.1", true},
      {"0501A8C0", "127.0.0.1", false},  {"0501A8C0", "0.0.0.0", true},
      {"0200007F", "127.0.0.1", false},  {"00000000000000000000000000000000", "127.0.0.1", true},
      {"00000000000000000000000001000000", "127.0.0.1", false},
      {"0000000000000000FFFF00000100007F", "127.0.0.1", true},
      {"0000000000000000FFFF00000501A8C0", "0.0.0.0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(row_conflicts({c.address, 2080, 1}, c.listen), c.conflicts) << c.address;
}

// A fixture /proc: tables, and processes with their fd links, exe and stat.
class FakeProc {
 public:
  FakeProc() {
    fs::create_directories(dir / "net");
    test::write_file(dir / "net" / "tcp", kTcp);
    test::write_file(dir / "net" / "tcp6", kTcp6);
  }
  void process(int pid, const std::string& exe, const std::string& start, std::vector<int> inodes) {
    fs::path p = dir / std::to_string(pid);
    fs::create_directories(p / "fd");
    fs::create_symlink(exe, p / "exe");
    // The name holds spaces and parentheses, so fields can only be counted from the last closing
    // one; `start` lands in field 22, the start time.
    test::write_file(p / "stat", std::to_string(pid) + " (some (odd) name) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                     start + " 0 0");
    int fd = 3;
    for (int inode : inodes) fs::create_symlink("socket:[" + std::to_string(inode) + "]", p / "fd" / std::to_string(fd++));
    // A descriptor that is no socket, which the lookup has to pass over.
    fs::create_symlink("/dev/null", p / "fd" / "0");
  }
  test::TempDir dir;
};

TEST(PortOwners, NamesEachListeningProcessOnce) {
  FakeProc proc;
  proc.process(300, "/opt/helper/holder", "5555", {111, 222});  // two rows, one process
  proc.process(200, "/usr/bin/other (deleted)", "4444", {666});
  proc.process(400, "/opt/lan-only", "6666", {333});            // 192.168.1.5: no conflict on loopback
  proc.process(500, "/opt/twenty-thousand", "7777", {444});     // port 20800
  std::vector<PortListener> found = list_port_owners(2080, "127.0.0.1", {proc.dir.path()});
  // Pid 300 was created first yet comes second: results are expected in pid order.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 200);
  EXPECT_EQ(found[0].name, "other");
  EXPECT_EQ(found[0].started, "4444");
  EXPECT_EQ(found[1].pid, 300);
  EXPECT_EQ(found[1].name, "holder");
  EXPECT_EQ(found[1].exe, "/opt/helper/holder");
  EXPECT_EQ(list_port_owners(2080, "0.0.0.0", {proc.dir.path()}).size(), 3u);
  EXPECT_TRUE(list_port_owners(2081, "0.0.0.0", {proc.dir.path()}).empty());
}

}  // namespace
}  // namespace qm::platform
