// The program itself in a real window under a display of the test's own,
// driven and read from outside with the X tools.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/handoff.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webui::testing::tool;
using webui::testing::turn_until;

const std::string kTitle = "Velmorin " VELMORIN_VERSION;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of recordings made by sox, and the program started on it with
// folders of its own for everything it keeps.
struct Program {
  runtime::testing::ScratchDir dir;
  std::string display;
  std::optional<runtime::process::Child> child;
  std::string window;

  explicit Program(std::vector<std::string> args = {}) {
    auto d = webui::testing::display();
    if (!d) {
      ADD_FAILURE() << d.error().full();
      return;
    }
    display = *d;
    runtime::process::Command cmd(VELMORIN_PROGRAM);
    cmd.args(args).in(runtime::process::Stdio::Null).out(runtime::process::Stdio::Null)
        .env("HOME", (dir / "home").string())
        .env("XDG_CONFIG_HOME", (dir / "config").string())
        .env("XDG_DATA_HOME", (dir / "data").string())
        .env("DISABLE_UPDATE_CHECK", "1")
        // GTK's own allocations at exit are no finding of ours.
        .env("ASAN_OPTIONS", "detect_leaks=0");
    auto started = cmd.spawn();
    if (!started) {
      ADD_FAILURE() << started.error().full();
      return;
    }
    child.emplace(std::move(*started));
    // xdotool's search fails outright when a window it lists is destroyed
    // before it reads that window's attributes (BadWindow: a window of the
    // program's start-up, or of a program that just ended); the search then
    // goes on until the program's window is found.
    runtime::Result<std::string> found = runtime::fail("no search ran");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      found = tool({"timeout", "120", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                    std::to_string(child->id())});
      if (found || found.error().full().find("BadWindow") == std::string::npos) break;
    }
    if (!found) {
      ADD_FAILURE() << "no window: " << found.error().full();
      return;
    }
    window = found->substr(0, found->find('\n'));
  }
  ~Program() {
    if (child) {
      (void)child->kill();
      (void)child->wait();
    }
  }

  static fs::path folder(const runtime::testing::ScratchDir& dir, const std::vector<std::string>& names) {
    fs::create_directories(dir / "rec");
    for (const auto& n : names) {
      auto made = runtime::process::Command("sox")
                      .args({"-n", "-r", "44100", "-c", "2", (dir / "rec" / n).string(), "synth", "20", "sine", "440"})
                      .output();
      EXPECT_TRUE(made && made->status.success()) << n;
    }
    return dir / "rec";
  }

  std::string title() {
    auto out = tool({"env", "LC_ALL=C.UTF-8", "xprop", "-id", window, "_NET_WM_NAME"});
    if (!out) return "";
    auto start = out->find('"');
    auto end = out->rfind('"');
    if (start == std::string::npos || end <= start) return "";
    return out->substr(start + 1, end - start - 1);
  }
  // Waits for the title and for the page to have painted (the header's panel
  // colour in either look, where the window's own background showed before);
  // then the window gets the keyboard focus from the X server, as a window
  // manager would give it. The page's root has the focus from the patch
  // that made it, so the next key goes to it.
  bool title_becomes(const std::string& want) {
    if (!turn_until([&] { return title() == want; }, 20s)) return false;
    if (!turn_until([&] { return painted(pixel(400, 20)); })) {
      ADD_FAILURE() << "the page did not paint: " << std::hex << pixel(400, 20);
      return false;
    }
    auto focused = tool({"xdotool", "windowfocus", "--sync", window});
    EXPECT_TRUE(focused) << focused.error().full();
    return bool(focused);
  }
  static bool painted(unsigned header) { return header == 0xffffff || header == 0x1f1f23; }
  // Presses `key` once and waits for what it does.
  bool press(const std::string& key, const std::function<bool()>& done) {
    xdotool({"key", "--clearmodifiers", key});
    return turn_until(done);
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto done = tool(args);
    EXPECT_TRUE(done) << done.error().full();
  }
  // Where the X server has the pointer.
  std::pair<int, int> pointer() {
    auto out = tool({"xdotool", "getmouselocation", "--shell"});
    if (!out) return {-1, -1};
    auto number = [&](const std::string& name) {
      const auto at = out->find(name + "=");
      return at == std::string::npos ? -1 : std::atoi(out->c_str() + at + name.size() + 1);
    };
    return {number("X"), number("Y")};
  }
  // Each xdotool is a client of its own, and the X server may take the next
  // one's press before this one's move: what follows waits until the server
  // has the pointer where it was sent.
  void move(int x, int y) {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    EXPECT_TRUE(turn_until([&] { return pointer() == std::pair{x, y}; }))
        << "the pointer is at " << pointer().first << "," << pointer().second << ", not " << x << "," << y;
  }
  void click(int x, int y) {
    move(x, y);
    xdotool({"click", "1"});
  }
  // A part of the screen as it shows it, 0xRRGGBB per pixel, rows from the
  // top. Without the pointer: a new display has it resting at its centre,
  // drawn in black.
  struct Shot {
    int x = 0, y = 0, width = 0, height = 0;
    std::string rgb;
    unsigned at(int px, int py) const {
      const std::size_t i = 3 * (std::size_t(py - y) * std::size_t(width) + std::size_t(px - x));
      if (px < x || py < y || px >= x + width || py >= y + height || i + 3 > rgb.size()) return 0xFFFFFFFF;
      return unsigned(std::uint8_t(rgb[i])) << 16 | unsigned(std::uint8_t(rgb[i + 1])) << 8 |
             std::uint8_t(rgb[i + 2]);
    }
  };
  Shot grab(int x, int y, int width, int height) {
    const auto raw = dir / "grab.rgb";
    std::error_code ec;
    fs::remove(raw, ec);
    auto out = tool({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                     fmt::format("{}x{}", width, height), "-i", fmt::format("{}+{},{}", display, x, y), "-frames:v",
                     "1", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
    Shot shot{x, y, width, height, out ? read_file(raw) : ""};
    if (shot.rgb.size() != 3 * std::size_t(width) * std::size_t(height)) shot.rgb.clear();
    return shot;
  }
  unsigned pixel(int x, int y) { return grab(x, y, 1, 1).at(x, y); }
  // The web view lets the very first press after the window appeared go by
  // (it only takes the input focus with it): one on the empty main area.
  void prime() { click(700, 600); }
  // The window as the screen shows it, kept where VELMORIN_SCREENSHOTS says.
  void screenshot(const std::string& name) {
    const char* where = std::getenv("VELMORIN_SCREENSHOTS");
    if (!where) return;
    (void)tool({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1280x820", "-i",
                display + "+0,0",
                "-frames:v", "1", (fs::path(where) / name).string()});
  }
  fs::path config() const { return dir / "config"; }
};

// Whether the first track of a recording is stored as left out; none until
// its analysis is stored.
std::optional<bool> stored_drop(const fs::path& folder, const std::string& name) {
  auto doc = nlohmann::json::parse(read_file(folder / "velmorin.cutlist.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains("recordings") || !doc["recordings"].contains(name)) return std::nullopt;
  const auto& edit = doc["recordings"][name];
  if (!edit.value("detected", false)) return std::nullopt;
  return edit.contains("head") && edit["head"].value("drop", false);
}

TEST(Program, WithMcpItServesWithoutAWindowAndAnyOtherArgumentOpensOne) {
  ASSERT_TRUE(webui::testing::display());
  runtime::testing::ScratchDir dir;
  auto served = runtime::process::Command(VELMORIN_PROGRAM)
                    .arg("mcp")
                    .env("XDG_CONFIG_HOME", (dir / "config").string())
                    .env("XDG_DATA_HOME", (dir / "data").string())
                    .output();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->status.success()) << served->status.text() << served->err;
  EXPECT_FALSE(tool({"xdotool", "search", "--onlyvisible", "--name", "Velmorin"}));

  Program upper({"MCP"});
  ASSERT_FALSE(upper.window.empty());
  EXPECT_EQ(upper.title(), kTitle);
}

TEST(Program, TheWindowFollowsTheSidebarAndShowsNamesLiterally) {
  runtime::testing::ScratchDir scratch;
  const std::string odd = "<img src=x onerror=alert(1)>.mp3";
  const fs::path folder = Program::folder(scratch, {odd, "One set.wav", "Three.wav"});
  {
    Program p({folder.string()});
    ASSERT_FALSE(p.window.empty());
    // Opened at start, the first recording is selected.
    ASSERT_TRUE(p.title_becomes(kTitle + " \u2014 " + odd)) << p.title();
    p.prime();
    // Rows under the header (44 px), the toolbar (38 px) and the folder line.
    p.click(120, 192);
    EXPECT_TRUE(p.title_becomes(kTitle + " \u2014 Three.wav")) << p.title();
    p.click(120, 161);
    EXPECT_TRUE(p.title_becomes(kTitle + " \u2014 One set.wav")) << p.title();
  }
}

TEST(Program, TheLookFollowsTheSystemsColourSchemeAtStartAndWhileItRuns) {
  runtime::testing::ScratchDir scratch;
  const std::string odd = "<img src=x onerror=alert(1)>.mp3";
  const fs::path folder = Program::folder(scratch, {odd, "One set.wav", "Three.wav"});
  // The panel colour of the header and of the sidebar below its rows: what the
  // page paints, unlike the window's own background before it (the dark page's).
  auto look_is = [](Program& p, bool dark) {
    const unsigned panel = dark ? 0x1f1f23 : 0xffffff;
    return turn_until([&] { return p.pixel(400, 20) == panel && p.pixel(140, 600) == panel; }, 20s);
  };
  for (bool dark : {true, false}) {
    // The desktop's settings manager runs before the program starts, as on a desktop.
    ASSERT_TRUE(webui::testing::desktop_color_scheme(dark));
    Program p({folder.string()});
    ASSERT_FALSE(p.window.empty());
    ASSERT_TRUE(p.title_becomes(kTitle + " \u2014 " + odd)) << p.title();
    EXPECT_TRUE(look_is(p, dark)) << dark << std::hex << " " << p.pixel(400, 20) << " " << p.pixel(140, 600);
    p.screenshot(dark ? "window-dark.png" : "window-light.png");
    // The desktop switches while the window is open, and back.
    ASSERT_TRUE(webui::testing::desktop_color_scheme(!dark));
    EXPECT_TRUE(look_is(p, !dark)) << !dark << std::hex << " " << p.pixel(400, 20) << " " << p.pixel(140, 600);
    ASSERT_TRUE(webui::testing::desktop_color_scheme(dark));
    EXPECT_TRUE(look_is(p, dark)) << dark << std::hex << " " << p.pixel(400, 20) << " " << p.pixel(140, 600);
  }
}

TEST(Program, TheSidebarEdgeDragsWithinItsBoundsAndAReleaseOutsideEndsAtTheNextMove) {
  runtime::testing::ScratchDir scratch;
  const fs::path folder = Program::folder(scratch, {"a.wav"});
  Program p({folder.string()});
  ASSERT_FALSE(p.window.empty());
  ASSERT_TRUE(p.title_becomes(kTitle + " \u2014 a.wav"));
  const fs::path width = p.config() / "corvanel" / "sidebar-width";
  p.prime();

  p.move(280, 400);
  p.xdotool({"mousedown", "1"});
  p.move(150, 400);
  p.move(50, 400);
  p.xdotool({"mouseup", "1"});
  EXPECT_TRUE(turn_until([&] { return read_file(width) == "180"; })) << read_file(width);
  // Far right, it stops where the main column of the 1280 pixel window
  // would get narrower than 640.
  p.move(180, 400);
  p.xdotool({"mousedown", "1"});
  p.move(600, 400);
  p.move(1000, 400);
  p.xdotool({"mouseup", "1"});
  EXPECT_TRUE(turn_until([&] { return read_file(width) == "640"; })) << read_file(width);

  // Out of the window below it, released there, then back in.
  p.move(640, 400);
  p.xdotool({"mousedown", "1"});
  p.move(100, 400);
  p.move(100, 950);
  p.xdotool({"mouseup", "1"});
  p.move(100, 400);
  EXPECT_TRUE(turn_until([&] { return read_file(width) == "180"; })) << read_file(width);
}

TEST(Program, KeysGoByThePhysicalPositionUnderAnyLayoutWithoutAClickFirst) {
  runtime::testing::ScratchDir scratch;
  const fs::path folder = Program::folder(scratch, {"a.wav"});
  Program p({folder.string()});
  ASSERT_FALSE(p.window.empty());
  // The first change of layout takes the toolkit a while; it happens here.
  ASSERT_TRUE(tool({"setxkbmap", "-display", p.display, "us"}));
  ASSERT_TRUE(p.title_becomes(kTitle + " \u2014 a.wav"));
  ASSERT_TRUE(turn_until([&] { return stored_drop(folder, "a.wav") == false; }, 20s));
  // X leaves the track out; undo is Control with the key where Z sits on a US
  // keyboard: W on AZERTY, Y on the German layout, whatever they type.
  struct Step {
    const char* layout;
    const char* key;
    bool dropped;
  };
  ASSERT_TRUE(p.press("x", [&] { return stored_drop(folder, "a.wav") == true; }));
  for (const Step& s : {Step{"us", "ctrl+z", false}, Step{"fr", "x", true},
                        Step{"fr", "ctrl+z", true}, Step{"fr", "ctrl+w", false}, Step{"de", "x", true},
                        Step{"de", "ctrl+z", true}, Step{"de", "ctrl+y", false}}) {
    // The keys go by their codes, which the layout does not change: the
    // program needs no word of the new layout, only xdotool does, and it
    // reads the layout as it starts.
    ASSERT_TRUE(tool({"setxkbmap", "-display", p.display, s.layout}));
    EXPECT_TRUE(p.press(s.key, [&] { return stored_drop(folder, "a.wav") == s.dropped; })) << s.layout << " " << s.key;
  }
  (void)tool({"setxkbmap", "-display", p.display, "us"});
}

// The delete dialog as the screen shows it, in the light look. Its backdrop
// dims the whole window: the header's empty middle, bare panel white, turns
// 45 % of it. Which button has the keyboard focus shows by the web view's focus
// ring around it (the box itself draws none); the red edge of "Move to Trash"
// tells the buttons apart. Colours match within a step or two of each
// channel: the web process's painting may round them that much apart.
struct DeleteDialogOnScreen {
  static constexpr unsigned kPanel = 0xffffff, kDimmedPanel = 0x737373, kRing = 0x5d9de9, kDanger = 0xbf3328;
  static bool near(unsigned c, unsigned want) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(int((c >> shift) & 0xff) - int((want >> shift) & 0xff)) > 2) return false;
    }
    return true;
  }
  bool up = false;
  std::string focused;  // "×", "Cancel", "Move to Trash", or "" for none of them

  static DeleteDialogOnScreen read(Program& p) {
    DeleteDialogOnScreen d;
    // Down from the header to below the box, centred in the 1280 × 820
    // window with room around it.
    const auto shot = p.grab(380, 20, 520, 620);
    d.up = near(shot.at(400, 20), kDimmedPanel);
    if (!d.up) return d;
    struct Box {
      int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
      void add(int x, int y) { x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y); }
      bool empty() const { return x1 < 0; }
    } ring, danger;
    for (int y = 200; y < shot.y + shot.height; ++y) {
      for (int x = shot.x; x < shot.x + shot.width; ++x) {
        const unsigned c = shot.at(x, y);
        if (near(c, kRing)) ring.add(x, y);
        if (near(c, kDanger)) danger.add(x, y);
      }
    }
    if (ring.empty() || danger.empty()) return d;
    d.focused = ring.y1 < danger.y0 ? "×" : ring.x1 < danger.x0 ? "Cancel" : "Move to Trash";
    return d;
  }
  std::string text() const { return up ? "up, focus on '" + focused + "'" : "closed"; }
};

TEST(Program, EnterInTheDeleteDialogIsTheFocusedButtonsAndOnlyOnTheBoxMovesTheFileToTheTrash) {
  ASSERT_TRUE(webui::testing::desktop_color_scheme(false));
  runtime::testing::ScratchDir scratch;
  const fs::path folder = Program::folder(scratch, {"a.wav", "b.wav", "c.wav"});
  Program p({folder.string()});
  ASSERT_FALSE(p.window.empty());
  ASSERT_TRUE(p.title_becomes(kTitle + " \u2014 a.wav"));
  auto dialog = [&] { return DeleteDialogOnScreen::read(p); };
  ASSERT_TRUE(turn_until([&] { return DeleteDialogOnScreen::near(p.pixel(400, 20), DeleteDialogOnScreen::kPanel); }, 20s))
      << std::hex << p.pixel(400, 20);
  p.prime();
  // The trash button of b.wav's row shows while the pointer is over the row,
  // and its border turns red while the pointer is over the button: pressed
  // once the screen shows that.
  auto ask = [&] {
    p.move(120, 161);
    p.move(222, 161);
    const bool over = turn_until([&] {
      const auto shot = p.grab(205, 150, 36, 22);
      for (int y = shot.y; y < shot.y + shot.height; ++y) {
        for (int x = shot.x; x < shot.x + shot.width; ++x) {
          if (DeleteDialogOnScreen::near(shot.at(x, y), DeleteDialogOnScreen::kDanger)) return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(over) << "the pointer is not over the trash button";
    if (!over) return false;
    p.xdotool({"click", "1"});
    return turn_until([&] { return dialog().up; });
  };
  // Presses `key` once and waits for the focus ring to move: the box has the
  // focus from the moment it shows. The ring then has to be on `want`.
  auto tab_to = [&](const std::string& key, const std::string& want) {
    const std::string before = dialog().focused;
    p.xdotool({"key", key});
    EXPECT_TRUE(turn_until([&] { return dialog().focused != before; })) << "the ring stayed on '" << before << "'";
    const auto now = dialog();
    EXPECT_EQ(now.focused, want) << now.text();
    return now.focused == want;
  };
  const fs::path trashed = p.dir / "data" / "Trash" / "files" / "b.wav";
  // The box has the focus; Tab goes to × and then to Cancel, which Enter
  // presses, and the dialog closes with the file where it was.
  ASSERT_TRUE(ask()) << dialog().text();
  ASSERT_TRUE(tab_to("Tab", "×"));
  ASSERT_TRUE(tab_to("Tab", "Cancel"));
  p.xdotool({"key", "Return"});
  EXPECT_TRUE(turn_until([&] { return !dialog().up; })) << dialog().text();
  EXPECT_TRUE(fs::exists(folder / "b.wav"));
  EXPECT_FALSE(fs::exists(trashed));
  // Enter on the box itself confirms, and closes the dialog.
  ASSERT_TRUE(ask()) << dialog().text();
  EXPECT_TRUE(p.press("Return", [&] { return !fs::exists(folder / "b.wav") && fs::exists(trashed); }));
  EXPECT_TRUE(turn_until([&] { return !dialog().up; }, 8s)) << dialog().text();
  EXPECT_TRUE(fs::exists(folder / "a.wav"));
  EXPECT_TRUE(fs::exists(folder / "c.wav"));
}

TEST(Program, AHandOffWhileTheLibraryShowsOpensTheRecordingOnTheTracksPage) {
  runtime::testing::ScratchDir scratch;
  const fs::path folder = Program::folder(scratch, {"a.wav", "b.wav"});
  Program p;
  ASSERT_FALSE(p.window.empty());
  ASSERT_TRUE(p.title_becomes(kTitle));
  p.prime();
  // The page shown is the tab with the accent line along its foot, which
  // neither its own background (under the pointer too) nor the toolbar's has.
  constexpr int kTracks = 40, kLibrary = 105;
  auto shown = [&](int tab) {
    const auto feet = p.grab(0, 70, 240, 6);
    auto underlined = [&](int x) { return feet.at(x, 75) != feet.at(x, 70); };
    return underlined(tab) && !underlined(tab == kTracks ? kLibrary : kTracks);
  };
  ASSERT_TRUE(turn_until([&] { return shown(kTracks); }, 20s));
  // The press reaches the program through the web view, which on a busy
  // machine hands it over seconds later. A hand-off taken before it would be
  // undone by it: the window would go back to the Library, where X does
  // nothing.
  p.click(kLibrary, 61);
  ASSERT_TRUE(turn_until([&] { return shown(kLibrary); }, 20s)) << "the Library tab's press did not show";
  {
    runtime::testing::EnvScope config("XDG_CONFIG_HOME", p.config().string());
    ASSERT_TRUE(desktop_kit::handoff::send("velmorin", "open", "fernwicket", {{"open", (folder / "b.wav").string()}}));
  }
  // Within one pass of the folder loop.
  EXPECT_TRUE(p.title_becomes(kTitle + " \u2014 b.wav")) << p.title();
  EXPECT_TRUE(turn_until([&] { return shown(kTracks); }, 20s)) << "the Tracks page did not show";
  // On the Tracks page the keys act at once: X leaves the track out.
  ASSERT_TRUE(turn_until([&] { return stored_drop(folder, "b.wav") == false; }, 20s));
  EXPECT_TRUE(p.press("x", [&] { return stored_drop(folder, "b.wav") == true; }));
}

}  // namespace
