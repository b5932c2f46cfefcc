/*
 * Checks the review bar of a window with one recording: its counts, the line about the selected
 * split and the controls for silence detection. The fixture opens the folder, feeds in a made-up
 * scan and waits until the editor has taken it. Tests then put an edit straight into the cutlist,
 * let the page render and compare texts and classes. The last test also clicks the controls and
 * follows a change from the page to the cutlist, the undo history and the file on disk.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/tests/support/views_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin_core::Status;
using namespace views_test;

// A window with one analysed recording, "a.wav", 200 s at 44.1 kHz, silent
// from 40 s to 45 s and from 100 s to 104 s.
struct Bar {
  Window w;
  // Made with the window's editor, so this member has to stay declared after the window.
  fs::path dir = w.editor.folder("set", {"a.wav"});
  Bar() {
    w.app().open(dir);
    w.editor.scanned(dir / "a.wav", editor_test::level_scan(44100, 200, {{40, 45}, {100, 104}}));
    // The scan is taken in by the loop, not by the call above, and the tests need it in place
    // before they start.
    EXPECT_TRUE(turn_until([&] { return bool(w.app().current_scan()); }));
  }
  // Replaces the whole edit, detection settings included, then turns the loop so that the page
  // shows it.
  void set_edit(const RecordingEdit& edit) {
    w.app().cutlist.update([&](auto& c) { c.recordings["a.wav"] = edit; });
    turn();
  }
  RecordingEdit edit() { return w.app().cutlist.peek().recordings.at("a.wav"); }
  // The texts and classes of the status half.
  std::vector<std::string> status() {
    std::vector<std::string> out;
    for (auto& n : w.doc->find("review-status").children()) out.push_back(n.text() + "|" + *n.attr("class"));
    return out;
  }
  // Looked up anew on each call, so that a check after a click reads the page as it is then.
  std::vector<Node> detect() { return w.doc->find("detect").children(); }
};

TEST(ReviewBar, CountsAndTheLineWithoutASelectedSplit) {
  Bar b;
  RecordingEdit none;
  RecordingEdit two;
  two.splits = {split_at(44100 * 42, SplitState::Confirmed), split_at(44100 * 102)};
  RecordingEdit reviewed = two;
  reviewed.splits[1].state = SplitState::Confirmed;
  struct Case {
    const char* what;
    RecordingEdit edit;
    Status status;
    std::vector<std::string> shown;
  };
  // Tracks are splits plus one. An unreviewed split takes precedence over a done status in the
  // line, and only Done brings up the check mark.
  const Case cases[] = {
      {"no splits", none, Status::Todo,
       {"1 tracks|count", "0 confirmed|count ok", "0 to review|count",
        "All splits reviewed · ⌘Enter to mark done|current-split dim"}},
      {"no splits, done", none, Status::Done,
       {"1 tracks|count", "0 confirmed|count ok", "0 to review|count", "✓ Marked done|current-split ok"}},
      {"exported is not done", none, Status::Exported,
       {"1 tracks|count", "0 confirmed|count ok", "0 to review|count",
        "All splits reviewed · ⌘Enter to mark done|current-split dim"}},
      {"one to review, done", two, Status::Done,
       {"3 tracks|count", "1 confirmed|count ok", "1 to review|count todo",
        "Press Tab or Enter to review the next split|current-split dim"}},
      {"all reviewed", reviewed, Status::InProgress,
       {"3 tracks|count", "2 confirmed|count ok", "0 to review|count",
        "All splits reviewed · ⌘Enter to mark done|current-split dim"}},
  };
  // Taken by value because the status is written into the case's own edit.
  for (Case c : cases) {
    c.edit.status = c.status;
    b.set_edit(c.edit);
    EXPECT_EQ(b.status(), c.shown) << c.what;
  }

  // A selected split past the list counts as none selected.
  b.set_edit(two);
  // The two splits have indexes 0 and 1, so 2 is the first index past the end.
  b.w.app().selection.set(2);
  turn();
  EXPECT_EQ(b.status().back(), "Press Tab or Enter to review the next split|current-split dim");

  // Without an edit the bar is not there.
  b.w.app().cutlist.update([](auto& c) { c.recordings.clear(); });
  turn();
  EXPECT_FALSE(b.w.doc->find("review"));
}

TEST(ReviewBar, DescribesTheSelectedSplit) {
  Bar b;
  RecordingEdit edit;
  // The last field tells whether a silence is kept: the first is, the second is cut.
  edit.silences = {Silence{44100 * 40, 44100 * 45, true}, Silence{44100 * 100, 44100 * 104, false}};
  struct Case {
    Split split;
    const char* line;
  };
  // The third argument of split_at is the silence length, shown to one decimal (2.34 becomes "2.3
  // s") and left out when not given. Whether a silence is kept or cut comes from the split's
  // position instead: the start frame counts as inside, and 441 frames before the end are 10 ms,
  // hence 01:43.990.
  const Case cases[] = {
      // 66150 frames at 44.1 kHz are 1.5 s; outside any silence.
      {split_at(66150), "Split 1 at 00:01.500 · suggested"},
      {split_at(66150, SplitState::Confirmed, 2.34f),
       "Split 1 at 00:01.500 · 2.3 s silence · confirmed"},
      {split_at(44100 * 42, SplitState::Suggested, 5.0f), "Split 1 at 00:42.000 · 5.0 s silence · silence kept (G cuts it) · suggested"},
      {split_at(44100 * 100), "Split 1 at 01:40.000 · silence cut (G keeps it) · suggested"},
      // The silence's end is not in it.
      {split_at(44100 * 104, SplitState::Confirmed), "Split 1 at 01:44.000 · confirmed"},
      {split_at(44100 * 104 - 441, SplitState::Confirmed),
       "Split 1 at 01:43.990 · silence cut (G keeps it) · confirmed"},
  };
  for (const Case& c : cases) {
    edit.splits = {c.split};
    b.set_edit(edit);
    b.w.app().selection.set(0);
    turn();
    auto line = b.w.doc->find("current-split");
    ASSERT_TRUE(line);
    EXPECT_EQ(line.attr("class"), "current-split");
    EXPECT_EQ(line.text(), c.line);
  }

  // Split numbers count splits, not tracks.
  edit.splits = {split_at(44100), split_at(44100 * 3661)};
  b.set_edit(edit);
  b.w.app().selection.set(1);
  turn();
  EXPECT_EQ(b.w.doc->find("current-split").text(), "Split 2 at 1:01:01.000 · suggested");
}

TEST(ReviewBar, TheSteppersStopAtTheirBoundsAndOnlyReDetectMovesSplits) {
  Bar b;
  RecordingEdit edit;
  // Both values start one step from their bound: 3 dB below the ceiling of -6 dB and 0.25 s above
  // the floor of 0.25 s.
  edit.detect.threshold_db = -9;
  edit.detect.min_silence_secs = 0.5f;
  edit.splits = {split_at(44100 * 42, SplitState::Confirmed)};
  b.set_edit(edit);

  auto d = b.detect();
  std::vector<std::string> texts;
  for (auto& n : d) texts.push_back(n.tag() + ":" + n.text());
  // The buttons carry a true minus sign, while the dB value uses a plain hyphen.
  EXPECT_EQ(texts, (std::vector<std::string>{"span:Silence below", "button:−", "span:-9 dB", "button:+",
                                             "span:for at least", "button:−", "span:0.50 s", "button:+",
                                             "button:Re-detect"}));
  EXPECT_EQ(d[8].attr("class"), "primary");
  EXPECT_EQ(d[8].attr("title"), "Replace unreviewed suggestions; confirmed splits are kept");
  EXPECT_EQ(d[2].attr("class"), "value");
  EXPECT_EQ(d[6].attr("class"), "value");

  // The values are positions among the children compared above; Re-detect is at 8.
  enum Button { ThresholdDown = 1, ThresholdUp = 3, SilenceDown = 5, SilenceUp = 7 };
  struct Case {
    Button button;
    const char* threshold;
    const char* silence;
  };
  // Each case goes on from the values the last one left. The repeated clicks check that a step at
  // the bound changes nothing.
  const Case cases[] = {
      {ThresholdUp, "-6 dB", "0.50 s"},   {ThresholdUp, "-6 dB", "0.50 s"},   {SilenceDown, "-6 dB", "0.25 s"},
      {SilenceDown, "-6 dB", "0.25 s"},   {ThresholdDown, "-9 dB", "0.25 s"}, {SilenceUp, "-9 dB", "0.50 s"},
      {ThresholdDown, "-12 dB", "0.50 s"},
  };
  for (const Case& c : cases) {
    b.detect()[c.button].click();
    EXPECT_EQ(b.detect()[2].text(), c.threshold);
    EXPECT_EQ(b.detect()[6].text(), c.silence);
  }
  // No floor and no ceiling on the other sides.
  b.set_edit([] {
    RecordingEdit e;
    e.detect.threshold_db = -93;
    e.detect.min_silence_secs = 59.75f;
    return e;
  }());
  b.detect()[ThresholdDown].click();
  b.detect()[SilenceUp].click();
  EXPECT_EQ(b.detect()[2].text(), "-96 dB");
  EXPECT_EQ(b.detect()[6].text(), "60.00 s");

  // From the default detection: the steps alone move no split and record no
  // undo step; the change is saved with the cutlist.
  RecordingEdit fresh;
  // At 150 s the split lies outside both silences, so detection alone would not put one there.
  fresh.splits = {split_at(44100 * 150, SplitState::Confirmed)};
  b.set_edit(fresh);
  // Emptied here so that an entry found later could only come from the steps.
  b.w.app().history.update([](auto& h) { h.clear(); });
  b.detect()[ThresholdDown].click();
  b.detect()[ThresholdDown].click();
  for (int i = 0; i < 4; ++i) b.detect()[SilenceUp].click();
  // Two steps of 3 dB and four of 0.25 s, so the defaults are -45 dB and 1.50 s.
  EXPECT_EQ(b.detect()[2].text(), "-51 dB");
  EXPECT_EQ(b.detect()[6].text(), "2.50 s");
  EXPECT_EQ(b.edit().splits, fresh.splits);
  EXPECT_EQ(b.edit().detect.threshold_db, -51.0f);
  EXPECT_EQ(b.edit().detect.min_silence_secs, 2.5f);
  EXPECT_TRUE(b.w.app().history.peek().empty());
  // The save is put off, so the clock has to move on before the tick, and the write has to finish
  // before the file is read.
  b.w.editor.advance(std::chrono::seconds(1));
  b.w.app().tick();
  b.w.app().wait_for_saves();
  EXPECT_EQ(editor_test::on_disk(b.dir).recordings.at("a.wav").detect.threshold_db, -51.0f);
  EXPECT_EQ(editor_test::on_disk(b.dir).recordings.at("a.wav").detect.min_silence_secs, 2.5f);

  // Re-detect suggests a split in each silence of 2.5 s or more under
  // -51 dB, keeps the confirmed one and clears the selection.
  b.w.app().selection.set(0);
  b.detect()[8].click();
  auto splits = b.edit().splits;
  ASSERT_EQ(splits.size(), 3u);
  EXPECT_EQ(splits[0].state, SplitState::Suggested);
  // Any frame within the silence will do, here 1764000 up to but not including 1984500; the exact
  // spot is left to the detection.
  EXPECT_GE(splits[0].at, 44100u * 40);
  EXPECT_LT(splits[0].at, 44100u * 45);
  EXPECT_EQ(splits[1].state, SplitState::Suggested);
  EXPECT_GE(splits[1].at, 44100u * 100);
  EXPECT_LT(splits[1].at, 44100u * 104);
  // The confirmed split comes last because splits are in order of position, and it must be equal
  // in all its fields.
  EXPECT_EQ(splits[2], fresh.splits[0]);
  EXPECT_FALSE(b.w.app().selection.peek());
  EXPECT_EQ(b.status()[0], "4 tracks|count");
  EXPECT_EQ(b.status()[2], "2 to review|count todo");
}

}  // namespace
