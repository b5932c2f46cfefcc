// The editor page in the real WebKitGTK window under Xvfb: rename mode driven
// with the X server's own key presses and pointer clicks, and where the page
// lays out the field.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/support/jobs_fixtures.hpp"
#include "app/views/app.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webui::testing;

std::vector<std::string> recordings_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& name : jobs_test::names_in(dir)) {
    if (name.ends_with(".wav")) out.push_back(name);
  }
  return out;
}

TEST(EditorWindow, RenameModeTakesTheKeysAndEndsByEnterEscapeOrAClickElsewhere) {
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"Live set.wav", "zz.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  auto active = [&] { return views_test::focused_class(t); };
  auto field = [&] { return value(t.eval("return document.querySelector('.name-input')?.value ?? 'none';")); };
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();

  // R on the page starts rename mode; the field takes the focus by itself and
  // holds the stem. What is typed there, R included, stays in the field.
  ASSERT_TRUE(tool({"xdotool", "key", "r"}));
  ASSERT_TRUE(turn_until([&] { return active() == "title-input name-input"; })) << active();
  EXPECT_EQ(field(), "Live set");
  ASSERT_TRUE(tool({"xdotool", "key", "ctrl+a"}));
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "30", "Rock R"}));
  ASSERT_TRUE(turn_until([&] { return field() == "Rock R"; })) << field();
  EXPECT_TRUE(app.renaming.peek());
  EXPECT_EQ(app.selected_path(), dir / "Live set.wav");

  // It takes the free width of the header, at most 640 px.
  auto width = t.eval("return document.querySelector('.name-input').getBoundingClientRect().width;");
  ASSERT_TRUE(width && width->is_number()) << value(width);
  EXPECT_GT(width->get<double>(), 200.0);
  EXPECT_LE(width->get<double>(), 640.0);

  ASSERT_TRUE(tool({"xdotool", "key", "Return"}));
  ASSERT_TRUE(turn_until([&] { return recordings_in(dir) == std::vector<std::string>{"Rock R.wav", "zz.wav"}; }))
      << recordings_in(dir)[0];
  EXPECT_FALSE(app.renaming.peek());
  EXPECT_TRUE(turn_until([&] { return value(t.eval("return document.querySelector('.title').textContent;")) ==
                                      "Rock R.wav"; }));
  // The shortcuts work again: the root has the focus back.
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();

  // Escape cancels, and the next rename starts from the stem again.
  ASSERT_TRUE(tool({"xdotool", "key", "r"}));
  ASSERT_TRUE(turn_until([&] { return active() == "title-input name-input"; })) << active();
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "30", " more"}));
  ASSERT_TRUE(turn_until([&] { return field().ends_with(" more"); })) << field();
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(turn_until([&] { return field() == "none"; }));
  EXPECT_EQ(recordings_in(dir), (std::vector<std::string>{"Rock R.wav", "zz.wav"}));
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();

  // A click elsewhere renames like Enter.
  ASSERT_TRUE(tool({"xdotool", "key", "r"}));
  ASSERT_TRUE(turn_until([&] { return field() == "Rock R"; })) << field();
  ASSERT_TRUE(turn_until([&] { return active() == "title-input name-input"; })) << active();
  ASSERT_TRUE(tool({"xdotool", "key", "ctrl+a"}));
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "30", "Blurred"}));
  ASSERT_TRUE(turn_until([&] { return field() == "Blurred"; })) << field();
  {
    auto clicked = t.click(".keys");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return recordings_in(dir) == std::vector<std::string>{"Blurred.wav", "zz.wav"}; }))
      << recordings_in(dir)[0];
  EXPECT_FALSE(app.renaming.peek());
}

}  // namespace
