#pragma once

// A desktop's data directory for icon tests: application entries, a
// "hicolor" theme with a PNG and an SVG icon, and a pixmap. Test-only.

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace qm::test {

using namespace std::string_view_literals;

// A 4x4 opaque red PNG.
inline constexpr std::string_view kRedPng =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x04\x08\x06\x00\x00"
    "\x00\xa9\xf1\x9e\x7e\x00\x00\x00\x12\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x19\x33\x90\x2e\x00\x00\x3c"
    "\x40\x1f\xe1\xe0\x81\x77\xb4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82"sv;

// A blue disc on a transparent 32x32 square.
inline constexpr std::string_view kBlueDiscSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><circle cx="16" cy="16" r="10" fill="#0000ff"/></svg>)";

inline constexpr std::string_view kGreenXpm =
    "/* XPM */\nstatic char *g[] = {\n\"2 2 1 1\",\n\"g c #00FF00\",\n\"gg\",\n\"gg\"};\n";

class IconFixture {
 public:
  IconFixture() {
    put(data() / "icons" / "hicolor" / "index.theme",
               "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,scalable/apps\n\n"
               "[48x48/apps]\nSize=48\nType=Threshold\n\n"
               "[scalable/apps]\nSize=64\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    put(data() / "icons" / "hicolor" / "48x48" / "apps" / "red-app.png", kRedPng);
    put(data() / "icons" / "hicolor" / "scalable" / "apps" / "blue-app.svg", kBlueDiscSvg);
    put(data() / "pixmaps" / "green-app.xpm", kGreenXpm);
  }

  std::filesystem::path data() const { return dir_.path() / "share"; }

  // An application entry `id`.desktop with these lines after its group.
  void add_entry(const std::string& id, const std::string& lines) {
    put(data() / "applications" / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + id + "\n" + lines);
  }

 private:
  static void put(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, bytes);
  }
  TempDir dir_;
};

}  // namespace qm::test
