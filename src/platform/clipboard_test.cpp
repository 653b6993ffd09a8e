/*
 * Checks the file-list text format and the clipboard that runs external tools, without a desktop.
 * The fixture's tests write shell scripts into a bin folder inside a temporary directory and pass
 * that folder to make_clipboard through the session, so the scripts run in place of the real
 * programs. What a script records lands in the same directory, where the test reads it once the
 * call has returned.
 */
#include "platform/clipboard.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(ClipboardUris, FileListsRoundTripAndOnlyLocalFilesAreRead) {
  std::vector<fs::path> files = {"/home/u/a b.txt", "/tmp/it's 100%.bin", "/data/名.txt"};
  std::string list = file_uri_list(files);
  // Lines end in CR LF, so the cut at the CR leaves the first URI alone, with its space as %20.
  EXPECT_EQ(list.substr(0, list.find('\r')), "file:///home/u/a%20b.txt");
  EXPECT_EQ(parse_file_uri_list(list), files);
  // Kept are the localhost form and the upper-case scheme. Dropped are the comment, the https
  // link, the foreign host, the cut-off escape %2 and the escaped NUL.
  EXPECT_EQ(parse_file_uri_list("# copied\nfile://localhost/x/y\nhttps://example.invalid/z\nfile://other/host\n"
                                "FILE:///upper\nfile:///bad%2\nfile:///nul%00x\n"),
            (std::vector<fs::path>{"/x/y", "/upper"}));
}

// Stand-in tools on a PATH of the test's own: they record their arguments
// and answer like the real ones.
class ClipboardTools : public testing::Test {
 protected:
  void tool(const std::string& name, const std::string& body) {
    fs::path script = dir_ / "bin" / name;
    fs::create_directories(script.parent_path());
    // The temporary stream closes at the end of this statement; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  ClipboardSession session(bool wayland, bool x11) {
    return ClipboardSession{wayland, x11, (dir_ / "bin").string(), std::chrono::seconds(20)};
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir_;
};

TEST_F(ClipboardTools, WaylandReadsTheUriListAndWritesOneFile) {
  std::string log = (dir_ / "args").string();
  // The shell's printf turns %% into %, so the second line arrives as b%20c.txt and must be read
  // as "b c.txt".
  tool("wl-paste", "if [ \"$1\" = --list-types ]; then printf 'text/plain\\ntext/uri-list\\n'; exit 0; fi\n"
                   "printf 'file:///srv/a.txt\\r\\nfile:///srv/b%%20c.txt\\r\\n'");
  // printf repeats its format per argument, so the bars show where one argument ends and the next
  // begins.
  tool("wl-copy", "printf '%s|' \"$@\" > " + log);
  auto clipboard = make_clipboard(session(true, true));
  auto files = clipboard->read_files();
  ASSERT_TRUE(files) << files.error().key;
  EXPECT_EQ(*files, (std::vector<fs::path>{"/srv/a.txt", "/srv/b c.txt"}));
  ASSERT_TRUE(clipboard->write_file("/srv/it's.txt"));
  EXPECT_EQ(read("args"), "--type|text/uri-list|--|file:///srv/it%27s.txt\r\n|");
}

TEST_F(ClipboardTools, X11WithTextOnTheClipboardReadsNothingAndAFailingToolIsReported) {
  std::string staged = (dir_ / "staged").string();
  // The eval picks the last argument, the file to load; it is copied during the run, so the check
  // below does not depend on that file still being there.
  tool("xclip", "case \"$*\" in *TARGETS*) printf 'TARGETS\\nUTF8_STRING\\n';; "
                "*-i*) eval last=\\${$#}; cp \"$last\" " + staged + "; exit 1;; esac");
  auto clipboard = make_clipboard(session(false, true));
  auto files = clipboard->read_files();
  ASSERT_TRUE(files) << files.error().key;
  EXPECT_TRUE(files->empty());
  Status written = clipboard->write_file("/srv/a.txt");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().key, "clipboard command failed");
  EXPECT_EQ(read("staged"), "file:///srv/a.txt\r\n");
}

TEST_F(ClipboardTools, WithoutASessionOrToolTheClipboardIsUnsupported) {
  tool("xclip", "exit 0");
  // The second session is Wayland only: the xclip script exists but must not be used in place of
  // the absent Wayland tools.
  for (ClipboardSession s : {session(false, false), session(true, false)}) {
    auto clipboard = make_clipboard(s);
    EXPECT_EQ(clipboard->read_files().error().key, kClipboardUnsupported);
    EXPECT_EQ(clipboard->write_file("/a").error().key, kClipboardUnsupported);
  }
}

}  // namespace
}  // namespace qm::platform
