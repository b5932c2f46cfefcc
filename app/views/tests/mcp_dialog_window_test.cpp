// The assistant dialog in the real WebKitGTK window under Xvfb: opened with a
// click through the X server and closed with the X server's Escape, after
// which the root's single-key shortcuts act without a click.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace webui::testing;

TEST(McpDialogWindow, EscapeClosesItAndTheRootsKeysActAtOnceEveryTime) {
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"a.wav", "b.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  auto active = [&] { return views_test::focused_class(t); };
  auto shown = [&] { return value(t.eval("return document.querySelectorAll('.kit-connect-window').length;")); };
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();
  ASSERT_EQ(app.selected_path(), dir / "a.wav");

  // Down to the second recording and back up: a key pressed twice lands on
  // the same row.
  struct Cycle {
    const char* key;
    const char* selects;
  };
  for (const Cycle& c : {Cycle{"Down", "b.wav"}, Cycle{"Up", "a.wav"}}) {
    SCOPED_TRACE(c.key);
    // xdotool waits for a pointer that already rests on its target to move.
    (void)tool({"xdotool", "mousemove", "0", "0"});
    {
      auto clicked = t.click(".kit-header .kit-btn[title^='Use ']");
      ASSERT_TRUE(clicked) << clicked.error().message();
    }
    ASSERT_TRUE(turn_until([&] { return app.mcp_dialog.peek() && shown() == "1"; })) << shown();
    // A control of the window has the focus, as after a click on it.
    (void)t.eval("document.querySelector('.kit-dlg-close').focus(); return 1;");
    ASSERT_TRUE(turn_until([&] { return active() == "kit-dlg-close"; })) << active();

    {
      auto pressed = t.key("Escape");
      ASSERT_TRUE(pressed) << pressed.error().message();
    }
    ASSERT_TRUE(turn_until([&] { return !app.mcp_dialog.peek(); }));
    EXPECT_TRUE(turn_until([&] { return shown() == "0"; })) << shown();
    EXPECT_TRUE(turn_until([&] { return active() == "app"; })) << active();
    {
      auto pressed = t.key(c.key);
      ASSERT_TRUE(pressed) << pressed.error().message();
    }
    EXPECT_TRUE(turn_until([&] { return app.selected_path() == dir / c.selects; }))
        << app.selected_path().value_or("none");
  }
}

}  // namespace
