// "Open…" in the real WebKitGTK window under Xvfb: the file picker over the
// editor, driven with the X server's own key presses and pointer clicks.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/app.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
using namespace std::chrono_literals;
using namespace webui::testing;

// One window goes through three stages in order: shortcuts on the bare page, the picker closed by
// Enter, then the picker closed by Escape. Each stage starts from the focus and folder the last
// one left, so a failed wait ends the test instead of sending keys to the wrong place.
TEST(OpenWindow, ThePickersKeysStayInItEnterOpensTheFirstRecordingAndEscapeGivesTheShortcutsBack) {
  // Locals are destroyed in reverse order, so the library folder and the editor outlive the window
  // opened below.
  desktop_kit::testing::LibraryFolder library;
  editor_test::Editor editor;
  const fs::path here = editor.folder("set", {"a.wav"});
  // The recording lies outside the folder opened first, so opening it must change the app's folder
  // from "set" to "elsewhere".
  const fs::path there = editor.folder("elsewhere", {"b take.wav"}) / "b take.wav";
  lib::Item item;
  item.id = "fernwicket:b";
  item.app = "fernwicket";
  item.title = "b take";
  item.status = lib::Status::Ready;
  item.files = {lib::File{there, lib::Role::Audio}};
  ASSERT_TRUE(lib::write(library.folder, item));

  auto opened = webui::testing::open_window(webui::dom::component(
      velmorin::views::App, velmorin::views::AppProps{editor.app, std::vector<std::string>{"velmorin"}}));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  app.open(here);
  t.focus();
  auto active = [&] { return value(t.eval("return document.activeElement.className;")); };
  // 'none' means there is no search field at all, which tells a closed picker from an open one
  // with an empty field.
  auto search = [&] { return value(t.eval("return document.querySelector('.kit-lib-search')?.value ?? 'none';")); };
  auto toggles = [&] {
    // Reading takes the commands with it: each count covers only those sent since the previous
    // call, so sent() is called once and its result kept. The zero check further down depends on
    // this.
    const auto sent = editor.sent();
    return std::count_if(sent.begin(), sent.end(), [](const auto& c) {
      return std::holds_alternative<velmorin_audio::player::Cmd::Toggle>(c.kind);
    });
  };
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();
  (void)toggles();

  // Space on the page plays.
  {
    auto pressed = t.key("space");
    ASSERT_TRUE(pressed) << pressed.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return toggles() > 0; }));
  (void)tool({"xdotool", "key", "space"});
  // The second press sends a toggle too. The wait lets it arrive, so that the discarded count
  // below takes it and not the zero check.
  turn_for(300ms);
  (void)toggles();

  const std::string open_button = "button[title^='Open a recording']";
  {
    auto clicked = t.click(open_button);
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return active() == "kit-lib-search"; })) << active();
  EXPECT_EQ(value(t.eval("return document.querySelector('.kit-pick-head h2').textContent;")),
            "Open a recording to split");
  // The space goes into the field, and the player hears nothing.
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "50", " b"}));
  ASSERT_TRUE(turn_until([&] { return search() == " b"; })) << search();
  // An absence can't be waited for, so a stray toggle gets a fixed time to turn up before the
  // count.
  turn_for(300ms);
  EXPECT_EQ(toggles(), 0);
  EXPECT_TRUE(app.picking.peek());

  // Enter opens the first file listed, in its own folder; the picker goes and
  // the shortcuts have the keys again.
  ASSERT_TRUE(tool({"xdotool", "key", "Return"}));
  ASSERT_TRUE(turn_until([&] { return app.folder.peek() == there.parent_path(); }));
  EXPECT_EQ(app.selected_path(), there);
  EXPECT_FALSE(app.picking.peek());
  EXPECT_TRUE(turn_until([&] { return search() == "none"; }));
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();

  // Escape closes it without opening anything.
  {
    auto clicked = t.click(open_button);
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return active() == "kit-lib-search"; })) << active();
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(turn_until([&] { return search() == "none"; }));
  EXPECT_FALSE(app.picking.peek());
  // Still "elsewhere", as Enter left it.
  EXPECT_EQ(app.folder.peek(), there.parent_path());
  // xdotool's key goes to whatever has the focus, so the root must have it back before the space
  // is pressed.
  ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();
  ASSERT_TRUE(tool({"xdotool", "key", "space"}));
  // The zero check emptied the count, so a toggle here comes from a later key press.
  EXPECT_TRUE(turn_until([&] { return toggles() > 0; }));
}

}  // namespace
