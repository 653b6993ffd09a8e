/*
 * Checks the icon lookup step by step, then as a whole. The first tests cover the parsing of Exec
 * values, the choice of a desktop entry, the choice of an icon file and the drawing, using a
 * search limited to fixture directories. The last one sets environment variables and goes through
 * the public interface, so it also covers how the search is built. Rendered bytes are decoded
 * again to compare pixels.
 */
#include "platform/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/app_icon_linux.h"
#include "testing/icon_fixture.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// A search over the fixture only, with `bin` as the one PATH directory.
IconSearch fixture_search(const test::IconFixture& fixture, const fs::path& bin) {
  // themes stays empty, so the lookups that find hicolor files show that this theme is searched
  // without being named.
  IconSearch search;
  search.data_dirs = {fixture.data()};
  search.icon_dirs = {fixture.data() / "icons"};
  search.pixmap_dirs = {fixture.data() / "pixmaps"};
  search.path_dirs = {bin};
  return search;
}

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

// Decodes PNG bytes: its size, colour type and two pixels.
struct Decoded {
  // The pixels are filled in only for a picture with alpha; otherwise both stay all zero.
  int width = 0, height = 0;
  bool alpha = false;
  Pixel center{}, corner{};
};

std::optional<Decoded> decode(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  // The loader takes a stream, so only a successful close shows that the picture was complete.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<Decoded> out;
  // The loader owns this pixbuf, so everything needed is copied out before the loader is released.
  if (GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    Decoded d;
    d.width = gdk_pixbuf_get_width(p);
    d.height = gdk_pixbuf_get_height(p);
    d.alpha = gdk_pixbuf_get_has_alpha(p);
    const guchar* px = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    auto at = [&](int x, int y) {
      // Rows may be padded, so the row step is the stride and not width * 4. Four bytes per pixel
      // holds only with alpha, which is why the caller checks that first.
      const guchar* q = px + y * stride + x * 4;
      return Pixel{q[0], q[1], q[2], q[3]};
    };
    if (d.alpha) {
      d.center = at(d.width / 2, d.height / 2);
      d.corner = at(0, 0);
    }
    out = d;
  }
  g_object_unref(loader);
  return out;
}

TEST(AppIcon, ExecWordsAreReadLikeTheDesktopDoes) {
  EXPECT_EQ(exec_program("firefox-esr %u"), "firefox-esr");
  EXPECT_EQ(exec_program(R"("/opt/My App/run" --flag)"), "/opt/My App/run");
  EXPECT_EQ(exec_program(R"(env GDK_BACKEND=x11 LANG=C /usr/bin/prog %F)"), "/usr/bin/prog");
  // The escaped quote inside the quoted word becomes a plain one and does not end the word.
  EXPECT_EQ(exec_program(R"("/opt/a\"b/run")"), "/opt/a\"b/run");
  EXPECT_EQ(exec_program(""), std::nullopt);
  // An env wrapper followed only by assignments names no program.
  EXPECT_EQ(exec_program("env A=1"), std::nullopt);
}

TEST(AppIcon, TheEntryThatStartsTheProgramGivesItsIcon) {
  test::IconFixture fixture;
  test::TempDir bin;
  test::write_file(bin / "red", "#!/bin/sh\n");
  test::write_file(bin / "blue", "#!/bin/sh\n");
  fs::create_symlink(bin / "blue", bin / "blue-link");
  fixture.add_entry("red", "Exec=red --new-window %u\nIcon=red-app\n");
  // Exec names a file that does not exist, so this entry can match only through TryExec, and only
  // once the link is resolved to bin/blue.
  fixture.add_entry("blue", "Exec=/nonexistent/blue\nTryExec=" + (bin / "blue-link").string() + "\nIcon=blue-app\n");
  // Names the same program as the blue entry but with another icon, so an answer of red-app for
  // blue would mean that Hidden was ignored.
  fixture.add_entry("hidden", "Exec=" + (bin / "blue").string() + "\nIcon=red-app\nHidden=true\n");
  IconSearch search = fixture_search(fixture, bin.path());

  EXPECT_EQ(desktop_icon_name(bin / "red", search), "red-app") << "a bare name through PATH";
  EXPECT_EQ(desktop_icon_name(bin / "blue", search), "blue-app") << "TryExec through a link";
  // A file that exists but that no entry starts has no icon, and neither has a path that does not
  // exist.
  test::write_file(bin / "other", "x");
  EXPECT_EQ(desktop_icon_name(bin / "other", search), std::nullopt);
  EXPECT_EQ(desktop_icon_name(bin / "missing", search), std::nullopt);
}

TEST(AppIcon, ThemeLookupPrefersTheSizeThenTheClosestThenPixmaps) {
  test::IconFixture fixture;
  IconSearch search = fixture_search(fixture, "/nonexistent");
  fs::path hicolor = fixture.data() / "icons" / "hicolor";
  // The default size is 64, which the scalable directory can serve.
  EXPECT_EQ(find_icon_file("blue-app", search), hicolor / "scalable" / "apps" / "blue-app.svg");
  EXPECT_EQ(find_icon_file("red-app", search), hicolor / "48x48" / "apps" / "red-app.png") << "the closest size";
  // An Icon value that carries a file extension finds the same file as the bare name.
  EXPECT_EQ(find_icon_file("red-app.png", search), hicolor / "48x48" / "apps" / "red-app.png");
  EXPECT_EQ(find_icon_file("green-app", search), fixture.data() / "pixmaps" / "green-app.xpm");
  EXPECT_EQ(find_icon_file((hicolor / "48x48" / "apps" / "red-app.png").string(), search),
            hicolor / "48x48" / "apps" / "red-app.png");
  EXPECT_EQ(find_icon_file("no-such-icon", search), std::nullopt);
  // A relative value with path parts finds nothing, although following it from a theme directory
  // would lead back into hicolor.
  EXPECT_EQ(find_icon_file("../hicolor/red-app", search), std::nullopt);
}

TEST(AppIcon, RendersEveryFormatAs64By64Rgba) {
  test::IconFixture fixture;
  fs::path hicolor = fixture.data() / "icons" / "hicolor";
  // The 48x48 picture is scaled up to fill the square, so its corner is opaque; the SVG leaves its
  // corner transparent.
  struct Case {
    fs::path file;
    Pixel center;
    bool transparent_corner;
  };
  const Case cases[] = {
      {hicolor / "48x48" / "apps" / "red-app.png", {255, 0, 0, 255}, false},
      {hicolor / "scalable" / "apps" / "blue-app.svg", {0, 0, 255, 255}, true},
      {fixture.data() / "pixmaps" / "green-app.xpm", {0, 255, 0, 255}, false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> png = render_icon_png(c.file);
    ASSERT_TRUE(png) << c.file;
    // The header itself: 64 x 64, 8 bits, colour type 6, not interlaced.
    ASSERT_GT(png->size(), 33u);
    // A PNG starts with 8 signature bytes and a 4-byte chunk length, so the chunk type is at 12
    // and its 13 data bytes start at 16. With the 4-byte checksum the header ends at 33, hence the
    // size check above.
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // the string at once. 0x40 is 64, once for the width and once for the height.
    EXPECT_EQ(png->substr(16, 13), std::string("\0\0\0\x40\0\0\0\x40\x08\x06\0\0\0", 13)) << c.file;
    std::optional<Decoded> decoded = decode(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->center, c.center) << c.file;
    EXPECT_EQ(decoded->corner.a == 0, c.transparent_corner) << c.file;
  }
  test::TempDir junk;
  // The extension alone does not make an image: undecodable content gives nothing, as an absent
  // file does.
  test::write_file(junk / "broken.png", "not an image");
  EXPECT_EQ(render_icon_png(junk / "broken.png"), std::nullopt);
  EXPECT_EQ(render_icon_png(junk / "absent.png"), std::nullopt);
}

TEST(AppIcon, TheSourceFollowsTheEnvironmentsDataDirectories) {
  test::IconFixture fixture;
  test::TempDir bin;
  test::write_file(bin / "blue", "#!/bin/sh\n");
  fixture.add_entry("blue", "Exec=blue\nIcon=blue-app\n");
  // Points at a directory that was never created, so entries in the real user's data directory
  // cannot affect the result.
  test::ScopedEnv data_home("XDG_DATA_HOME", (bin / "no-home").string());
  // The system's directory stays after the fixture: decoders find the MIME
  // database there, as on every desktop.
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", fixture.data().string() + ":/usr/share");
  // The entry's bare Exec name resolves only through this directory. The overrides must stay in
  // scope until the last icon_png call, since the variables are read there and not when the source
  // is made.
  test::ScopedEnv path("PATH", bin.path().string());
  std::unique_ptr<AppIconSource> source = make_app_icon_source();
  std::optional<std::string> png = source->icon_png(bin / "blue");
  ASSERT_TRUE(png);
  EXPECT_EQ(decode(*png)->center, (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(source->icon_png("/nonexistent/program"), std::nullopt);
}

}  // namespace
}  // namespace qm::platform
