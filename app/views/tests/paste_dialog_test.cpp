/*
 * Drives the paste dialog through a headless page and checks what it shows and what it writes to
 * the cutlist. A fixture opens one recording with a known edit, shows the dialog component and
 * sets the prompt that brings it up. The tests then type into the text area and read back the
 * count, the preview and the button state. On applying, the titles are read from the cutlist, not
 * from the page, so the whole path from text to stored tracks is covered.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/views/dialogs.hpp"
#include "app/views/tests/support/alone.hpp"
#include "app/views/tests/support/views_fixtures.hpp"

namespace {

using velmorin::views::dialogs::PasteDialog;
using namespace views_test;

// With 1000 frames to a second, positions are easy to read: 70 s is frame 70000.
constexpr std::uint32_t kRate = 1000;

// Twelve tracks of ten seconds: the fourth left out, the eighth wholly in a
// cut silence, so ten are kept.
RecordingEdit twelve_tracks() {
  // Eleven splits make twelve tracks, because a split carries the track that starts at it and the
  // first track belongs to the head. So i == 3 drops the fourth track, and the silence from 70 s
  // to 80 s spans exactly the track between splits 7 and 8, the eighth.
  RecordingEdit edit;
  for (int i = 1; i < 12; ++i) {
    Split s;
    s.at = std::uint64_t(i) * 10 * kRate;
    s.track.drop = i == 3;
    edit.splits.push_back(s);
  }
  edit.silences = {Silence{70 * kRate, 80 * kRate, false}};
  return edit;
}

std::string numbered(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("{}. Song {} (3:{:02})\n", i, i, i);
  return text;
}

struct Paste {
  Alone a;
  // Passing nullopt gives a recording with no edit at all. Opening needs some edit, so an empty
  // one is used and the cutlist is cleared before the dialog is shown.
  explicit Paste(std::optional<RecordingEdit> edit = twelve_tracks()) {
    a.open({"live.mp3", "other.mp3"}, "live.mp3", editor_test::level_scan(kRate, 120, {}), edit.value_or(RecordingEdit{}));
    if (!edit) a.app().cutlist.update([](auto& c) { c.recordings.clear(); });
    a.show(webui::dom::component(PasteDialog));
  }
  void open() {
    a.app().paste_prompt.set(std::string());
    turn();
  }
  Node area() { return a.doc->by_tag("textarea").at(0); }
  Node apply() { return a.doc->find("primary"); }
  // The suffix tells the dimmed "…" that marks further titles from a real title with the same
  // text.
  std::vector<std::string> preview() {
    std::vector<std::string> out;
    for (auto& li : a.doc->find("preview").children()) out.push_back(li.text() + (li.has_class("dim") ? " (dim)" : ""));
    return out;
  }
  // Titles in track order, the head first, so index 1 is the second track. The recording must have
  // an edit in the cutlist.
  std::vector<std::string> titles() {
    auto e = a.app().cutlist.peek().recordings.at("live.mp3");
    std::vector<std::string> out{e.head.title};
    for (const auto& s : e.splits) out.push_back(s.track.title);
    return out;
  }
};

TEST(PasteDialog, OpensEmptyWithThePlaceholderAndTheFocus) {
  Paste p;
  EXPECT_FALSE(p.a.doc->find("modal"));
  p.open();
  ASSERT_TRUE(p.a.doc->find("modal"));
  EXPECT_EQ(p.a.doc->find("modal-head").children()[0].text(), "Paste tracklist");
  auto body = p.a.doc->find("modal-body").children();
  EXPECT_EQ(body[0].tag(), "p");
  EXPECT_EQ(body[0].attr("class"), "dim");
  EXPECT_EQ(body[0].text(),
            "One title per line. Track numbers, timestamps and durations are removed. Titles go to the kept tracks in "
            "order.");
  EXPECT_EQ(p.area().attr("rows"), "10");
  EXPECT_EQ(p.area().attr("placeholder"), "1. Intro\n2. First song (4:12)\n…");
  EXPECT_EQ(p.area().prop("value"), "");
  EXPECT_EQ(p.a.doc->find("match").attr("class"), "match todo");
  EXPECT_EQ(p.a.doc->find("match").text(), "0 titles for 10 kept tracks");
  EXPECT_TRUE(p.preview().empty());
  EXPECT_EQ(p.apply().text(), "Apply titles⌘Enter");
  EXPECT_EQ(p.apply().prop("disabled"), true);
  EXPECT_TRUE(views_test::turn_until([&] { return p.a.doc->focused() == p.area().id(); }));

  // Without an edit nothing is kept, and no title is a match.
  Paste bare(std::nullopt);
  bare.open();
  EXPECT_EQ(bare.a.doc->find("match").attr("class"), "match ok");
  EXPECT_EQ(bare.a.doc->find("match").text(), "0 titles for 0 kept tracks");
}

TEST(PasteDialog, TheCountAndThePreviewFollowTheText) {
  struct Case {
    int lines;
    std::string cls, match;
    std::size_t items;
    bool more;
  };
  // The preview holds at most eight titles: nine lines give eight and the "…", eight lines give
  // eight alone. The dialog stays open between cases, so each input also has to replace the result
  // of the one before.
  const Case cases[] = {
      {12, "match todo", "12 titles for 10 kept tracks — the extra titles will be ignored", 8, true},
      {9, "match todo", "9 titles for 10 kept tracks — the last tracks keep their titles", 8, true},
      {8, "match todo", "8 titles for 10 kept tracks — the last tracks keep their titles", 8, false},
      {10, "match ok", "10 titles for 10 kept tracks", 8, true},
      {1, "match todo", "1 titles for 10 kept tracks — the last tracks keep their titles", 1, false},
  };
  Paste p;
  p.open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Blank lines and numbering count for nothing.
    p.area().input("\n  \n" + numbered(c.lines));
    EXPECT_EQ(p.a.doc->find("match").attr("class"), c.cls);
    EXPECT_EQ(p.a.doc->find("match").text(), c.match);
    std::vector<std::string> want;
    for (std::size_t i = 1; i <= c.items; ++i) want.push_back(fmt::format("Song {}", i));
    if (c.more) want.push_back("… (dim)");
    EXPECT_EQ(p.preview(), want);
    // A count that doesn't match is only a notice; one title is enough to enable the button.
    EXPECT_EQ(p.apply().prop("disabled"), false);
  }
}

TEST(PasteDialog, ApplyingGivesTheTitlesToTheKeptTracksAndCloses) {
  struct Case {
    const char* what;
    std::string key;
    webui::dom::Modifiers modifiers;
    bool applies, closes;
  };
  const Case cases[] = {
      {"Control+Enter", "Enter", {.ctrl = true}, true, true},
      {"Meta+Enter", "Enter", {.meta = true}, true, true},
      {"Shift+Control+Enter", "Enter", {.ctrl = true, .shift = true}, true, true},
      {"plain Enter is a line break", "Enter", {}, false, false},
      {"Escape", "Escape", {}, false, true},
      {"a shortcut letter", "x", {}, false, false},
  };
  // Left-out tracks are skipped without using up a title: "Song 4" lands on the fifth track and
  // "Song 7" on the ninth. Songs 11 and 12 find no kept track and are dropped.
  const std::vector<std::string> applied = {"Song 1", "Song 2", "Song 3", "",       "Song 4", "Song 5",
                                            "Song 6", "",       "Song 7", "Song 8", "Song 9", "Song 10"};
  const std::vector<std::string> untouched(12, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, as titles applied by one key would hide that the next key
    // applied nothing.
    Paste p;
    p.open();
    p.area().input(numbered(12));
    p.area().key_down(c.key, c.key == "x" ? "KeyX" : c.key, c.modifiers);
    turn();
    EXPECT_EQ(p.titles(), c.applies ? applied : untouched);
    EXPECT_EQ(bool(p.a.doc->find("modal")), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(p.a.root_focused());
      // The text went with the dialog.
      p.open();
      EXPECT_EQ(p.area().prop("value"), "");
    }
    // Keys pressed in the text area must not reach the root as well, whether the dialog acts on
    // them or not.
    EXPECT_EQ(*p.a.keys_at_root, 0);
  }

  // The button applies as well; a text without titles changes none.
  Paste p;
  p.open();
  p.area().input(numbered(2));
  p.apply().click();
  EXPECT_EQ(p.titles()[1], "Song 2");
  EXPECT_FALSE(p.a.doc->find("modal"));
  EXPECT_TRUE(p.a.root_focused());
  p.open();
  p.area().input("\n \n");
  EXPECT_EQ(p.apply().prop("disabled"), true);
  // The shortcut still closes the dialog while the button is disabled, but the earlier titles
  // stay.
  p.area().key_down("Enter", "Enter", {.ctrl = true});
  EXPECT_EQ(p.titles()[1], "Song 2");
  EXPECT_FALSE(p.a.doc->find("modal"));
}

TEST(PasteDialog, SelectingAnotherRecordingClosesIt) {
  Paste p;
  p.open();
  p.area().input(numbered(3));
  // Picks whichever of the two recordings isn't selected. The typed titles are discarded, not
  // applied to the recording that was left.
  p.a.app().select(p.a.app().selected.peek() == 0u ? 1 : 0);
  turn();
  EXPECT_FALSE(p.a.doc->find("modal"));
  EXPECT_EQ(p.titles()[0], "");
}

}  // namespace
