// The pipeline calendar in the headless document: its grid of weeks, the cards
// on their days, the date form, and the drag handlers fed the page's events.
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
#include "desktop-kit/ui/library_style.hpp"
#include "desktop-kit/ui/tests/support/items.hpp"
#include "webui/headless.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
namespace ui = desktop_kit::ui::library;
namespace chr = std::chrono;
using namespace desktop_kit::ui::testing;


// Opened here by its own open text.
lib::Item make(std::string id, std::string title, lib::Kind kind, std::string date,
               lib::Status status = lib::Status::Ready) {
  auto item = desktop_kit::ui::testing::make_item(id, std::move(title), kind, status, std::move(date));
  item.open = "/takes/" + id;
  return item;
}

TEST(CalendarGrid, WeeksFromMondayToSunday) {
  struct Case {
    chr::year_month_day month;
    std::size_t cells;
    std::string first, last;
  };
  using chr::February, chr::March, chr::November, chr::January;
  const Case cases[] = {
      // Starts on a Monday and has 28 days: four rows exactly.
      {chr::year(2027) / February / 1, 28, "2027-02-01", "2027-02-28"},
      // 31 days from a Sunday: six rows.
      {chr::year(2026) / March / 1, 42, "2026-02-23", "2026-04-05"},
      {chr::year(2026) / November / 1, 42, "2026-10-26", "2026-12-06"},
      {chr::year(2027) / January / 1, 35, "2026-12-28", "2027-01-31"},
      // Any day of the month gives its month's grid.
      {chr::year(2027) / February / 17, 28, "2027-02-01", "2027-02-28"},
  };
  for (const Case& c : cases) {
    auto days = ui::grid_days(c.month);
    ASSERT_EQ(days.size(), c.cells) << ui::day_key(c.month);
    EXPECT_EQ(ui::day_key(days.front()), c.first);
    EXPECT_EQ(ui::day_key(days.back()), c.last);
    EXPECT_EQ(chr::weekday(chr::sys_days(days.front())), chr::Monday);
    EXPECT_EQ(chr::weekday(chr::sys_days(days.back())), chr::Sunday);
  }
  EXPECT_EQ(ui::month_title(chr::year(2026) / November / 1), "November 2026");
}

TEST(CalendarDates, DayAndTimeParts) {
  struct Case {
    std::string date;
    std::string day;
    std::optional<std::string> time;
  };
  for (const Case& c : {Case{"", "", std::nullopt}, Case{"2026-11-05", "2026-11-05", std::nullopt},
                        Case{"2026-11-05T09:00", "2026-11-05", "09:00"}, Case{"2026-11-05T09:00:30", "2026-11-05", "09:00"},
                        Case{"2026-11", "2026-11", std::nullopt}, Case{"2026-11-05T09", "2026-11-05", std::nullopt},
                        // Byte 10 inside a character: the whole text is the day part.
                        Case{"2026-11-0é5", "2026-11-0é5", std::nullopt}}) {
    EXPECT_EQ(ui::day_part(c.date), c.day) << c.date;
    auto time = ui::time_part(c.date);
    EXPECT_EQ(time ? std::optional<std::string>(*time) : std::nullopt, c.time) << c.date;
  }
  const auto twelfth = chr::year(2026) / chr::November / 12;
  EXPECT_EQ(ui::moved_date(make("a", "a", lib::Kind::Video, "2026-11-05T09:00"), twelfth), "2026-11-12T09:00");
  EXPECT_EQ(ui::moved_date(make("a", "a", lib::Kind::Video, "2026-11-05"), twelfth), "2026-11-12");
  EXPECT_EQ(ui::parse_day("2026-02-29"), std::nullopt);
  EXPECT_EQ(ui::parse_day("2028-02-29"), chr::year(2028) / chr::February / 29);
  EXPECT_EQ(ui::parse_day("2028-02-29T10:00"), std::nullopt);
}

// The calendar over a folder of the test's own.
struct Calendar : desktop_kit::ui::testing::LibraryViewer {
  Document& show() { return LibraryViewer::show(ui::PipelineCalendar); }
  std::string title() { return doc->find("kit-cal-month").text(); }
  Node nav(std::string_view label) { return doc->by_text(std::string(label))[0]; }
  // Steps through the months to the one holding `day`.
  void go_to(chr::year_month_day day) {
    nav("Today").click();
    auto today = *ui::parse_day(lib::today());
    int steps = (int(day.year()) - int(today.year())) * 12 + int(unsigned(day.month())) - int(unsigned(today.month()));
    for (; steps > 0; --steps) nav("›").click();
    for (; steps < 0; ++steps) nav("‹").click();
  }
  // The day cell of a day of the shown grid.
  Node cell(int day_of_month, bool in_month = true) {
    for (Node d : doc->by_class("kit-cal-day")) {
      if (d.has_class("kit-cal-out") == in_month) continue;
      if (d.children()[0].text() == std::to_string(day_of_month)) return d;
    }
    return {};
  }
  std::vector<std::string> cards(Node cell) {
    std::vector<std::string> out;
    for (Node c : cell.children()) {
      if (c.has_class("kit-cal-item")) out.push_back(c.text());
    }
    return out;
  }
  Node card(std::string_view title) {
    for (Node c : doc->by_class("kit-cal-item")) {
      for (Node span : c.children()) {
        if (span.has_class("kit-cal-label") && span.text() == title) return c;
      }
    }
    return {};
  }
  std::optional<std::string> error() {
    auto lines = doc->by_class("kit-lib-error");
    if (lines.empty()) return std::nullopt;
    return lines[0].text();
  }
};

constexpr auto kNovember = chr::year(2026) / chr::November / 1;

TEST(PipelineCalendar, AMonthOfCardsOnTheirDays) {
  Calendar c;
  c.add(make("timed", "Timed", lib::Kind::Video, "2026-11-05T09:00"));
  c.add(make("whole", "Whole day", lib::Kind::Audio, "2026-11-05"));
  c.add(make("seconds", "With seconds", lib::Kind::Image, "2026-11-05T08:00:30"));
  c.add(make("undated", "Undated", lib::Kind::Video, ""));
  c.add(make("before", "Late October", lib::Kind::Video, "2026-10-27", lib::Status::Planned));
  auto& doc = c.show();
  EXPECT_EQ(doc.root().children()[0].tag(), "style");
  EXPECT_EQ(doc.root().children()[0].text(), ui::stylesheet());
  c.go_to(kNovember);
  EXPECT_EQ(c.title(), "November 2026");
  EXPECT_EQ(texts(doc.by_class("kit-cal-head")), (std::vector<std::string>{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}));
  auto days = doc.by_class("kit-cal-day");
  ASSERT_EQ(days.size(), 42u);
  EXPECT_EQ(days[0].attr("class"), "kit-cal-day kit-cal-out");
  EXPECT_EQ(days[0].children()[0].text(), "26");
  EXPECT_EQ(days[6].attr("class"), "kit-cal-day");
  EXPECT_EQ(days[6].children()[0].text(), "1");
  // The day without a time first, then the timed ones from the earliest; the
  // time shows as hours and minutes.
  EXPECT_EQ(c.cards(c.cell(5)), (std::vector<std::string>{"Whole day✎", "08:00With seconds✎", "09:00Timed✎"}));
  // Days of the neighbouring months show their own items; undated items show nowhere.
  EXPECT_EQ(c.cards(c.cell(27, false)), (std::vector<std::string>{"Late October✎"}));
  EXPECT_TRUE(c.card("Late October").has_class("kit-status-planned"));
  EXPECT_FALSE(c.card("Undated"));
  EXPECT_EQ(c.card("Timed").attr("class"), "kit-cal-item kit-status-ready kit-cal-movable");
  EXPECT_EQ(c.card("Timed").attr("role"), "button");
  EXPECT_EQ(c.card("Timed").attr("title"), "Video · Velmorin · Ready — drag it to another day to move it");
  // The legend: seven statuses in order with their colour dots.
  auto legend = doc.find("kit-cal-legend");
  EXPECT_EQ(legend.attr("class"), "kit-lib-chips kit-cal-legend");
  EXPECT_EQ(texts(legend.children()),
            (std::vector<std::string>{"Planned", "Recording", "Polishing", "Ready", "Queued", "Posted", "Published"}));
  EXPECT_EQ(legend.children()[6].children()[0].attr("class"), "kit-dot kit-status-published");

  // A click on a card of this application opens it here.
  c.card("Timed").click();
  EXPECT_EQ(c.opened, (std::vector<std::string>{"/takes/timed"}));
}

TEST(PipelineCalendar, MovingBetweenMonths) {
  Calendar c;
  auto& doc = c.show();
  const auto today = *ui::parse_day(lib::today());
  EXPECT_EQ(c.title(), ui::month_title(today));
  auto marked = doc.by_class("kit-cal-today");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].children()[0].text(), std::to_string(unsigned(today.day())));
  c.go_to(chr::year(2027) / chr::January / 1);
  c.nav("‹").click();
  EXPECT_EQ(c.title(), "December 2026");
  c.nav("›").click();
  c.nav("›").click();
  EXPECT_EQ(c.title(), "February 2027");
  EXPECT_EQ(doc.by_class("kit-cal-day").size(), 28u);
  c.nav("Today").click();
  EXPECT_EQ(c.title(), ui::month_title(today));
  EXPECT_EQ(doc.by_class("kit-cal-today").size(), 1u);
}

TEST(PipelineCalendar, PostsAreOpenedButNotMovedHere) {
  Calendar c;
  auto post = make("post", "Launch post", lib::Kind::Blog, "2026-11-10", lib::Status::Queued);
  c.add(post);
  auto& doc = c.show();
  c.go_to(kNovember);
  auto card = c.card("Launch post");
  EXPECT_EQ(card.attr("class"), "kit-cal-item kit-status-queued");
  EXPECT_EQ(card.attr("title"), "Blog post · Velmorin · Queued — move it in Mirrowgate");
  EXPECT_EQ(card.text(), "Launch post");
  EXPECT_FALSE(card.listens("contextmenu"));
  // Pressing and moving holds nothing.
  card.fire("mousedown", {{"button", 0}, {"cx", 100}, {"cy", 100}, {"ox", 5}, {"oy", 5}});
  doc.find("kit-cal-grid").fire("mousemove", {{"cx", 140}, {"cy", 140}});
  EXPECT_EQ(doc.find("kit-cal-grid").attr("class"), "kit-cal-grid");
  c.cell(12).fire("mouseenter");
  EXPECT_TRUE(doc.by_class("kit-cal-drop").empty());
  c.cell(12).fire("mouseup");
  EXPECT_EQ(lib::get("post")->date, "2026-11-10");
  c.card("Launch post").click();
  EXPECT_EQ(c.opened, (std::vector<std::string>{"/takes/post"}));
}

TEST(PipelineCalendar, TheDateForm) {
  Calendar c;
  c.add(make("v", "Drum video", lib::Kind::Video, "2026-11-05T09:00"));
  c.add(make("a", "Podcast", lib::Kind::Audio, "2026-11-20"));
  auto& doc = c.show();
  c.go_to(kNovember);
  // The secondary button opens the form and keeps the web view's menu away.
  auto card = c.card("Drum video");
  EXPECT_TRUE(card.prevents("contextmenu"));
  card.fire("mousedown", {{"button", 2}});
  card.fire("contextmenu");
  EXPECT_EQ(doc.find("kit-cal-grid").attr("class"), "kit-cal-grid");
  auto form = doc.find("kit-cal-edit");
  ASSERT_TRUE(form);
  EXPECT_EQ(form.attr("class"), "kit-lib-plan kit-cal-edit");
  auto parts = form.children();
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].text(), "Move “Drum video” to");
  EXPECT_EQ(parts[1].prop("value"), "2026-11-05");
  EXPECT_EQ(parts[2].prop("value"), "09:00");
  EXPECT_EQ(parts[2].attr("title"), "Leave empty for the whole day");

  // A day the library refuses: its message, the form stays open.
  parts[1].input("someday");
  doc.by_text("Move")[0].click();
  settle();
  EXPECT_EQ(c.error(), "Couldn't move it: a date is like 2026-11-05 or 2026-11-05T09:00, not somedayT09:00");
  EXPECT_TRUE(doc.find("kit-cal-edit"));
  EXPECT_EQ(c.title(), "November 2026");
  // No day: "Move" cannot be pressed.
  parts[1].input("");
  EXPECT_EQ(doc.by_text("Move")[0].prop("disabled"), true);
  // A day and a time with seconds: the day, "T" and hours and minutes; the
  // calendar goes where the item went.
  parts[1].input("2027-03-02");
  parts[2].input("18:45:10");
  doc.by_text("Move")[0].click();
  settle();
  EXPECT_FALSE(c.error());
  EXPECT_FALSE(doc.find("kit-cal-edit"));
  EXPECT_EQ(lib::get("v")->date, "2027-03-02T18:45");
  EXPECT_EQ(c.title(), "March 2027");
  EXPECT_EQ(c.cards(c.cell(2)), (std::vector<std::string>{"18:45Drum video✎"}));

  // The pen opens the form without starting a drag; an empty time saves the day alone.
  c.go_to(kNovember);
  auto pen = c.card("Podcast").children().back();
  EXPECT_EQ(pen.attr("title"), "Change its date");
  pen.fire("mousedown", {{"button", 0}, {"cx", 10}, {"cy", 10}});
  EXPECT_EQ(doc.find("kit-cal-grid").attr("class"), "kit-cal-grid");
  pen.click();
  EXPECT_TRUE(c.opened.empty());
  parts = doc.find("kit-cal-edit").children();
  EXPECT_EQ(parts[2].prop("value"), "");
  parts[1].input("2026-11-21");
  doc.by_text("Move")[0].click();
  settle();
  EXPECT_EQ(lib::get("a")->date, "2026-11-21");
  // Cancel closes the form and changes nothing.
  c.card("Podcast").fire("contextmenu");
  doc.by_text("Cancel")[0].click();
  EXPECT_FALSE(doc.find("kit-cal-edit"));
  EXPECT_EQ(lib::get("a")->date, "2026-11-21");
}

TEST(PipelineCalendar, TheDateFormClosesOnceTheMoveHasLanded) {
  Calendar c;
  c.add(make("v", "Drum video", lib::Kind::Video, "2026-11-05T09:00"));
  auto& doc = c.show();
  c.go_to(kNovember);
  c.card("Drum video").fire("contextmenu");
  doc.find("kit-cal-edit").children()[1].input("2027-01-07");
  {
    // Given to the writer, which is busy: the form waits, as does the grid.
    WriterHold hold;
    hold.taken();
    doc.by_text("Move")[0].click();
    EXPECT_TRUE(doc.find("kit-cal-edit"));
    EXPECT_EQ(c.title(), "November 2026");
    EXPECT_EQ(lib::get("v")->date, "2026-11-05T09:00");
  }
  settle();
  EXPECT_FALSE(doc.find("kit-cal-edit"));
  EXPECT_FALSE(c.error());
  EXPECT_EQ(c.title(), "January 2027");
  EXPECT_EQ(lib::get("v")->date, "2027-01-07T09:00");
  EXPECT_EQ(c.cards(c.cell(7)), (std::vector<std::string>{"09:00Drum video✎"}));
}

TEST(CalendarDrag, ADraggedCardMovesToTheDayItIsDroppedOn) {
  Calendar c;
  c.add(make("v", "Drum video", lib::Kind::Video, "2026-11-05T09:00"));
  c.add(make("w", "Whole day", lib::Kind::Image, "2026-11-05"));
  auto& doc = c.show();
  c.go_to(kNovember);
  auto grid = [&] { return doc.find("kit-cal-grid"); };
  auto ghost = [&] { return doc.by_class("kit-cal-ghost"); };
  auto press = [&](std::string_view title, double cx, double cy, double ox, double oy) {
    c.card(title).fire("mousedown", {{"button", 0}, {"buttons", 1}, {"cx", cx}, {"cy", cy}, {"ox", ox}, {"oy", oy}});
  };
  auto move = [&](double cx, double cy) { grid().fire("mousemove", {{"cx", cx}, {"cy", cy}, {"buttons", 1}}); };
  // The grid's release follows the cell's, as the page reports it.
  auto release_on = [&](Node cell) { cell.fire("mouseup", {{"button", 0}}); };

  press("Drum video", 300, 200, 40, 8);
  EXPECT_EQ(grid().attr("class"), "kit-cal-grid kit-cal-dragging");
  EXPECT_EQ(c.card("Drum video").attr("class"), "kit-cal-item kit-status-ready kit-cal-movable kit-cal-held");
  // Three across and one down is no drag yet; one more pixel is.
  move(303, 201);
  EXPECT_TRUE(ghost().empty());
  move(304, 201);
  ASSERT_EQ(ghost().size(), 1u);
  EXPECT_EQ(ghost()[0].attr("class"), "kit-cal-item kit-cal-ghost kit-status-ready");
  EXPECT_EQ(ghost()[0].text(), "Drum video");
  EXPECT_EQ(ghost()[0].attr("style"), "position: fixed; left: 264px; top: 193px; pointer-events: none;");
  move(350.5, 260);
  EXPECT_EQ(ghost()[0].attr("style"), "position: fixed; left: 310.5px; top: 252px; pointer-events: none;");
  // The dragged card is the grid's first child, before the heads.
  EXPECT_TRUE(grid().children()[0].has_class("kit-cal-ghost"));
  c.cell(11).fire("mouseenter");
  c.cell(12).fire("mouseenter");
  EXPECT_EQ(doc.by_class("kit-cal-drop").size(), 1u);
  EXPECT_TRUE(c.cell(12).has_class("kit-cal-drop"));
  release_on(c.cell(12));
  settle();
  EXPECT_EQ(lib::get("v")->date, "2026-11-12T09:00");
  EXPECT_TRUE(ghost().empty());
  EXPECT_TRUE(doc.by_class("kit-cal-drop").empty());
  EXPECT_EQ(grid().attr("class"), "kit-cal-grid");
  EXPECT_EQ(c.cards(c.cell(12)), (std::vector<std::string>{"09:00Drum video✎"}));
  // The click that ends a drag on the card itself opens nothing; the next one does.
  c.card("Drum video").click();
  EXPECT_TRUE(c.opened.empty());
  c.card("Drum video").click();
  EXPECT_EQ(c.opened.size(), 1u);

  // A whole-day item stays one; the grab point is held within the card.
  press("Whole day", 300, 200, 175, 8);
  move(320, 200);
  EXPECT_EQ(ghost()[0].attr("style"), "position: fixed; left: 150px; top: 192px; pointer-events: none;");
  release_on(c.cell(19));
  settle();
  EXPECT_EQ(lib::get("w")->date, "2026-11-19");
}

TEST(CalendarDrag, ADropOnItsOwnDayOrOutsideTheGridChangesNothing) {
  Calendar c;
  c.add(make("v", "Drum video", lib::Kind::Video, "2026-11-05T09:00"));
  auto& doc = c.show();
  c.go_to(kNovember);
  const auto file = c.library.folder / lib::file_name("v");
  const auto written = fs::last_write_time(file);
  auto grid = [&] { return doc.find("kit-cal-grid"); };
  auto press = [&] {
    c.card("Drum video").fire("mousedown", {{"button", 0}, {"cx", 300}, {"cy", 200}, {"ox", 10}, {"oy", 5}});
  };

  press();
  grid().fire("mousemove", {{"cx", 340}, {"cy", 220}});
  c.cell(5).fire("mouseenter");
  c.cell(5).fire("mouseup");
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_FALSE(c.error());

  // Leaving the grid drops the drag: no card follows, no day is outlined.
  press();
  grid().fire("mousemove", {{"cx", 340}, {"cy", 220}});
  c.cell(12).fire("mouseenter");
  grid().fire("mouseleave");
  EXPECT_TRUE(doc.by_class("kit-cal-ghost").empty());
  EXPECT_TRUE(doc.by_class("kit-cal-drop").empty());
  EXPECT_EQ(grid().attr("class"), "kit-cal-grid");
  c.cell(12).fire("mouseup");
  EXPECT_EQ(fs::last_write_time(file), written);

  // A release between the cells hides the card but keeps the item held: the
  // next release on a day moves it there.
  press();
  grid().fire("mousemove", {{"cx", 340}, {"cy", 220}});
  doc.by_class("kit-cal-head")[0].fire("mouseup");
  EXPECT_TRUE(doc.by_class("kit-cal-ghost").empty());
  EXPECT_EQ(grid().attr("class"), "kit-cal-grid kit-cal-dragging");
  c.cell(20).fire("mouseenter");
  EXPECT_TRUE(c.cell(20).has_class("kit-cal-drop"));
  c.cell(20).fire("mouseup");
  settle();
  EXPECT_EQ(lib::get("v")->date, "2026-11-20T09:00");

  // A change the library refuses shows its message, and the card stays put.
  auto gone = make("gone", "Gone", lib::Kind::Video, "2026-11-03");
  c.add(gone);
  c.items.set(lib::load_all());
  fs::remove(c.library.folder / lib::file_name("gone"));
  c.card("Gone").fire("mousedown", {{"button", 0}});
  c.cell(4).fire("mouseup");
  settle();
  ASSERT_TRUE(c.error());
  EXPECT_TRUE(c.error()->starts_with("Couldn't move it: ")) << *c.error();
  EXPECT_FALSE(c.card("Gone"));
}

}  // namespace
