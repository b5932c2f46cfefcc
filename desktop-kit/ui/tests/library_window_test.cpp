// The library view and the calendar in the real window under a display of
// the test's own: cards dragged to another day and files dragged in from a
// desktop program with the X server's pointer, and the colours the page
// computes in both looks.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop-kit/library.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "desktop-kit/ui/calendar.hpp"
#include "desktop-kit/ui/calendar_drag.hpp"
#include "desktop-kit/ui/library.hpp"
#include "desktop-kit/ui/tests/support/items.hpp"
#include "runtime/async.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
namespace ui = desktop_kit::ui::library;
namespace chr = std::chrono;
using namespace webui::testing;

lib::Item make(std::string id, std::string title, lib::Kind kind, std::string date) {
  return desktop_kit::ui::testing::make_item(std::move(id), std::move(title), kind, lib::Status::Ready, std::move(date));
}

webui::host::Config plain_page() {
  webui::host::Config config;
  config.stylesheets.push_back("body { margin: 0; }");
  return config;
}

struct Point {
  int x = 0, y = 0;
};

// The middle of the first element the script's expression gives, in window
// coordinates (the web view fills the window).
Point middle(webui::testing::TestWindow& t, const std::string& expression) {
  auto at = t.eval("const e = " + expression + "; if (!e) return null; const r = e.getBoundingClientRect();"
                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  EXPECT_TRUE(at && at->is_array()) << expression << ": " << value(at);
  if (!at || !at->is_array()) return {};
  return {(*at)[0].get<int>(), (*at)[1].get<int>()};
}

std::string day_cell(int day) {
  return fmt::format("[...document.querySelectorAll('.kit-cal-day:not(.kit-cal-out)')]"
                     ".find(d => d.firstChild.textContent === '{}')",
                     day);
}

struct Pointer {
  webui::testing::TestWindow& t;
  runtime::Result<std::string> to(Point p) {
    auto moved = tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), std::to_string(p.x), std::to_string(p.y)});
    turn_for(chr::milliseconds(40));
    return moved;
  }
  // Moves in small steps, as a hand does, so the page sees every day on the way.
  void glide(Point from, Point to_, int steps = 12) {
    for (int i = 1; i <= steps; ++i) {
      ASSERT_TRUE(to({from.x + (to_.x - from.x) * i / steps, from.y + (to_.y - from.y) * i / steps}));
    }
  }
  void down() { ASSERT_TRUE(tool({"xdotool", "mousedown", "1"})); turn_for(chr::milliseconds(60)); }
  void up() { ASSERT_TRUE(tool({"xdotool", "mouseup", "1"})); turn_for(chr::milliseconds(60)); }
};

// Steps the calendar to November 2026 with its own buttons.
void show_november(webui::testing::TestWindow& t) {
  const auto today = *ui::parse_day(lib::today());
  int steps = (int(today.year()) - 2026) * 12 + int(unsigned(today.month())) - 11;
  const char* button = steps > 0 ? "0" : "1";
  for (int i = 0; i < std::abs(steps); ++i) {
    ASSERT_TRUE(t.eval(fmt::format("document.querySelectorAll('.kit-lib-bar .kit-chip')[{}].click(); return 1;", button)));
  }
  ASSERT_TRUE(turn_until([&] {
    return value(t.eval("return document.querySelector('.kit-cal-month').textContent;")) == "November 2026";
  }));
}

TEST(CalendarWindow, ACardDraggedWithThePointerMovesToThatDayAndKeepsItsTime) {
  desktop_kit::testing::LibraryFolder library;
  ASSERT_TRUE(lib::write(library.folder, make("v", "Drum video", lib::Kind::Video, "2026-11-05T09:00")));
  ui::Items items(lib::load_all());
  auto w = webui::testing::open_window(
      webui::dom::component(ui::PipelineCalendar, ui::PipelineCalendarProps{"velmorin", items, {}}), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  show_november(t);
  t.focus();
  Pointer pointer{t};
  const auto file = library.folder / lib::file_name("v");

  // Dropped back on its own day: nothing is written.
  const auto card = middle(t, "document.querySelector('.kit-cal-item')");
  const auto written = fs::last_write_time(file);
  ASSERT_TRUE(pointer.to(card));
  pointer.down();
  pointer.glide(card, {card.x + 30, card.y + 20}, 4);
  pointer.up();
  turn_for(chr::milliseconds(200));
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_EQ(value(t.eval("return document.querySelectorAll('.kit-cal-ghost').length;")), "0");

  // Leaving the grid while dragging drops the drag.
  ASSERT_TRUE(pointer.to(card));
  pointer.down();
  const auto twelfth = middle(t, day_cell(12));
  pointer.glide(card, twelfth);
  EXPECT_EQ(value(t.eval("return document.querySelectorAll('.kit-cal-ghost').length;")), "1");
  pointer.glide(twelfth, {5, twelfth.y}, 6);
  pointer.up();
  EXPECT_TRUE(turn_until([&] {
    return value(t.eval("return document.querySelectorAll('.kit-cal-ghost, .kit-cal-drop, .kit-cal-dragging').length;")) ==
           "0";
  }));
  EXPECT_EQ(lib::get("v")->date, "2026-11-05T09:00");

  // Dragged to the 12th: the card follows the pointer, the day is outlined,
  // and the release stores the new day with the same time.
  ASSERT_TRUE(pointer.to(card));
  pointer.down();
  pointer.glide(card, twelfth);
  EXPECT_EQ(value(t.eval("return " + day_cell(12) + ".classList.contains('kit-cal-drop');")), "true");
  auto ghost = t.eval("const g = document.querySelector('.kit-cal-ghost'); const r = g.getBoundingClientRect();"
                      "return [Math.round(r.width), getComputedStyle(g).position];");
  EXPECT_EQ(value(ghost), "[180,\"fixed\"]");
  pointer.up();
  EXPECT_TRUE(turn_until([&] { return lib::get("v")->date == "2026-11-12T09:00"; }))
      << lib::get("v")->date;
  EXPECT_TRUE(turn_until([&] {
    return value(t.eval("return " + day_cell(12) + ".querySelector('.kit-cal-label')?.textContent ?? '';")) ==
           "Drum video";
  }));
  EXPECT_EQ(value(t.eval("return document.querySelectorAll('.kit-cal-ghost').length;")), "0");
}

TEST(LibraryWindow, FilesDraggedFromTheDesktopAreAddedWithTheirPaths) {
  desktop_kit::testing::LibraryFolder library;
  runtime::testing::ScratchDir files;
  const auto a = files.write("one take.wav", "x");
  const auto b = files.write("two takes & more.mp3", "x");
  const auto c = files.write("read me.txt", "x");
  ui::Items items(lib::load_all());
  auto w = webui::testing::open_window(
      webui::dom::component(ui::LibraryView, ui::LibraryViewProps{"velmorin", items, {}}), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  bool over = false;
  ASSERT_TRUE(webui::testing::drag_files_in(WEBUI_DRAG_SOURCE, {a, b, c}, 500, 120, [&] {
    over = turn_until([&] {
      return value(t.eval("return document.querySelector('.kit-library').className;")) == "kit-library kit-drop-over";
    }, chr::seconds(5));
  }));
  EXPECT_TRUE(over);
  EXPECT_TRUE(turn_until([&] { return lib::load_all().size() == 2; }));
  std::vector<fs::path> added;
  for (const auto& item : lib::load_all()) {
    ASSERT_EQ(item.files.size(), 1u);
    added.push_back(item.files[0].path);
  }
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(turn_until([&] {
    return value(t.eval("return [...document.querySelectorAll('.kit-lib-name')].map(e => e.textContent).sort().join('|');")) ==
           "one take|two takes & more";
  }));
  EXPECT_EQ(value(t.eval("return document.querySelector('.kit-library').className;")), "kit-library");
}

// The page open while a file of an item goes away and comes back: the item
// itself reads the same, so only a look at the files shows it.
TEST(LibraryWindow, AFileMovedAwayWhileThePageIsOpenIsMarkedMissingAndClearedWhenItComesBack) {
  desktop_kit::testing::LibraryFolder library;
  runtime::testing::ScratchDir files;
  const auto take = files.write("take.wav", "x");
  const auto cover = files.write("cover.png", "x");
  auto item = make("v", "Drum video", lib::Kind::Video, "2026-11-03");
  item.files = {lib::File{take, lib::Role::Audio}, lib::File{cover, lib::Role::Image}};
  ASSERT_TRUE(lib::write(library.folder, item));
  runtime::async::Scope scope;
  auto items = ui::detail::watch_library(scope, [] { return lib::load_all(); });
  auto w = webui::testing::open_window(
      webui::dom::component(ui::LibraryView, ui::LibraryViewProps{"velmorin", items, {}}), plain_page());
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // The classes of the file spans, then the text of the row's missing count.
  auto marks = [&] {
    return value(t.eval("const row = document.querySelector('.kit-lib-row'); if (!row) return 'no row';"
                        "return [...row.querySelectorAll('.kit-lib-file')].map(e => e.className)"
                        ".concat([...row.querySelectorAll('.kit-lib-meta > .kit-missing:not(.kit-lib-file)')].map(e => e.textContent))"
                        ".join(' | ');"));
  };
  const std::string present = "kit-lib-file | kit-lib-file";
  ASSERT_TRUE(turn_until([&] { return marks() == present; })) << marks();
  const auto stamp = lib::stamp();
  fs::rename(take, files / "moved.wav");
  ASSERT_EQ(lib::stamp(), stamp);
  EXPECT_TRUE(turn_until([&] { return marks() == "kit-lib-file kit-missing | kit-lib-file | 1 moved or deleted"; }))
      << marks();
  fs::rename(files / "moved.wav", take);
  EXPECT_TRUE(turn_until([&] { return marks() == present; })) << marks();
}

webui::dom::Element BothPages(const ui::LibraryViewProps& props) {
  return webui::dom::el("div").add(webui::dom::component(ui::LibraryView, props),
                                   webui::dom::component(ui::PipelineCalendar, props));
}

TEST(LibraryWindow, ColoursInBothLooks) {
  desktop_kit::testing::LibraryFolder library;
  ASSERT_TRUE(lib::write(library.folder, make("r", "Ready today", lib::Kind::Video, lib::today())));
  ui::Items items(lib::load_all());
  auto config = plain_page();
  // The application's light look, as it sets the variables on the body.
  config.stylesheets.push_back(
      "body.light { --kit-bar: #f4f5f7; --kit-line: #d5d8de; --kit-text: #1b1e24; --kit-muted: #5d6370; "
      "--kit-accent: #2f6fd6; --kit-hover: rgba(0, 0, 0, 0.05); }");
  auto w = webui::testing::open_window(webui::dom::component(BothPages, ui::LibraryViewProps{"velmorin", items, {}}),
                                       config);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  auto colour = [&](const std::string& selector, const std::string& property) {
    return value(t.eval("return getComputedStyle(document.querySelector(" + nlohmann::json(selector).dump() + "))." +
                        property + ";"));
  };
  auto statuses = [&] {
    return value(t.eval("return [...document.querySelectorAll('.kit-lib-chips .kit-dot')]"
                        ".map(d => getComputedStyle(d).backgroundColor).join(' | ');"));
  };
  const std::string seven =
      "rgb(95, 179, 179) | rgb(229, 83, 75) | rgb(229, 160, 80) | rgb(87, 171, 90) | rgb(110, 168, 254) | "
      "rgb(176, 131, 240) | rgb(138, 144, 156)";
  const std::string ready = "rgb(87, 171, 90)";
  struct Look {
    bool light;
    std::string bar, text;
  };
  for (const Look& look : {Look{false, "rgb(26, 29, 36)", "rgb(230, 232, 236)"},
                           Look{true, "rgb(244, 245, 247)", "rgb(27, 30, 36)"}}) {
    SCOPED_TRACE(look.light ? "light" : "dark");
    ASSERT_TRUE(t.eval(fmt::format("document.body.classList.toggle('light', {}); return 1;", look.light)));
    EXPECT_EQ(colour(".kit-lib-row", "backgroundColor"), look.bar);
    EXPECT_EQ(colour(".kit-library", "color"), look.text);
    // The month's own days; another month's lie on a faded ground.
    EXPECT_EQ(colour(".kit-cal-day:not(.kit-cal-out)", "backgroundColor"), look.bar);
    // The status colours are the same in both: the chips' and the legend's
    // dots, the row's status select and the calendar card.
    EXPECT_EQ(statuses(), seven + " | " + seven);
    EXPECT_EQ(colour(".kit-status-select", "borderLeftColor"), ready);
    EXPECT_EQ(colour(".kit-cal-item", "borderLeftColor"), ready);
  }
}

}  // namespace
