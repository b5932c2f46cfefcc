// The kit's windows in the real web view under Xvfb, driven from outside:
// keys through xdotool (on a keyboard remapped with xmodmap), the clipboard
// read back through xclip.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/mcp.hpp"
#include "desktop-kit/tests/support/identity.hpp"
#include "desktop-kit/ui/connect.hpp"
#include "desktop-kit/ui/settings.hpp"
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"
#include "desktop-kit/ui/tests/support/self_copy.hpp"
#include "desktop-kit/ui/theme.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop_kit::ui::testing;
using namespace webui::testing;

// ---- The first look

Element ThemedPage() {
  auto theme = desktop_kit::ui::theme::use_theme();
  return el("p").cls("themed").text(theme.light.get() ? "light" : "dark");
}

// The page paints first in the look the system asks for, set as its body
// begins: the theme's watch, when it reports, keeps that class on the body,
// never taking it off to put it back.
TEST(RealWindow, ThePageStartsInTheSystemsLookAndTheThemeNeverTurnsItAround) {
  struct Restore {
    ~Restore() { (void)desktop_color_scheme(false); }
  } restore;
  struct Case {
    bool dark;
    const char* text;
    const char* looks;
  };
  for (const Case& c : {Case{false, "light", R"(["light"])"}, Case{true, "dark", R"([""])"}}) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(desktop_color_scheme(c.dark));
    webui::host::Config config;
    config.first_paint_script = std::string(desktop_kit::ui::theme::first_look_script()) +
                                "window.looks = [document.body.className];"
                                "new MutationObserver(() => looks.push(document.body.className))"
                                ".observe(document.body, { attributes: true });";
    auto w = open_window(webui::dom::component(ThemedPage), config);
    ASSERT_TRUE(w) << w.error().message();
    auto& t = **w;
    // The watch has reported the scheme and the theme took it.
    ASSERT_TRUE(turn_until([&] {
      return value(t.eval("return !!window.kitColourScheme && document.querySelector('.themed').textContent;")) == c.text;
    }));
    ASSERT_TRUE(t.eval("return 1;"));
    EXPECT_EQ(value(t.eval("return window.looks;")), c.looks);
  }
}

// ---- Escape

struct Owner {
  Signal<bool> open{false};
  int closes = 0;
  desktop_kit::ui::theme::Theme theme;
};
Owner* owner = nullptr;

Element SettingsOwner() {
  auto page = el("div").cls("page").attr("tabindex", "0").style("width: 600px; height: 400px");
  if (owner->open.get()) {
    page.child(webui::dom::component(desktop_kit::ui::settings::SettingsWindow,
                                     desktop_kit::ui::settings::SettingsWindowProps{
                                         webui::dom::empty(), owner->theme, Callback<>([] {
                                           ++owner->closes;
                                           owner->open.set(false);
                                         })}));
  }
  return page;
}

TEST(RealWindow, TheSettingsWindowClosesOnTheEscapeKeyValueEvenAfterTheGarbageIsCollectedAndLeavesNoListenerBehind) {
  desktop_kit::testing::install_identity();
  Owner state;
  owner = &state;
  auto w = open_window(webui::dom::component(SettingsOwner));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  const std::string listeners = "return Object.keys(window).filter(k => k.startsWith('_kitEscape')).length;";
  for (int round = 1; round <= 3; ++round) {
    state.open.set(true);
    ASSERT_TRUE(turn_until([&] { return value(t.eval(listeners)) == "1"; })) << round;
    ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
    ASSERT_TRUE(turn_until([&] { return state.closes == round; })) << round;
    ASSERT_TRUE(turn_until([&] { return value(t.eval(listeners)) == "0"; })) << round;
  }
  // Closed, Escape reaches nobody.
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  webui::testing::turn_for(300ms);
  EXPECT_EQ(state.closes, 3);

  // The physical Escape key now types "a", and the key where "a" was gives
  // Escape: the key value decides, not the position.
  state.open.set(true);
  ASSERT_TRUE(turn_until([&] { return value(t.eval(listeners)) == "1"; }));
  ASSERT_TRUE(t.eval("window.seenKeys = []; window.addEventListener('keydown', e => seenKeys.push(e.code + '/' + e.key));"
                     " return 1;"));
  ASSERT_TRUE(tool({"xmodmap", "-e", "keycode 9 = a", "-e", "keycode 38 = Escape"}));
  webui::testing::turn_for(300ms);
  ASSERT_TRUE(tool({"xdotool", "key", "a"}));
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return seenKeys.join(',');")) == "Escape/a"; }))
      << value(t.eval("return seenKeys.join(',');"));
  webui::testing::turn_for(300ms);
  EXPECT_EQ(state.closes, 3);
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(turn_until([&] { return state.closes == 4; }));
  EXPECT_EQ(value(t.eval("return seenKeys.join(',');")), "Escape/a,KeyA/Escape");
  ASSERT_TRUE(tool({"xmodmap", "-e", "keycode 9 = Escape", "-e", "keycode 38 = a A"}));

  // Enough garbage for the page's collector to sweep the whole heap several
  // times over: a listener whose script the page holds no reference to goes
  // with it.
  state.open.set(true);
  ASSERT_TRUE(turn_until([&] { return value(t.eval(listeners)) == "1"; }));
  ASSERT_TRUE(t.eval("let kept = 0; for (let round = 0; round < 40; ++round) { let junk = [];"
                     " for (let i = 0; i < 100000; ++i) junk.push({ i, s: 'x' + i }); kept += junk.length; }"
                     " return kept;"));
  webui::testing::turn_for(300ms);
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  EXPECT_TRUE(turn_until([&] { return state.closes == 5; }));
}

// ---- The backdrop

// The settings window with a section of the application's own that holds a
// text field.
Element SettingsWithField() {
  auto page = el("div").cls("page").style("width: 1000px; height: 700px");
  if (owner->open.get()) {
    page.child(webui::dom::component(
        desktop_kit::ui::settings::SettingsWindow,
        desktop_kit::ui::settings::SettingsWindowProps{
            el("input").cls("own-field").attr("type", "text").value("words to select and drag out"), owner->theme,
            Callback<>([] {
              ++owner->closes;
              owner->open.set(false);
            })}));
  }
  return page;
}

TEST(RealWindow, ASelectionDraggedOutOfAFieldOntoTheBackdropKeepsTheWindowOpenAndAClickThereClosesIt) {
  desktop_kit::testing::install_identity();
  Owner state;
  owner = &state;
  state.open.set(true);
  auto w = open_window(webui::dom::component(SettingsWithField));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  const std::string shown = "return document.querySelectorAll('.kit-set-window').length;";
  ASSERT_TRUE(turn_until([&] { return value(t.eval(shown)) == "1"; }));
  // The window is narrower than the page: its corner is backdrop.
  ASSERT_EQ(value(t.eval("return document.elementFromPoint(8, 8).classList.contains('kit-set-backdrop');")), "true");

  ASSERT_TRUE(t.drag(".own-field", 8, 8));
  webui::testing::turn_for(500ms);
  EXPECT_EQ(state.closes, 0);
  EXPECT_EQ(value(t.eval(shown)), "1");

  // A press and release on the backdrop itself closes.
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), "8", "8", "click", "1"}));
  EXPECT_TRUE(turn_until([&] { return state.closes == 1; }));
}

// ---- Connect window

constexpr const char* kConnectStage = "RealWindowStage.EverySnippetIsCopiedByteForByte";

bool closed = false;

Element ConnectOwner() {
  return webui::dom::component(desktop_kit::ui::connect::ConnectWindow,
                               desktop_kit::ui::connect::ConnectWindowProps{.pitch = "Split.",
                                                                            .try_it = "“Split live.mp3”",
                                                                            .note = std::nullopt,
                                                                            .children = std::nullopt,
                                                                            .on_close = Callback<>([] { closed = true; })});
}

TEST(RealWindow, TheConfigFilesButtonStaysInItsLineBelowTheTitle) {
  desktop_kit::testing::install_identity();
  auto w = open_window(webui::dom::component(ConnectOwner));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // The button follows the file's path in its paragraph; the snippets' copy
  // buttons keep their corner of the snippet.
  auto layout = t.eval(R"js(
    const box = (e) => e.getBoundingClientRect();
    const head = box(document.querySelector('.kit-dlg-head'));
    const open = [...document.querySelectorAll('.kit-connect-copy')].find(b => b.textContent === 'Open config file');
    const line = box(open.parentElement), button = box(open);
    const path = document.createRange();
    path.selectNodeContents(open.parentElement.firstChild);
    const pathEnd = [...path.getClientRects()].pop();
    const snippet = box(document.querySelector('.kit-connect-snippet'));
    const copy = box(document.querySelector('.kit-connect-snippet .kit-connect-copy'));
    return {
      belowTheHead: button.top >= head.bottom,
      inItsLine: button.top >= line.top && button.bottom <= line.bottom + 1 && button.left >= line.left,
      afterThePath: button.left >= pathEnd.right - 1 || button.top >= pathEnd.bottom - 1,
      copyInTheSnippetsCorner: Math.abs(copy.right - (snippet.right - 6)) < 1.5 && Math.abs(copy.top - (snippet.top + 6)) < 1.5,
    };
  )js");
  ASSERT_TRUE(layout && layout->is_object()) << value(layout);
  EXPECT_EQ(*layout, (nlohmann::json{{"belowTheHead", true},
                                     {"inItsLine", true},
                                     {"afterThePath", true},
                                     {"copyInTheSnippetsCorner", true}}));
}

// Runs inside a copy of this program in a folder whose name needs quoting.
TEST(RealWindowStage, EverySnippetIsCopiedByteForByte) {
  if (!desktop_kit::ui::testing::in_stage(kConnectStage)) GTEST_SKIP() << "a stage of TheConnectWindow…";
  desktop_kit::testing::install_identity();
  const auto connect = desktop_kit::mcp::Connect::new_("velmorin");
  EXPECT_NE(connect.command.find("dír \"q\"\\x/"), std::string::npos) << connect.command;
  auto w = open_window(webui::dom::component(ConnectOwner));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  struct Case {
    int step;  // the step's place among the body's children
    std::string text;
  };
  for (const Case& c : {Case{2, connect.desktop_json}, Case{3, connect.claude_cli}, Case{4, connect.codex_cli}}) {
    const std::string button =
        ".kit-dlg-body > :nth-child(" + std::to_string(c.step) + ") .kit-connect-snippet .kit-connect-copy";
    ASSERT_TRUE(t.click(button)) << button;
    const std::string label = "return document.querySelector(" + nlohmann::json(button).dump() + ").textContent;";
    EXPECT_TRUE(turn_until([&] { return value(t.eval(label)) == "Copied ✓"; })) << value(t.eval(label));
    std::string pasted;
    EXPECT_TRUE(turn_until([&] {
      auto got = tool({"xclip", "-o", "-selection", "clipboard"});
      pasted = got ? *got : got.error().message();
      return pasted == c.text;
    })) << pasted << "\n" << c.text;
  }

  // "Open config file" with nothing in the configuration folder yet.
  {
    auto clicked = t.click(".kit-dlg-body > :nth-child(2) > p:nth-of-type(2) .kit-connect-copy");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  const fs::path file = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Claude" / "claude_desktop_config.json";
  const fs::path opened = std::getenv("KIT_TEST_OPENED");
  EXPECT_TRUE(turn_until([&] { return !read_file(opened).empty(); }));
  EXPECT_EQ(read_file(opened), file.string() + "\n");
  EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_FALSE(closed);
}

TEST(RealWindow, TheConnectWindowCopiesEachSnippetOfAProgramInAFolderThatNeedsQuoting) {
  ScratchDir dir;
  desktop_kit::ui::testing::StubOpener opener;  // the stage inherits it
  fs::create_directories(dir / "config");
  auto ran = desktop_kit::ui::testing::run_stage(dir / "dír \"q\"\\x" / "desktop_kit_ui_tests", kConnectStage,
                                                 {{"XDG_CONFIG_HOME", (dir / "config").string()}});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[       OK ] " + std::string(kConnectStage)), std::string::npos) << ran->out;
}

}  // namespace
