// The waveform views in the headless document: the envelope, the overview's
// window, the ruler, the overlays and the interaction layer's handlers.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/tests/support/views_fixtures.hpp"
#include "app/views/tests/support/waveform_fixtures.hpp"
#include "app/views/waveform.hpp"
#include "webui/headless.hpp"

namespace {

using namespace velmorin::views;
using namespace velmorin::views::waveform;
using velmorin::state::View;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::Silence;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;
using views_test::turn;
using namespace waveform_test;
using webui::dom::component;
using webui::headless::Document;
using webui::headless::Node;

// Renders the waveform views into a headless document and compares the classes, inline styles,
// text and path data they produce, then fires pointer and wheel events and reads the application's
// state back. A `Selected` recording supplies the state and the editor context; `Overlay` and
// `Layer` pair one with a document. Most overlay tests change the state after the document is
// built, so they check the update as well as the first drawing. Positions are percentages of the
// range a view was given, so the expected numbers follow from frame arithmetic. Where patch
// operations are counted, `turn()` has to run after the change and before the count is read.
constexpr std::uint32_t kRate = 1000;  // frame numbers read as milliseconds

// A scan of zeros, for the tests in which only positions and lengths matter and the envelope's
// height plays no part.
waveform_test::ScanRef silent(std::uint64_t frames) {
  return scan_of(kRate, frames, [](std::uint64_t) { return 0.0f; });
}

// Sets only the position and the state. The track that follows the split keeps its defaults, so a
// test that needs a title or a dropped track fills in `track` itself.
Split split(std::uint64_t at, SplitState state = SplitState::Suggested) {
  Split s;
  s.at = at;
  s.state = state;
  return s;
}

// Class and style of every element of `cls`, in document order.
std::vector<std::pair<std::string, std::string>> shown(Document& doc, const std::string& cls) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing attribute becomes an empty string, so an element without a style shows up as a
  // readable mismatch in the comparison instead of an access to an empty optional.
  for (auto& n : doc.by_class(cls)) out.emplace_back(n.attr("class").value_or(""), n.attr("style").value_or(""));
  return out;
}

TEST(Wave, DrawsSixteenHundredColumnsOfTopsThenBottoms) {
  // 1600 columns of 256 frames each: silence, then a full-scale square wave.
  constexpr std::uint64_t kFrames = 1600 * 256;
  // The second half alternates between 1 and -1 from frame to frame, so each 256-frame column
  // there holds both extremes. The change falls on frame 204800, which is exactly the start of
  // column 800, so no column mixes silence with the wave.
  auto scan = scan_of(kRate, kFrames, [](std::uint64_t f) { return f < kFrames / 2 ? 0.0f : (f % 2 ? 1.0f : -1.0f); });
  Document doc(component(Wave, WaveProps{scan, 0, kFrames}));
  auto box = doc.find("wave");
  ASSERT_TRUE(box);
  ASSERT_EQ(box.children().size(), 1u);
  auto svg = box.children()[0];
  EXPECT_TRUE(svg.svg());
  EXPECT_EQ(svg.attr("viewBox"), "0 0 1600 100");
  EXPECT_EQ(svg.attr("preserveAspectRatio"), "none");
  auto parts = svg.children();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].tag(), "line");
  EXPECT_EQ(parts[0].attr("class"), "axis");
  EXPECT_EQ(parts[0].attr("x1"), "0");
  EXPECT_EQ(parts[0].attr("y1"), "50");
  EXPECT_EQ(parts[0].attr("x2"), "1600");
  EXPECT_EQ(parts[0].attr("y2"), "50");
  ASSERT_EQ(parts[1].tag(), "path");
  const std::string d = parts[1].attr("d").value_or("");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. Silence is expected 0.30 above and below the axis at 50, so the band keeps a visible
  // thickness.
  EXPECT_EQ(d.rfind("M0,49.70L1,49.70", 0), 0u) << d.substr(0, 40);
  // The top runs left to right, the bottom back from right to left.
  for (const char* piece : {"L799,49.70L800,0.70", "L1599,0.70L1599,99.30", "L800,99.30L799,50.30"}) {
    // The first piece is the step up at column 800, the second the turn at the last column from
    // top to bottom, the third the step back down on the return path. Full scale reaches 0.70 and
    // 99.30, just inside the view box of 100.
    EXPECT_NE(d.find(piece), std::string::npos) << piece;
  }
  EXPECT_TRUE(d.ends_with("L1,50.30L0,50.30Z"));
  // 1600 top points and 1600 bottom points make 3200. The first is the single `M`, which leaves
  // 3199 line segments.
  EXPECT_EQ(std::count(d.begin(), d.end(), 'L'), 3199);
  EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 1);
}

// Covers a range of no frames, 500 to 500, and a reversed one, 900 to 100. Both have to give the
// same closed outline that silence gives, over the full set of columns.
TEST(Wave, AnEmptyRangeStillDrawsTheFlatBand) {
  auto scan = silent(10000);
  for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{500, 500}, {900, 100}}) {
    Document doc(component(Wave, WaveProps{scan, start, end}));
    auto path = doc.by_tag("path");
    ASSERT_EQ(path.size(), 1u);
    const std::string d = path[0].attr("d").value_or("");
    EXPECT_EQ(d.rfind("M0,49.70L1,49.70", 0), 0u);
    EXPECT_TRUE(d.ends_with("L0,50.30Z"));
    // The turn at column 1599 shows that the flat outline reaches the last column and is not cut
    // short for want of frames.
    EXPECT_NE(d.find("L1599,49.70L1599,50.30"), std::string::npos);
  }
}

TEST(Overview, TheWindowMarksTheDetailViewsShareOfTheRecording) {
  struct Case {
    std::uint64_t frames;
    View view;
    const char* style;
  };
  // At 1000 frames a second, 100000 frames are 100 s, so a view of 20 s is 20% wide. Starting at
  // 90 s it would end at 110 s, and its width is cut to the remaining 10%. With a length of one
  // frame the 20 s view is cut to that frame, hence 100%.
  const Case cases[] = {
      {100000, {0, 20}, "left: 0%; width: 20%"},
      {100000, {25000, 10}, "left: 25%; width: 10%"},
      // The window never reaches past the end.
      {100000, {90000, 20}, "left: 90%; width: 10%"},
      {300000, {100000, 20}, "left: 33.33333333333333%; width: 6.666666666666667%"},
      // An empty recording counts as one frame long.
      {0, {0, 20}, "left: 0%; width: 100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    // The recording's length differs from case to case, so each one needs its own fixture and
    // document.
    Selected rec(silent(c.frames));
    Document doc(rec.with_editor(component(Overview, OverviewProps{rec.app().current_scan()})));
    // Set after the document was built, so the style read below has to come from an update and not
    // from the view the first drawing saw.
    rec.app().view.set(c.view);
    EXPECT_EQ(doc.find("window").attr("style"), c.style);
  }
}

TEST(Overview, LaysItsOverlaysInOrderOverTheWholeRecording) {
  Selected rec(silent(100000));
  RecordingEdit edit;
  edit.splits = {split(50000)};
  // The split at 50000 lies inside this silence, which is why it is expected with the class `cut`
  // and not as a bare `silence`.
  edit.silences = {{49000, 51000, false}};
  rec.set_edit(edit);
  rec.app().playhead.set(25000);
  // A viewport that differs from the whole recording. If the overlays were placed relative to it,
  // the playhead at 25000 would fall outside and the marker would move away from 50%.
  rec.app().view.set({40000, 20});
  Document doc(rec.with_editor(component(Overview, OverviewProps{rec.app().current_scan()})));
  auto overview = doc.find("overview");
  ASSERT_TRUE(overview);
  std::vector<std::string> classes;
  for (auto& n : overview.children()) {
    // Placeholder nodes are skipped because they stand for no drawn element; only the order of the
    // real ones is compared. An element without a class is listed by its tag.
    if (n.tag() != "#placeholder") classes.push_back(n.attr("class").value_or(n.tag()));
  }
  // The focused track's part, unlabelled, lies under the band and markers.
  EXPECT_EQ(classes, (std::vector<std::string>{"wave", "silence cut", "part focus", "marker suggested", "window",
                                               "playhead", "seek-layer"}));
  // These shares are of all 100000 frames: 50000 gives 50% and, below, 25000 gives 25%.
  EXPECT_EQ(doc.find("marker").attr("style"), "left: 50%");
  EXPECT_EQ(doc.find("playhead").attr("style"), "left: 25%");
  // No track was chosen, so the focus falls to the one under the playhead. Its part has no child
  // here because the overview shows no label.
  EXPECT_EQ(doc.find("part").children().size(), 0u);
  // The overview's envelope covers the whole recording whatever the viewport.
  EXPECT_EQ(doc.by_tag("path").size(), 1u);
}

// The expected step grows with the view: 0.1 s for 1 s, 1 s for 10 s, but 2 s for 10.5 s, where
// steps of 1 s would give more than ten. A tick close to the right edge is left out: from 12.3 s
// over 10 s, the one at 22 s would stand at 97% and is missing, while one at 95.2% in the 10.5 s
// view is kept.
TEST(Detail, TheRulerCarriesAboutTenTicksThatNeverReachTheRightEdge) {
  struct Case {
    View view;
    std::vector<std::pair<std::string, std::string>> ticks;  // label, style
  };
  // The long decimals are exact results of double arithmetic compared as text. Reordering the
  // multiplications and divisions can change the last digits and fail a case even where the
  // position on screen is the same.
  const Case cases[] = {
      {{0, 1.0},
       {{"00:00.", "left: 0%"}, {"00:00.1", "left: 10%"}, {"00:00.2", "left: 20%"},
        {"00:00.3", "left: 30.000000000000004%"}, {"00:00.4", "left: 40%"}, {"00:00.5", "left: 50%"},
        {"00:00.6", "left: 60.00000000000001%"}, {"00:00.7", "left: 70%"}, {"00:00.8", "left: 80%"},
        {"00:00.9", "left: 90%"}}},
      {{0, 10.5},
       {{"0:00", "left: 0%"}, {"0:02", "left: 19.047619047619047%"}, {"0:04", "left: 38.095238095238095%"},
        {"0:06", "left: 57.14285714285714%"}, {"0:08", "left: 76.19047619047619%"},
        {"0:10", "left: 95.23809523809523%"}}},
      {{12300, 10.0},
       {{"0:13", "left: 6.999999999999992%"}, {"0:14", "left: 16.999999999999993%"},
        {"0:15", "left: 26.99999999999999%"}, {"0:16", "left: 36.99999999999999%"},
        {"0:17", "left: 46.99999999999999%"}, {"0:18", "left: 56.99999999999999%"}, {"0:19", "left: 67%"},
        {"0:20", "left: 76.99999999999999%"}, {"0:21", "left: 86.99999999999999%"}}},
      {{1500, 2.0},
       {{"00:01.6", "left: 5.000000000000004%"}, {"00:01.8", "left: 15.000000000000002%"}, {"00:02.", "left: 25%"},
        {"00:02.2", "left: 35.00000000000001%"}, {"00:02.4", "left: 45.000000000000014%"},
        {"00:02.6", "left: 55.00000000000001%"}, {"00:02.8", "left: 65.00000000000001%"}, {"00:03.", "left: 75%"},
        {"00:03.2", "left: 85.00000000000001%"}, {"00:03.4", "left: 95.00000000000001%"}}},
      {{0, 6001.0},
       {{"0:00", "left: 0%"}, {"20:00", "left: 19.996667222129645%"}, {"40:00", "left: 39.99333444425929%"},
        {"1:00:00", "left: 59.990001666388935%"}, {"1:20:00", "left: 79.98666888851858%"}}},
  };
  // 8000 s of recording, longer than the widest view of 6001 s, so each view in the table fits
  // inside it.
  Selected rec(silent(8000000));
  Document doc(rec.with_editor(component(Detail, DetailProps{rec.app().current_scan()})));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticks.front().first);
    // One document serves all the cases, so each set of ticks replaces the one before. A tick left
    // over from the previous view would show up as an extra entry.
    rec.app().view.set(c.view);
    std::vector<std::pair<std::string, std::string>> ticks;
    for (auto& t : doc.by_class("tick")) ticks.emplace_back(t.text(), t.attr("style").value_or(""));
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(doc.find("ruler").parent(), doc.find("detail"));
  }
}

TEST(Detail, AVideoGetsTheRulerOverlaysAndLayerButNoEnvelope) {
  // Both names are given the same scan and the same edit, so the file name is the only thing that
  // can account for the missing envelope.
  for (const char* name : {"a.wav", "clip.mp4"}) {
    SCOPED_TRACE(name);
    Selected rec(silent(100000), name);
    RecordingEdit edit;
    edit.splits = {split(5000)};
    rec.set_edit(edit);
    // 10 s are 10000 frames, which puts the split at 5000 in the middle: the marker at 50%, and
    // the first track's label slot from 0% to 50%.
    rec.app().view.set({0, 10});
    Document doc(rec.with_editor(component(Detail, DetailProps{rec.app().current_scan()})));
    const bool video = std::string(name).ends_with(".mp4");
    EXPECT_EQ(doc.by_class("wave").size(), video ? 0u : 1u);
    auto wave = doc.find("detail-wave");
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave.parent(), doc.find("detail"));
    EXPECT_EQ(doc.find("marker").attr("style"), "left: 50%");
    EXPECT_EQ(doc.find("track-label-slot").attr("style"), "left: 0%; width: 50%");
    EXPECT_TRUE(doc.find("seek-layer"));
    // Steps of 1 s over 10 s give ticks at 0 to 9 s. The one at 10 s would stand on the right
    // edge.
    EXPECT_EQ(doc.by_class("tick").size(), 10u);
  }
}

// An overlay over [start, end) of a recording of 100 s in the editor's context.
struct Overlay {
  // Declared before the document, so it is destroyed after it: the rendered view lives in this
  // recording's editor context until the document is gone.
  Selected rec{silent(100000)};
  std::unique_ptr<Document> doc;

  // Draws the view before a test has set any edit. What the tests then read depends on the view
  // following later changes to the state.
  explicit Overlay(webui::dom::Element view) { doc = std::make_unique<Document>(rec.with_editor(view)); }
};

// The range is 40000 frames wide and both its ends belong to it: the split at 20000 stands at 0%,
// the one at 60000 at 100%, and 60001 is left out.
TEST(Markers, ShowEverySplitInTheClosedRangeWithItsStateAndTheSelection) {
  Overlay o(component(Markers, MarkersProps{20000, 60000}));
  RecordingEdit edit;
  edit.splits = {split(10000), split(20000, SplitState::Confirmed), split(40000), split(60000, SplitState::Confirmed),
                 split(60001)};
  o.rec.set_edit(edit);
  // The selection is an index into the edit's list of splits, not into the markers drawn. Split 1
  // is the one at 20000, the first marker here, because split 0 lies before the range.
  o.rec.app().selection.set(1);
  EXPECT_EQ(shown(*o.doc, "marker"), (std::vector<std::pair<std::string, std::string>>{
                                         {"marker confirmed current", "left: 0%"},
                                         {"marker suggested", "left: 50%"},
                                         {"marker confirmed", "left: 100%"}}));
  o.rec.app().selection.set(2);
  EXPECT_EQ(shown(*o.doc, "current"), (std::vector<std::pair<std::string, std::string>>{
                                          {"marker suggested current", "left: 50%"}}));
  // Nothing is drawn over an empty range.
  o.doc->render(o.rec.with_editor(component(Markers, MarkersProps{40000, 40000})));
  // The edit still has a split at 40000, exactly on both ends of this range, so the empty result
  // comes from the range having no width.
  EXPECT_TRUE(shown(*o.doc, "marker").empty());
}

// A split added before hundreds of others puts in its own marker and leaves
// theirs as they are; taking it away again removes only it.
TEST(Markers, ASplitAddedOrTakenAwayPatchesItsMarkerAlone) {
  Overlay o(component(Markers, MarkersProps{0, 100000}));
  RecordingEdit edit;
  // Splits from 1000 to 90700 in steps of 300, which gives the last marker its 90.7%.
  for (std::uint64_t i = 0; i < 300; ++i) edit.splits.push_back(split(1000 + i * 300));
  o.rec.set_edit(edit);
  // Lets the 300 markers be patched in first, so that the later operation count covers only the
  // one change.
  turn();
  ASSERT_EQ(shown(*o.doc, "marker").size(), 300u);
  auto& renderer = o.doc->renderer();
  auto added = edit;
  // Inserting at the front keeps the list in order and shifts the index of each existing split by
  // one. Markers matched by index would all have to be rewritten, which the operation count below
  // would reveal.
  added.splits.insert(added.splits.begin(), split(500));
  o.rec.set_edit(added);
  turn();
  const auto markers = shown(*o.doc, "marker");
  ASSERT_EQ(markers.size(), 301u);
  EXPECT_EQ(markers.front().second, "left: 0.5%");
  EXPECT_EQ(markers.back().second, "left: 90.7%");
  // An upper bound, since putting in one marker may take several operations. Taking it away again
  // has to be exactly one.
  EXPECT_LE(renderer.last_patch_operations(), 4u);
  o.rec.set_edit(edit);
  turn();
  EXPECT_EQ(shown(*o.doc, "marker").front().second, "left: 1%");
  EXPECT_EQ(renderer.last_patch_operations(), 1u);
}

// The keys move the current split and hand the focus from track to track: the
// current marker and the focused part move in the page as they do, instead of
// being made anew at each step, and the others stay as they are.
TEST(Markers, TheCurrentMarkerAndTheFocusedPartMoveWithTheKeys) {
  // Both views share one document, so a single patch covers the marker and the part and the count
  // can be checked for the two together.
  Overlay o(webui::dom::el("div").add(component(Markers, MarkersProps{0, 100000}),
                                      component(Parts, PartsProps{100000, 0, 100000, true})));
  RecordingEdit edit;
  for (std::uint64_t i = 0; i < 300; ++i) edit.splits.push_back(split(1000 + i * 300));
  o.rec.set_edit(edit);
  // Track 0 comes before the first split, so split i opens track i + 1. Split 4 at 2200 and track
  // 5 therefore belong together, and moving the split moves the part's left edge too.
  o.rec.app().selection.set(4);
  o.rec.app().active_track.set(5);
  turn();
  auto& renderer = o.doc->renderer();
  // These nodes are kept to compare identity later. An equal class and style would not show
  // whether an element was moved or made anew.
  const auto current = o.doc->by_class("current").at(0);
  const auto part = o.doc->by_class("part").at(0);
  const auto far = o.doc->by_class("marker").at(100);

  // 0.01 s are 10 frames, from 2200 to 2210. The track still ends at the next split, at 2500, so
  // its width shrinks from 0.3% to 0.29%.
  o.rec.app().nudge_split(0.01);
  turn();
  ASSERT_EQ(o.doc->by_class("current").size(), 1u);
  EXPECT_EQ(o.doc->by_class("current").at(0), current);
  EXPECT_EQ(current.attr("style"), "left: 2.21%");
  EXPECT_EQ(o.doc->by_class("part").at(0), part);
  EXPECT_EQ(part.attr("style"), "left: 2.21%; width: 0.29%");
  // The marker's style, the part's style.
  EXPECT_EQ(renderer.last_patch_operations(), 2u);

  // The next split and track: the same two nodes, the others kept.
  o.rec.app().selection.set(5);
  // Index 6 is the seventh track, from split 5 at 2500 to split 6 at 2800; its label counts from 1
  // and so reads "Track 7".
  o.rec.app().active_track.set(6);
  turn();
  EXPECT_EQ(o.doc->by_class("current").at(0), current);
  EXPECT_EQ(current.attr("style"), "left: 2.5%");
  EXPECT_EQ(o.doc->by_class("part").at(0), part);
  EXPECT_EQ(part.text(), "Track 7 · X to cut");
  EXPECT_EQ(o.doc->by_class("marker").at(100), far);
  const auto markers = shown(*o.doc, "marker");
  ASSERT_EQ(markers.size(), 300u);
  // The old split keeps its nudged place but loses the `current` class, although the node that
  // showed it has moved on to split 5.
  EXPECT_EQ(markers[4], (std::pair<std::string, std::string>{"marker suggested", "left: 2.21%"}));
  EXPECT_EQ(markers[5], (std::pair<std::string, std::string>{"marker suggested current", "left: 2.5%"}));
}

// Both ends of the range are included, so the playhead is tested on each end and one frame outside
// it. 30000 lies 10000 frames into a range of 40000, hence 25%.
TEST(Playhead, IsDrawnOnTheRangesEndButNotOneFramePast) {
  Overlay o(component(Playhead, PlayheadProps{20000, 60000}));
  struct Case {
    std::uint64_t at;
    std::vector<std::pair<std::string, std::string>> drawn;
  };
  const Case cases[] = {
      {20000, {{"playhead", "left: 0%"}}},     {19999, {}},
      {30000, {{"playhead", "left: 25%"}}},    {60000, {{"playhead", "left: 100%"}}},
      {60001, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    o.rec.app().playhead.set(c.at);
    EXPECT_EQ(shown(*o.doc, "playhead"), c.drawn);
  }
}

// The keep flag picks between `kept` and `cut` only for a silence that is decided. Undecided ones
// get the bare class whatever the flag says.
TEST(Silences, AreDecidedOnlyWhereASplitLiesInThemOrAtTheRecordingsEnds) {
  Overlay o(component(Silences, SilencesProps{100000, 0, 100000}));
  struct Case {
    const char* what;
    Silence silence;
    std::vector<std::uint64_t> splits;
    const char* cls;
    const char* style;
  };
  // A split has to lie strictly inside: one on the first frame, 29000, or on the end, 31000,
  // decides nothing. A silence that starts at 0 or reaches the recording's end needs no split. The
  // open-ended one is clipped to 100000 before its width is worked out, which gives 2%.
  const Case cases[] = {
      {"at the start, cut", {0, 2000, false}, {}, "silence cut", "left: 0%; width: 2%"},
      {"at the start, kept", {0, 2000, true}, {}, "silence kept", "left: 0%; width: 2%"},
      {"split inside, kept", {29000, 31000, true}, {30000}, "silence kept", "left: 28.999999999999996%; width: 2%"},
      {"split inside, cut", {29000, 31000, false}, {30000}, "silence cut", "left: 28.999999999999996%; width: 2%"},
      {"no split inside, kept", {50000, 52000, true}, {30000}, "silence", "left: 50%; width: 2%"},
      {"no split inside, cut", {50000, 52000, false}, {}, "silence", "left: 50%; width: 2%"},
      {"split on its first frame", {29000, 31000, false}, {29000}, "silence", "left: 28.999999999999996%; width: 2%"},
      {"split on its end", {29000, 31000, false}, {31000}, "silence", "left: 28.999999999999996%; width: 2%"},
      {"to the end, clipped", {98000, velmorin_core::edit::kToTheEnd, false}, {}, "silence cut", "left: 98%; width: 2%"},
      {"ends exactly at the end", {98000, 100000, true}, {}, "silence kept", "left: 98%; width: 2%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingEdit edit;
    for (auto at : c.splits) edit.splits.push_back(split(at));
    edit.silences = {c.silence};
    // The same document goes through all the cases, so a class left from the case before would
    // make the next comparison fail.
    o.rec.set_edit(edit);
    EXPECT_EQ(shown(*o.doc, "silence"), (std::vector<std::pair<std::string, std::string>>{{c.cls, c.style}}));
  }
}

TEST(Silences, AreClippedToTheRangeAndThoseThatOnlyTouchItAreLeftOut) {
  Overlay o(component(Silences, SilencesProps{100000, 20000, 60000}));
  RecordingEdit edit;
  // Both splits lie outside the visible range but inside a silence that crosses its edge. Whether
  // a silence is decided depends on its full extent, not on the clipped part that is drawn.
  edit.splits = {split(19000), split(61000)};
  // The range is 40000 frames wide. The second silence is clipped to 20000 to 22000, which is 5%,
  // and the third to 59000 to 60000, which is 2.5% starting at 97.5%. The first and the last share
  // only a boundary with the range and draw nothing.
  edit.silences = {{10000, 20000, false}, {18000, 22000, false}, {59000, 62000, true}, {60000, 65000, false}};
  o.rec.set_edit(edit);
  EXPECT_EQ(shown(*o.doc, "silence"), (std::vector<std::pair<std::string, std::string>>{
                                          {"silence cut", "left: 0%; width: 5%"},
                                          {"silence kept", "left: 97.5%; width: 2.5%"}}));
}

TEST(Parts, ShowTheLeftOutTracksAndTheFocusedOneWithTheirLabels) {
  Overlay o(component(Parts, PartsProps{100000, 0, 100000, true}));
  RecordingEdit edit;
  edit.splits = {split(30000), split(31000), split(60000)};
  // The track stored with a split is the one after it, so this drops the track from 31000 to
  // 60000, index 2.
  edit.splits[1].track.drop = true;
  // The spaces are there to be trimmed: the label is expected to read "Finale".
  edit.splits[2].track.title = "  Finale ";
  // Track 2 lies wholly in a cut silence: nothing of it is heard.
  edit.silences = {{29000, 32000, false}};
  o.rec.set_edit(edit);
  struct Case {
    const char* what;
    std::optional<std::size_t> active;
    std::vector<std::pair<std::string, std::string>> parts;  // class, label
  };
  // Only dropped tracks and the focused one get a part, so the dropped track appears in each case,
  // and once with both classes when it has the focus itself. In the last case the playhead is
  // still at 0, which gives the focus to the first track.
  const Case cases[] = {
      {"a titled track", 3, {{"part cut", "✂ cut"}, {"part focus", "Finale · X to cut"}}},
      {"the left-out track", 2, {{"part cut focus", "✂ cut · X to keep"}}},
      {"a track without an export name", 1, {{"part focus", "Track 2 · X to cut"}, {"part cut", "✂ cut"}}},
      // A chosen track past the last one gives way to the one under the playhead.
      {"a track that is gone", 9, {{"part focus", "Track 1 · X to cut"}, {"part cut", "✂ cut"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    o.rec.app().active_track.set(c.active);
    std::vector<std::pair<std::string, std::string>> parts;
    for (auto& n : o.doc->by_class("part")) parts.emplace_back(*n.attr("class"), n.text());
    EXPECT_EQ(parts, c.parts);
  }
  o.rec.app().active_track.set(3);
  // The parts run from split to split: the dropped one starts at 31%, although the cut silence
  // goes on to 32%.
  EXPECT_EQ(shown(*o.doc, "part"), (std::vector<std::pair<std::string, std::string>>{
                                       {"part cut", "left: 31%; width: 28.999999999999996%"}, {"part focus", "left: 60%; width: 40%"}}));
  // Without labels the parts are empty.
  o.doc->render(o.rec.with_editor(component(Parts, PartsProps{100000, 0, 100000, false})));
  EXPECT_EQ(o.doc->by_class("part").size(), 2u);
  EXPECT_TRUE(o.doc->by_class("part-label").empty());
}

TEST(TrackLabels, NumberEveryTrackInTheRangeAfterItsSplitsState) {
  Overlay o(component(TrackLabels, TrackLabelsProps{100000, 30000, 100000}));
  RecordingEdit edit;
  edit.head.title = "Intro";
  // The range starts on the first split, so the opening track ends where the range begins and gets
  // no label. The other two share 70000 frames as 30000 and 40000, about 42.86% and 57.14%.
  edit.splits = {split(30000, SplitState::Confirmed), split(60000)};
  edit.splits[1].track.drop = true;
  o.rec.set_edit(edit);
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> labels;
  for (auto& slot : o.doc->by_class("track-label-slot")) {
    // The slot carries the position and its first child the class, text and tooltip, so each row
    // is put together from two elements.
    auto span = slot.children().at(0);
    labels.emplace_back(*slot.attr("style"), *span.attr("class"), span.text(), span.attr("title").value_or(""));
  }
  // The first track only touches the range; an untitled dropped track has
  // no export name and shows its number alone.
  EXPECT_EQ(labels, (std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
                        {"left: 0%; width: 42.857142857142854%", "track-label confirmed", "2 · Track 2", "2 · Track 2"},
                        {"left: 42.857142857142854%; width: 57.14285714285714%", "track-label suggested", "3", "3"}}));
  o.doc->render(o.rec.with_editor(component(TrackLabels, TrackLabelsProps{100000, 0, 100000})));
  auto first = o.doc->by_class("track-label").at(0);
  // The opening track has no split before it whose state could be shown, so its class is `start`.
  EXPECT_EQ(first.attr("class"), "track-label start");
  EXPECT_EQ(first.text(), "1 · Intro");
}

// The band is placed by the comparison's start and end frames: 10000 to 22000 of 100000 gives 10%
// and a width of 12%. Preparing and comparing differ only in the extra class.
TEST(AbBand, FollowsTheComparisonFromPreparingToComparingToOff) {
  Overlay o(component(AbBand, AbBandProps{0, 100000}));
  auto& app = o.rec.app();
  const auto mp3 = velmorin_core::export_::Profile::mp3_cbr(192);
  EXPECT_TRUE(o.doc->by_class("ab-window").empty());
  app.ab.set(velmorin::ab::Rendering{mp3, 10000, 22000});
  EXPECT_EQ(shown(*o.doc, "ab-window"), (std::vector<std::pair<std::string, std::string>>{
                                            {"ab-window preparing", "left: 10%; width: 12%"}}));
  app.ab.set(velmorin::ab::Comparing{true, mp3, 10000, 22000});
  EXPECT_EQ(shown(*o.doc, "ab-window"),
            (std::vector<std::pair<std::string, std::string>>{{"ab-window", "left: 10%; width: 12%"}}));
  // Clipped to the range; only touching it is not enough.
  o.doc->render(o.rec.with_editor(component(AbBand, AbBandProps{20000, 30000})));
  EXPECT_EQ(shown(*o.doc, "ab-window"),
            (std::vector<std::pair<std::string, std::string>>{{"ab-window", "left: 0%; width: 20%"}}));
  o.doc->render(o.rec.with_editor(component(AbBand, AbBandProps{22000, 30000})));
  EXPECT_TRUE(o.doc->by_class("ab-window").empty());
  // The full range is rendered again after switching off, because the range before it hid the band
  // by clipping alone and would have shown nothing either way.
  app.ab.set(velmorin::ab::Off{});
  o.doc->render(o.rec.with_editor(component(AbBand, AbBandProps{0, 100000})));
  EXPECT_TRUE(o.doc->by_class("ab-window").empty());
}

// The interaction layer over [start, end), measured as `width` pixels from
// client x 100.
struct Layer {
  // Declared before the document so that it outlives it.
  Selected rec{silent(100000)};
  std::unique_ptr<Document> doc;
  Node layer;

  Layer(InteractProps props, double width) {
    doc = std::make_unique<Document>(rec.with_editor(component(Interact, props)));
    layer = doc->find("seek-layer");
    // The rectangle has to be in place before `resize` is fired, since the event is what makes the
    // layer measure itself. Without that order the pointer positions would not be converted with
    // this width and the left edge at 100.
    doc->set_rect(layer, {100, 40, width, 80});
    layer.fire("resize");
    turn();
  }
  // `buttons` is the mask of buttons held during the event, 1 for the primary and 2 for the
  // secondary; `button` is the one that caused it, 0 or 2. The height stays at 60, inside the
  // rectangle from 40 to 120.
  void fire(const char* kind, double x, unsigned buttons = 0, int button = 0) {
    layer.fire(kind, {{"cx", x}, {"cy", 60}, {"buttons", buttons}, {"button", button}});
  }
  std::optional<std::uint64_t> split_at(std::size_t i) {
    // The result is optional, so a comparison with a frame number also fails when there is no edit
    // to read. An index past the last split throws.
    return rec.app().edit([&](const RecordingEdit& e) { return e.splits.at(i).at; });
  }
};

TEST(Interact, APressSeeksToThePointersFrameWithinTheMeasuredSpan) {
  struct Case {
    double width;
    double x;
    std::uint64_t frame;
  };
  // 60000 frames over 1000 pixels are 60 a pixel. At x 350 the pointer is 250 pixels in, so 20000
  // + 15000 = 35000. With the width taken as one pixel, x 100.5 is half way across: 20000 + 30000
  // = 50000.
  const Case cases[] = {
      {1000, 350, 35000},
      {1000, 100, 20000},
      {1000, 1099, 79940},
      // Outside the span: the view's first or end frame.
      {1000, 40, 20000},
      {1000, 1500, 80000},
      // A width of 0 counts as one pixel.
      {0, 100.5, 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    Layer l({20000, 80000, false, true}, c.width);
    l.fire("mousedown", c.x, 1);
    EXPECT_EQ(l.rec.app().playhead.peek(), c.frame);
  }
}

TEST(Interact, ASplitWithinSixPixelsIsGrabbedTheEarlierOfTwoEquallyNear) {
  // 100 frames a pixel: six pixels are 600 frames.
  Layer l({0, 100000, false, true}, 1000);
  RecordingEdit edit;
  // x 600 is frame 50000, 600 frames from each of the first two splits, so both are just within
  // reach. x 800 is frame 70000, 601 frames from the third.
  edit.splits = {split(49400), split(50600), split(70601)};
  l.rec.set_edit(edit);
  l.fire("mousemove", 600);
  EXPECT_EQ(l.layer.attr("class"), "seek-layer grab");
  l.fire("mousedown", 600, 1);
  // Index 0 is the split at 49400, the earlier of the pair. The press selects it as well as
  // starting the drag.
  EXPECT_EQ(l.rec.app().selection.peek(), 0u);
  EXPECT_TRUE(l.rec.app().drag.peek());
  EXPECT_EQ(l.rec.app().playhead.peek(), 0u) << "a grab does not seek";
  l.fire("mouseup", 600);
  EXPECT_FALSE(l.rec.app().drag.peek());
  // One frame beyond the tolerance seeks instead.
  l.fire("mousemove", 800);
  EXPECT_EQ(l.layer.attr("class"), "seek-layer");
  l.fire("mousedown", 800, 2, 2);
  EXPECT_FALSE(l.rec.app().drag.peek());
  EXPECT_EQ(l.rec.app().playhead.peek(), 70000u);
}

TEST(Interact, TheOverviewNeverGrabsAndRecentresTheDetailView) {
  // The two flags are the reverse of those in the other layers here: this one re-centres the view
  // and does not grab.
  Layer l({0, 100000, true, false}, 1000);
  RecordingEdit edit;
  // The split lies exactly under the pointer at x 600, so distance cannot be the reason it is not
  // grabbed.
  edit.splits = {split(50000)};
  l.rec.set_edit(edit);
  l.fire("mousemove", 600);
  EXPECT_EQ(l.layer.attr("class"), "seek-layer");
  l.fire("mousedown", 600, 1);
  EXPECT_FALSE(l.rec.app().drag.peek());
  EXPECT_EQ(l.rec.app().playhead.peek(), 50000u);
  // Centred: 20 s of view around 50 s.
  EXPECT_EQ(l.rec.app().view.peek(), (View{40000, 20}));
  // Moving on with the button held scrubs without re-centring.
  l.fire("mousemove", 650, 1);
  // x 650 is frame 55000. Had the move re-centred the view, it would now start at 45000.
  EXPECT_EQ(l.rec.app().playhead.peek(), 55000u);
  EXPECT_EQ(l.rec.app().view.peek(), (View{40000, 20}));
  // Only the secondary button held: no scrubbing.
  l.fire("mousemove", 700, 2);
  EXPECT_EQ(l.rec.app().playhead.peek(), 55000u);
}

// A drag that began elsewhere (the sidebar's edge) used to move the playhead
// wherever it crossed the waveform with the button held.
TEST(Interact, OnlyAPressThatBeganOnTheLayerSeeksAsItMoves) {
  Layer l({0, 100000, false, true}, 1000);
  auto& app = l.rec.app();
  // The button is reported as held, but no press reached the layer, so none of these moves may
  // seek.
  for (double x : {300.0, 500.0, 900.0}) l.fire("mousemove", x, 1);
  EXPECT_EQ(app.playhead.peek(), 0u);
  // A release without a press of its own must not arm the layer either, which the next move
  // checks.
  l.fire("mouseup", 900);
  l.fire("mousemove", 400, 1);
  EXPECT_EQ(app.playhead.peek(), 0u);

  l.fire("mousedown", 300, 1);
  EXPECT_EQ(app.playhead.peek(), 20000u);
  l.fire("mousemove", 500, 1);
  EXPECT_EQ(app.playhead.peek(), 40000u);
  l.fire("mouseup", 500);
  l.fire("mousemove", 700, 1);
  EXPECT_EQ(app.playhead.peek(), 40000u) << "after the release over the layer";

  l.fire("mousedown", 600, 1);
  l.fire("mousemove", 650, 0);  // released elsewhere
  // The button is held again, but the move before it reported none held and ended the gesture.
  // Only a new press on the layer could resume it, so the playhead stays at 50000, where the press
  // put it.
  l.fire("mousemove", 800, 1);
  EXPECT_EQ(app.playhead.peek(), 50000u) << "after a move without the button";
}

TEST(Interact, ADragEndsWhenThePointerLeavesOrComesBackReleased) {
  Layer l({0, 100000, false, true}, 1000);
  RecordingEdit edit;
  edit.splits = {split(50000)};
  l.rec.set_edit(edit);
  auto& app = l.rec.app();
  l.fire("mousedown", 600, 1);
  // x 700 is frame 60000. The split follows the pointer while the drag lasts.
  l.fire("mousemove", 700, 1);
  EXPECT_EQ(l.split_at(0), 60000u);
  l.layer.fire("mouseleave");
  EXPECT_FALSE(app.drag.peek());
  // Back in with the button still held: the playhead follows, not the split.
  l.fire("mousemove", 800, 1);
  EXPECT_EQ(l.split_at(0), 60000u);
  // Leaving ended the drag but not the press, so the same held button now scrubs: x 800 is frame
  // 70000.
  EXPECT_EQ(app.playhead.peek(), 70000u);
  // A release elsewhere is seen at the next move.
  l.fire("mousedown", 700, 1);
  l.fire("mousemove", 650, 1);
  EXPECT_EQ(l.split_at(0), 55000u);
  // x 640 would be frame 54000. The move only ends the drag, so the split stays at 55000, the last
  // place it had with the button held.
  l.fire("mousemove", 640, 0);
  EXPECT_FALSE(app.drag.peek());
  EXPECT_EQ(l.split_at(0), 55000u);
  // Two drags, two undo steps.
  app.undo();
  EXPECT_EQ(l.split_at(0), 60000u);
  app.undo();
  EXPECT_EQ(l.split_at(0), 50000u);
}

// Scrolling adds the larger of the two deltas times 20 frames: 53 down gives 30000 + 1060, and 40
// sideways beats 10 up for 30000 + 800. Line deltas are used unscaled, so 3 lines move 60 frames.
// Zooming keeps the centre at 40000: 20 s becomes 25 s from 27500, or 16 s from 32000.
TEST(Interact, TheWheelScrollsByItsDominantAxisAndZoomsWithAModifier) {
  struct Case {
    const char* what;
    double dx, dy;
    int mode;
    bool ctrl, meta;
    View after;
  };
  // 20 s of view over 1000 pixels: 20 frames a pixel.
  const Case cases[] = {
      {"down", 0, 53, 0, false, false, {31060, 20}},
      {"up", 0, -120, 0, false, false, {27600, 20}},
      {"mostly sideways", 40, -10, 0, false, false, {30800, 20}},
      {"lines, as they come", 0, 3, 1, false, false, {30060, 20}},
      {"control, down: zoom out", 0, 3, 0, true, false, {27500, 25}},
      {"meta, up: zoom in", 0, -3, 0, false, true, {32000, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layer l({30000, 50000, false, true}, 1000);
    // The application's view is given the same 20 s as the layer's range, so the pixel scale and
    // the view being scrolled agree.
    l.rec.app().view.set({30000, 20});
    l.layer.fire("wheel", {{"dx", c.dx}, {"dy", c.dy}, {"mode", c.mode}, {"ctrl", c.ctrl}, {"meta", c.meta}});
    EXPECT_EQ(l.rec.app().view.peek(), c.after);
    // The handler has to suppress the default action for scrolling and zooming alike, or the page
    // could react to the same wheel turn.
    EXPECT_TRUE(l.layer.prevents("wheel"));
  }
}

}  // namespace
