// The application's dialogs in the real WebKitGTK window under Xvfb: the
// pointer driven through the X server over the kit's modal frame.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace webui::testing;

TEST(DialogsWindow, ASelectionDraggedOutOfTheLinkFieldOntoTheBackdropKeepsTheDialogOpenAndAClickThereClosesIt) {
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"a.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  app.ask_url();
  const std::string shown = "return document.querySelectorAll('.modal input.url').length;";
  ASSERT_TRUE(turn_until([&] { return value(t.eval(shown)) == "1"; }));
  ASSERT_TRUE(t.eval("const f = document.querySelector('.modal input.url');"
                     "f.value = 'https://example.com/watch?v=a-link-long-enough-to-select'; return 1;"));
  ASSERT_EQ(value(t.eval("return document.elementFromPoint(8, 8).classList.contains('modal-backdrop');")), "true");

  ASSERT_TRUE(t.drag(".modal input.url", 8, 8));
  turn_for(500ms);
  EXPECT_TRUE(app.url_prompt.peek());
  EXPECT_EQ(value(t.eval(shown)), "1");

  ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), "8", "8", "click", "1"}));
  EXPECT_TRUE(turn_until([&] { return !app.url_prompt.peek(); }));
}

}  // namespace
