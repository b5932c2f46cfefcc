#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/tests/support/alone.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "app/views/track_list.hpp"
#include "core/time.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using velmorin::views::export_::TrackList;
using velmorin::views::export_::TrackListProps;
using namespace views_test;

constexpr std::uint32_t kRate = 1000;

// Five tracks of a minute each: the first starts after a cut silence, the
// second is left out, the third titled with blanks around, the fourth
// untitled, the fifth wholly inside a cut silence.
RecordingEdit five_tracks() {
  RecordingEdit edit;
  auto split = [](double secs, SplitState state, std::string title, bool drop) {
    Split s;
    s.at = std::uint64_t(secs * kRate);
    s.state = state;
    s.track.title = std::move(title);
    s.track.drop = drop;
    return s;
  };
  edit.splits = {split(60, SplitState::Confirmed, "", true), split(120, SplitState::Suggested, "  Song  ", false),
                 split(180, SplitState::Suggested, "", false), split(240, SplitState::Suggested, "", false)};
  edit.silences = {Silence{0, 2 * kRate, false}, Silence{240 * kRate, velmorin_core::edit::kToTheEnd, false}};
  return edit;
}

struct List {
  Alone a;
  std::shared_ptr<const velmorin_audio::scan::Scan> scan = editor_test::level_scan(kRate, 300, {});
  std::filesystem::path path;

  explicit List(const RecordingEdit& edit = five_tracks()) {
    path = a.open({"live.mp3"}, "live.mp3", scan, edit);
    a.show(webui::dom::component(TrackList, TrackListProps{scan}));
  }
  std::vector<Node> rows() { return a.doc->by_class("track"); }
  Node cell(std::size_t row, std::size_t cell) { return rows().at(row).children().at(cell); }
  RecordingEdit edit() { return a.app().cutlist.peek().recordings.at("live.mp3"); }
  std::string title(std::size_t track) { return track == 0 ? edit().head.title : edit().splits[track - 1].track.title; }
  Node input() { return a.doc->find("title-input"); }
  void start_editing(std::size_t track) {
    a.app().editing_title.set(track);
    turn();
    ASSERT_TRUE(input());
  }
};

TEST(TrackList, EachRowShowsItsTrack) {
  List list;
  struct Row {
    std::string cls, num, start, length, title_cls, title, badge_cls, badge, toggle, toggle_title;
  };
  const std::string leave = "Leave out of the export (X)";
  const Row want[] = {
      {"track current", "1", "00:02.000", "0:58", "title empty", "Track 1", "badge", "start", "✕", leave},
      {"track dropped-row", "2", "01:00.000", "1:00", "title empty", "untitled", "badge ok", "confirmed", "↺",
       "Include in the export (X)"},
      {"track", "3", "02:00.000", "1:00", "title", "  Song  ", "badge todo", "suggested", "✕", leave},
      {"track", "4", "03:00.000", "1:00", "title empty", "Track 3", "badge todo", "suggested", "✕", leave},
      {"track dropped-row", "5", "05:00.000", "0:00", "title empty", "untitled", "badge todo", "suggested", "✕", leave},
  };
  auto rows = list.rows();
  ASSERT_EQ(rows.size(), std::size(want));
  EXPECT_EQ(rows[0].parent().attr("class"), "tracks");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& w = want[i];
    auto cells = rows[i].children();
    ASSERT_EQ(cells.size(), 8u);
    EXPECT_EQ(rows[i].attr("class"), w.cls);
    EXPECT_EQ(cells[0].attr("class"), "num");
    EXPECT_EQ(cells[0].text(), w.num);
    EXPECT_EQ(cells[1].attr("class"), "t");
    EXPECT_EQ(cells[1].text(), w.start);
    EXPECT_EQ(cells[2].attr("class"), "len");
    EXPECT_EQ(cells[2].text(), w.length);
    EXPECT_EQ(cells[3].attr("class"), "title-cell");
    EXPECT_EQ(cells[3].children()[0].attr("class"), w.title_cls);
    EXPECT_EQ(cells[3].children()[0].text(), w.title);
    EXPECT_EQ(cells[3].children()[1].attr("class"), "rename");
    EXPECT_EQ(cells[3].children()[1].attr("title"), "Rename (T)");
    EXPECT_EQ(cells[3].children()[1].text(), "✎");
    EXPECT_EQ(cells[4].attr("class"), "lufs dim");
    EXPECT_EQ(cells[4].text(), "…");
    EXPECT_EQ(cells[5].attr("class"), "peak");
    EXPECT_EQ(cells[5].text(), "");
    EXPECT_EQ(cells[6].attr("class"), w.badge_cls);
    EXPECT_EQ(cells[6].text(), w.badge);
    EXPECT_EQ(cells[7].attr("class"), "drop-toggle");
    EXPECT_EQ(cells[7].text(), w.toggle);
    EXPECT_EQ(cells[7].attr("title"), w.toggle_title);
  }
}

TEST(TrackList, ARecordingWithoutSplitsHasOneRowAndTheCurrentRowFollowsThePlayhead) {
  RecordingEdit edit;
  edit.silences = {Silence{0, 3 * kRate, false}};
  List single(edit);
  ASSERT_EQ(single.rows().size(), 1u);
  EXPECT_EQ(single.cell(0, 0).text(), "1");
  EXPECT_EQ(single.cell(0, 1).text(), "00:03.000");
  EXPECT_EQ(single.cell(0, 2).text(), "4:57");
  EXPECT_EQ(single.cell(0, 6).text(), "start");

  List list;
  auto& evaluated = list.a.doc->evaluated();
  const std::string scroll =
      "requestAnimationFrame(() => document.querySelector('.track.current')?.scrollIntoView({block: 'nearest'}))";
  auto scrolls = [&] {
    return std::count_if(evaluated.begin(), evaluated.end(), [&](const auto& e) { return e.script == scroll; });
  };
  // Shown, the current row comes into view within the list alone: the
  // recording's page starts at its header. A move of the focus scrolls the
  // page too.
  EXPECT_EQ(scrolls(), 0);
  EXPECT_TRUE(std::any_of(evaluated.begin(), evaluated.end(), [](const auto& e) {
    return e.script.find("querySelector('.track.current')") != std::string::npos &&
           e.script.find("box.scrollTop") != std::string::npos;
  }));
  const auto before = scrolls();
  list.a.app().playhead.set(200 * kRate);
  turn();
  EXPECT_EQ(list.rows()[3].attr("class"), "track current");
  EXPECT_EQ(list.rows()[0].attr("class"), "track");
  EXPECT_EQ(scrolls(), before + 1);
  // The same track further on scrolls nothing.
  list.a.app().playhead.set(210 * kRate);
  turn();
  EXPECT_EQ(scrolls(), before + 1);
  // A chosen track wins while the edit has it.
  list.a.app().active_track.set(2);
  turn();
  EXPECT_EQ(list.rows()[2].attr("class"), "track current");
  list.a.app().active_track.set(9);
  turn();
  EXPECT_EQ(list.rows()[3].attr("class"), "track current");
}

// The scroll to the current row is handed to the page after the patch that
// makes the row current: the focus moves before the list renders it, and a
// frame the page draws in between would bring the row it left into view.
TEST(TrackList, TheScrollToTheCurrentRowFollowsThePatchThatMarksIt) {
  List list;
  const std::string scroll =
      "requestAnimationFrame(() => document.querySelector('.track.current')?.scrollIntoView({block: 'nearest'}))";
  auto& evaluated = list.a.doc->evaluated();
  auto& app = list.a.app();
  for (std::size_t track : {3u, 0u, 2u}) {
    SCOPED_TRACE(track);
    const std::size_t patches = list.a.doc->patches();
    const std::size_t scripts = evaluated.size();
    app.play_track(track);
    turn();
    EXPECT_EQ(list.rows()[track].attr("class"), "track current");
    auto it = std::find_if(evaluated.begin() + std::ptrdiff_t(scripts), evaluated.end(),
                           [&](const auto& e) { return e.script == scroll; });
    ASSERT_NE(it, evaluated.end());
    EXPECT_GT(it->after_patches, patches);
  }
}

RecordingEdit splits_every_900(std::size_t count) {
  RecordingEdit edit;
  for (std::size_t i = 0; i < count; ++i) {
    Split s;
    s.at = (i + 1) * 900;
    edit.splits.push_back(s);
  }
  return edit;
}

// A key changes a row or two of hundreds: only the rows whose track changed
// render again, and they show the change.
TEST(TrackList, OnlyTheRowsAKeyChangesRenderAgain) {
  List list(splits_every_900(300));
  auto& app = list.a.app();
  auto& renderer = list.a.doc->renderer();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::size_t renders;  // the list itself, its rows that changed, a title editor it opens
  };
  const Case cases[] = {
      {"the current row moves", [&] { app.active_track.set(5); }, 1 + 2},
      {"the next split", [&] { app.select_split(5, false); }, 1 + 2},
      {"a split moves: its track starts later and the one before is longer", [&] { app.nudge_split(0.1); }, 1 + 2},
      {"a title", [&] { app.set_title(7, "Seven"); }, 1 + 1},
      {"the title editor opens", [&] { app.editing_title.set(9); }, 1 + 1 + 1},
      {"and closes", [&] { app.editing_title.set(std::nullopt); }, 1 + 1},
      {"nothing the list shows", [&] { app.playhead.set(app.playhead.peek()); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = renderer.components_rendered();
    c.change();
    turn();
    EXPECT_EQ(renderer.components_rendered() - before, c.renders);
  }
  auto rows = list.rows();
  EXPECT_EQ(rows[6].attr("class"), "track current");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.attr("class") == "track current"; }), 1);
  EXPECT_EQ(list.cell(6, 1).text(), velmorin_core::time::fmt_precise(5.5));
  EXPECT_EQ(list.cell(5, 2).text(), velmorin_core::time::fmt_short(1.0));
  EXPECT_EQ(list.cell(7, 3).children()[0].text(), "Seven");
  EXPECT_FALSE(list.input());
}

// The rows a long list has in the page, by their numbers, and the rows its
// gaps above and below stand for.
struct Listed {
  std::size_t first = 0, last = 0, above = 0, below = 0;
  friend bool operator==(const Listed&, const Listed&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Listed& l) {
    return o << "rows " << l.first << "-" << l.last << ", gaps of " << l.above << " and " << l.below;
  }
};

Listed listed(List& list) {
  Listed out;
  auto rows = list.rows();
  if (rows.empty()) return out;
  out.first = std::stoul(rows.front().children().at(0).text());
  out.last = std::stoul(rows.back().children().at(0).text());
  // Each gap is as high as the rows it stands for.
  const std::size_t row = 27;
  for (auto& gap : list.a.doc->by_class("track-gap")) {
    const std::string style = gap.attr("style").value_or("");
    const std::size_t px = std::stoul(style.substr(style.find(':') + 1));
    EXPECT_EQ(px % row, 0u) << style;
    (gap.parent().children().front() == gap ? out.above : out.below) = px / row;
  }
  return out;
}

// Of 301 tracks the page holds the rows around what the list's box shows; a
// scroll of the box moves them once it comes near their edge, a key that
// brings another track into view brings its row, and a title being typed
// stays however far the list is scrolled.
TEST(TrackList, ALongListPutsTheRowsAroundItsBoxInThePage) {
  List list(splits_every_900(300));
  auto& app = list.a.app();
  auto& renderer = list.a.doc->renderer();
  auto scroll_to_row = [&](std::size_t row) {
    list.a.doc->find("tracks").fire("scroll", {{"scrollTop", double(row * 27)}});
    turn();
  };
  EXPECT_EQ(listed(list), (Listed{1, 27, 0, 274}));

  scroll_to_row(150);
  EXPECT_EQ(listed(list), (Listed{131, 177, 130, 124}));
  // A few rows further the box still shows rows the page has.
  const std::size_t before = renderer.components_rendered();
  scroll_to_row(153);
  EXPECT_EQ(renderer.components_rendered(), before);
  EXPECT_EQ(listed(list), (Listed{131, 177, 130, 124}));
  // To the end: the last rows, no gap below.
  scroll_to_row(294);
  EXPECT_EQ(listed(list), (Listed{275, 301, 274, 0}));

  // Tab to a split far away: its row is in the page, current.
  app.select_split(40, false);
  turn();
  ASSERT_TRUE(list.a.doc->find("current")) << listed(list);
  EXPECT_EQ(list.a.doc->find("current").children().at(0).text(), "42");
  EXPECT_EQ(listed(list), (Listed{19, 65, 18, 236}));

  // A title being typed, then the box scrolled far away.
  list.start_editing(41);
  list.input().input("Halfway");
  scroll_to_row(250);
  ASSERT_TRUE(list.input());
  EXPECT_EQ(list.input().prop("value"), "Halfway");
  EXPECT_EQ(listed(list), (Listed{42, 277, 41, 24}));
}

// A split added renders again only the rows of the window whose track it
// changed: the one it splits, the one it adds and those after them.
TEST(TrackList, ASplitAddedInALongListRendersOnlyTheWindowsRowsAfterIt) {
  List list(splits_every_900(300));
  auto& app = list.a.app();
  auto& renderer = list.a.doc->renderer();
  app.select_split(10, false);
  turn();
  EXPECT_EQ(listed(list), (Listed{1, 35, 0, 266}));
  app.playhead.set(10 * 900 + 450);
  turn();
  const std::size_t before = renderer.components_rendered();
  app.add_split_at_playhead();
  turn();
  // The list and its rows from the one split on: 11 to 35.
  EXPECT_EQ(renderer.components_rendered() - before, 1 + 25);
  EXPECT_EQ(listed(list), (Listed{1, 35, 0, 267}));
  EXPECT_EQ(list.cell(11, 1).text(), velmorin_core::time::fmt_precise(9.45));
}

TEST(TrackList, LoudnessPerTrack) {
  List list;
  auto& app = list.a.app();
  const struct {
    float power, peak;
    std::string lufs_cls, lufs, peak_cls, peak_text;
  } cases[] = {
      {0.01f, 0.5f, "lufs", "-20.7", "peak", "-6.0"},
      {0.01f, 1.0f, "lufs", "-20.7", "peak hot", "0.0"},
      {0.0f, 0.5f, "lufs dim", "silent", "peak", ""},
  };
  for (const auto& c : cases) {
    app.loudness.update([&](auto& m) { m[list.path] = views_test::flat_loudness(300 * kRate, c.power, c.peak); });
    turn();
    EXPECT_EQ(list.cell(2, 4).attr("class"), c.lufs_cls);
    EXPECT_EQ(list.cell(2, 4).text(), c.lufs);
    EXPECT_EQ(list.cell(2, 5).attr("class"), c.peak_cls);
    EXPECT_EQ(list.cell(2, 5).text(), c.peak_text);
    if (c.lufs_cls == "lufs") {
      EXPECT_EQ(list.cell(2, 4).attr("title"), "Integrated loudness");
      EXPECT_EQ(list.cell(2, 5).attr("title"), "True peak (dBTP)");
    }
  }
}

TEST(TrackList, ARowClickPlaysItsTrackButThePencilAndTheToggleDoNot) {
  List list;
  auto& app = list.a.app();
  list.cell(2, 0).click();
  EXPECT_EQ(app.selection.peek(), 1u);
  EXPECT_EQ(app.playhead.peek(), 120u * kRate);

  list.cell(3, 3).children()[1].click();
  EXPECT_EQ(app.editing_title.peek(), 3u);
  EXPECT_EQ(app.selection.peek(), 1u) << "the pencil played the track";
  app.editing_title.set(std::nullopt);
  turn();

  list.cell(0, 7).click();
  EXPECT_TRUE(list.edit().head.drop);
  EXPECT_EQ(app.selection.peek(), 1u) << "the toggle played the track";
  turn();
  EXPECT_EQ(list.rows()[0].attr("class"), "track dropped-row");
  EXPECT_EQ(list.cell(0, 7).text(), "↺");
  // The export names count the exported tracks only.
  EXPECT_EQ(list.cell(3, 3).children()[0].text(), "Track 2");
}

TEST(TrackList, TheTitleEditorsKeys) {
  struct Case {
    const char* what;
    std::size_t row;
    std::string placeholder;
    std::optional<std::string> typed;
    std::string key;
    bool shift;
    std::optional<std::string> saved;  // none: the title stays as it was
    std::optional<std::size_t> next;   // the row edited afterwards
  };
  const Case cases[] = {
      {"Tab in a blank title takes the suggestion", 3, "Track 3 (Tab to accept)", "   ", "Tab", false, "Track 3", 4},
      {"Tab with text keeps the text", 3, "Track 3 (Tab to accept)", "Mine", "Tab", false, "Mine", 4},
      {"Tab without a suggestion saves an empty title", 1, "Title", std::nullopt, "Tab", false, "", 2},
      {"Shift+Tab goes back", 3, "Track 3 (Tab to accept)", " Back ", "Tab", true, "Back", 2},
      {"Shift+Tab in the first row closes", 0, "Track 1 (Tab to accept)", std::nullopt, "Tab", true, "Track 1",
       std::nullopt},
      {"Enter saves and moves on without the suggestion", 3, "Track 3 (Tab to accept)", std::nullopt, "Enter", false,
       "", 4},
      {"Enter in the last row closes", 4, "Title", "Last", "Enter", false, "Last", std::nullopt},
      {"Escape saves nothing", 2, "Song (Tab to accept)", "Changed", "Escape", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    List list;
    auto& app = list.a.app();
    const std::string before = list.title(c.row);
    list.start_editing(c.row);
    auto input = list.input();
    EXPECT_EQ(input.attr("placeholder"), c.placeholder);
    EXPECT_EQ(input.prop("value"), before);
    EXPECT_TRUE(views_test::turn_until([&] { return list.a.doc->focused() == input.id(); }));
    if (c.typed) input.input(*c.typed);
    input.key_down(c.key, c.key, {.shift = c.shift});
    // The blur that follows a commit or a cancel saves nothing more.
    input.fire("blur");
    turn();
    EXPECT_EQ(list.title(c.row), c.saved.value_or(before));
    EXPECT_EQ(app.editing_title.peek(), c.next);
    if (c.next) {
      ASSERT_TRUE(list.input());
      EXPECT_TRUE(views_test::turn_until([&] { return list.a.doc->focused() == list.input().id(); }));
      // The next row's editor starts from its own stored title.
      EXPECT_EQ(list.input().prop("value"), list.title(*c.next));
    } else {
      EXPECT_FALSE(list.input());
      EXPECT_TRUE(list.a.root_focused());
    }
    EXPECT_EQ(*list.a.keys_at_root, 0) << "a key typed into the title reached the root";
  }
}

TEST(TrackList, LeavingTheTitleSavesWhatWasTyped) {
  List list;
  list.start_editing(2);
  auto input = list.input();
  input.input("  New name ");
  input.key_down("x", "KeyX");
  input.click();
  EXPECT_EQ(list.a.app().editing_title.peek(), 2u) << "a click in the field closed it";
  EXPECT_EQ(list.a.app().selection.peek(), std::nullopt) << "a click in the field played the track";
  input.fire("blur");
  turn();
  EXPECT_EQ(list.title(2), "New name");
  EXPECT_EQ(list.a.app().editing_title.peek(), std::nullopt);
  EXPECT_TRUE(list.a.root_focused());
  EXPECT_EQ(*list.a.keys_at_root, 0) << "X in the field reached the root";
}

// The real web view: keys typed through the X server into a title.
TEST(TrackListWindow, TypingKeepsTheCaretAndTabTakesTheSuggestion) {
  auto display = webui::testing::display();
  ASSERT_TRUE(display) << display.error().message();
  editor_test::Editor editor;
  auto dir = editor.folder("music", {"live.mp3"});
  editor.app->open(dir);
  auto scan = editor_test::level_scan(kRate, 300, {});
  editor.scanned(dir / "live.mp3", scan);
  editor.app->tick();
  editor.app->select(0);
  RecordingEdit edit = five_tracks();
  edit.splits[1].track.title = "Song";
  editor.app->cutlist.update([&](auto& c) { c.recordings["live.mp3"] = edit; });
  auto keys = std::make_shared<int>(0);
  auto w = webui::testing::open_window(
      views_test::hosted(editor.app, webui::dom::component(TrackList, TrackListProps{scan}), keys));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.focus();
  using webui::testing::tool;
  using webui::testing::turn_until;
  auto active = [&] { return webui::testing::value(t.eval("return document.activeElement.className;")); };

  editor.app->editing_title.set(2);
  ASSERT_TRUE(turn_until([&] { return active() == "title-input"; }));
  ASSERT_TRUE(tool({"xdotool", "key", "--delay", "20", "Home", "Right", "Right"}));
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "0", "XYZXYZXYZ"}));
  ASSERT_TRUE(turn_until([&] {
    return webui::testing::value(t.eval("const i = document.activeElement; return i.value + '|' + i.selectionStart;")) ==
           "SoXYZXYZXYZng|11";
  })) << webui::testing::value(t.eval("const i = document.activeElement; return i.value + '|' + i.selectionStart;"));
  ASSERT_TRUE(tool({"xdotool", "key", "Return"}));
  ASSERT_TRUE(turn_until([&] { return editor.app->editing_title.peek() == 3u; }));
  EXPECT_EQ(editor.app->cutlist.peek().recordings.at("live.mp3").splits[1].track.title, "SoXYZXYZXYZng");

  // Row 4 is blank: Tab saves its suggestion, and the next row's field has
  // the focus.
  ASSERT_TRUE(turn_until([&] { return active() == "title-input"; }));
  ASSERT_TRUE(tool({"xdotool", "key", "Tab"}));
  ASSERT_TRUE(turn_until([&] { return editor.app->editing_title.peek() == 4u; }));
  EXPECT_EQ(editor.app->cutlist.peek().recordings.at("live.mp3").splits[2].track.title, "Track 3");
  ASSERT_TRUE(turn_until([&] {
    return webui::testing::value(t.eval("return document.activeElement.className + '|' + document.activeElement.value;")) ==
           "title-input|";
  }));
  // Escape closes it; the blur that follows saves nothing.
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "15", "gone"}));
  ASSERT_TRUE(tool({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(turn_until([&] { return active() == "host-root"; }));
  EXPECT_EQ(editor.app->editing_title.peek(), std::nullopt);
  EXPECT_EQ(editor.app->cutlist.peek().recordings.at("live.mp3").splits[3].track.title, "");
  EXPECT_EQ(*keys, 0);
}

}  // namespace
