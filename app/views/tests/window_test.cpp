// The program itself in a real window under a display of the test's own,
// driven and read from outside with the X tools.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/handoff.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webui::testing::tool;
using webui::testing::turn_for;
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
    auto found = tool({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                       std::to_string(child->id())});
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
  // Waits for the title; then the window gets the keyboard focus from the
  // X server, as a window manager would give it.
  bool title_becomes(const std::string& want) {
    if (!turn_until([&] { return title() == want; }, 20s)) return false;
    (void)tool({"xdotool", "windowfocus", "--sync", window});
    // The web view hears of the focus a moment later; a key before that is lost.
    turn_for(700ms);
    return true;
  }
  // Presses `key` until `done` holds, at most three times, each after a pause
  // long enough for a slow key to arrive: under load the web view hears of
  // the window's focus late and drops a key that comes before. A key that
  // does nothing at all fails all three.
  bool first_key(const std::string& key, const std::function<bool()>& done) {
    for (int i = 0; i < 3; ++i) {
      xdotool({"key", "--clearmodifiers", key});
      if (turn_until(done, 8s)) return true;
    }
    return false;
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto done = tool(args);
    EXPECT_TRUE(done) << done.error().full();
    turn_for(150ms);
  }
  // The pointer comes to rest before the button goes down: a press at once
  // after a jump across the window is taken for the old position.
  void move(int x, int y) { xdotool({"mousemove", std::to_string(x), std::to_string(y)}); }
  void click(int x, int y) {
    move(x, y);
    xdotool({"click", "1"});
  }
  // The colour of one pixel of the screen, 0xRRGGBB. Without the pointer: a
  // new display has it resting at its centre, drawn in black.
  unsigned pixel(int x, int y) {
    const auto raw = dir / "pixel.rgb";
    auto out = tool({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1x1", "-i",
                     fmt::format("{}+{},{}", display, x, y), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                     raw.string()});
    auto bytes = read_file(raw);
    if (!out || bytes.size() < 3) return 0xFFFFFFFF;
    return unsigned(std::uint8_t(bytes[0])) << 16 | unsigned(std::uint8_t(bytes[1])) << 8 | std::uint8_t(bytes[2]);
  }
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
  EXPECT_TRUE(turn_until([&] { return read_file(width) == "180"; }, 5s)) << read_file(width);
  p.move(180, 400);
  p.xdotool({"mousedown", "1"});
  p.move(600, 400);
  p.move(1000, 400);
  p.xdotool({"mouseup", "1"});
  EXPECT_TRUE(turn_until([&] { return read_file(width) == "900"; }, 5s)) << read_file(width);

  // Out of the window below it, released there, then back in.
  p.move(900, 400);
  p.xdotool({"mousedown", "1"});
  p.move(100, 400);
  p.move(100, 950);
  p.xdotool({"mouseup", "1"});
  p.move(100, 400);
  EXPECT_TRUE(turn_until([&] { return read_file(width) == "180"; }, 5s)) << read_file(width);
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
  ASSERT_TRUE(p.first_key("x", [&] { return stored_drop(folder, "a.wav") == true; }));
  for (const Step& s : {Step{"us", "ctrl+z", false}, Step{"fr", "x", true},
                        Step{"fr", "ctrl+z", true}, Step{"fr", "ctrl+w", false}, Step{"de", "x", true},
                        Step{"de", "ctrl+z", true}, Step{"de", "ctrl+y", false}}) {
    ASSERT_TRUE(tool({"setxkbmap", "-display", p.display, s.layout}));
    turn_for(300ms);
    p.xdotool({"key", "--clearmodifiers", s.key});
    EXPECT_TRUE(turn_until([&] { return stored_drop(folder, "a.wav") == s.dropped; }, 3s))
        << s.layout << " " << s.key;
  }
  (void)tool({"setxkbmap", "-display", p.display, "us"});
}

TEST(Program, EnterInTheDeleteDialogIsTheFocusedButtonsAndOnlyOnTheBoxMovesTheFileToTheTrash) {
  runtime::testing::ScratchDir scratch;
  const fs::path folder = Program::folder(scratch, {"a.wav", "b.wav", "c.wav"});
  Program p({folder.string()});
  ASSERT_FALSE(p.window.empty());
  ASSERT_TRUE(p.title_becomes(kTitle + " \u2014 a.wav"));
  p.prime();
  // The trash button of b.wav's row, shown while the pointer is over the row.
  auto ask = [&] {
    p.move(120, 161);
    p.click(222, 161);
    turn_for(500ms);
  };
  const fs::path trashed = p.dir / "data" / "Trash" / "files" / "b.wav";
  // The box has the focus; Tab goes to × and then to Cancel, which Enter
  // presses, and the dialog closes with the file where it was.
  ask();
  p.xdotool({"key", "Tab"});
  p.xdotool({"key", "Tab"});
  p.xdotool({"key", "Return"});
  turn_for(1s);
  EXPECT_TRUE(fs::exists(folder / "b.wav"));
  EXPECT_FALSE(fs::exists(trashed));
  // Enter on the box itself confirms.
  ask();
  EXPECT_TRUE(p.first_key("Return", [&] { return !fs::exists(folder / "b.wav") && fs::exists(trashed); }));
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
  p.click(105, 61);  // the Library tab
  {
    runtime::testing::EnvScope config("XDG_CONFIG_HOME", p.config().string());
    ASSERT_TRUE(desktop_kit::handoff::send("velmorin", "open", "fernwicket", {{"open", (folder / "b.wav").string()}}));
  }
  // Within one pass of the folder loop.
  EXPECT_TRUE(p.title_becomes(kTitle + " \u2014 b.wav")) << p.title();
  // On the Tracks page the keys act at once: X leaves the track out.
  ASSERT_TRUE(turn_until([&] { return stored_drop(folder, "b.wav") == false; }, 20s));
  EXPECT_TRUE(p.first_key("x", [&] { return stored_drop(folder, "b.wav") == true; }));
}

}  // namespace
