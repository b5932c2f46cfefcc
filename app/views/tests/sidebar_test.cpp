/*
 * Checks what the sidebar shows for recordings and what its controls do. The first test calls
 * meta_of on state set by hand; the others build a headless window over a test editor, change the
 * app's state or fire events at nodes, and compare the page's text, classes and scripts. Export
 * and scan entries are keyed here by a recording's full path, edits by its file name. A change
 * made straight to the app's state is followed by turn() before the page is read, while the effect
 * of some clicks is read at once.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/sidebar.hpp"
#include "app/views/tests/support/views_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::state::ScanState;
using velmorin::views::sidebar::Meta;
using velmorin::views::sidebar::meta_of;
using velmorin_core::Recording;
using velmorin_core::Status;
using namespace views_test;
namespace ex = velmorin::exporting;

// Splits lie 1000 frames apart, the confirmed ones first: with_splits(3, 2) puts them at 1000 to
// 5000 with the first three confirmed. They part a recording into one track more than there are
// splits, here 6.
RecordingEdit with_splits(std::size_t confirmed, std::size_t suggested) {
  RecordingEdit edit;
  std::uint64_t at = 1000;
  for (std::size_t i = 0; i < confirmed + suggested; ++i, at += 1000) {
    Split s;
    s.at = at;
    s.state = i < confirmed ? SplitState::Confirmed : SplitState::Suggested;
    edit.splits.push_back(s);
  }
  return edit;
}

// meta_of takes the first source that has something to say: an export queued, running or failed,
// then the scan, then the splits of the edit. Each case sets these three and compares the whole
// Meta.
TEST(SidebarMeta, FirstTheExportThenTheAnalysisThenTheReview) {
  editor_test::Editor e;
  auto& app = *e.app;
  const Recording rec{"/music/set.wav"};
  // 61.5 seconds show as 1:01: the half second is dropped, not rounded up.
  const auto ready = ScanState{ScanState::Ready{editor_test::level_scan(1000, 61.5, {})}};
  // An empty optional leaves the recording without an entry in that map. That differs from an
  // empty edit, which is an entry without splits.
  struct Case {
    const char* what;
    std::optional<ex::ExportStatus> export_status;
    std::optional<ScanState> scan;
    std::optional<RecordingEdit> edit;
    Meta meta;
  };
  // Several cases pair an export with a ready scan, whose 1:01 must give way unless the export is
  // done or cancelled. Progress is cut to a whole percent, so 0.999 gives 99% and not 100%, and
  // NaN gives 0%. With 3 confirmed and 2 suggested splits the row names the 2 left to review, and
  // the longer text counts 3 + 2 + 1 = 6 tracks.
  const Case cases[] = {
      {"queued", ex::Queued{}, ready, {}, {"queued", "item-meta busy", {}}},
      {"measuring", ex::MeasuringLoudness{}, {}, {}, {"measuring…", "item-meta busy", {}}},
      {"noise", ex::LearningNoise{}, {}, {}, {"learning noise…", "item-meta busy", {}}},
      {"ffmpeg", ex::InstallingFfmpeg{0.4f}, {}, {}, {"installing ffmpeg…", "item-meta busy", {}}},
      {"exporting", ex::Exporting{0, 5, 0.5f}, ready, {}, {"exporting 0/5", "item-meta busy", {}}},
      {"export failed", ex::Failed{"disk full"}, ready, {}, {"export failed", "item-meta bad", "disk full"}},
      {"done falls through", ex::Done{}, {}, {}, {"…", "item-meta", {}}},
      {"cancelled falls through", ex::Cancelled{}, ready, {}, {"1:01", "item-meta", {}}},
      {"not analysed", {}, {}, {}, {"…", "item-meta", {}}},
      {"scanning 0.999", {}, ScanState{ScanState::Scanning{0.999f}}, {}, {"99%", "item-meta busy", {}}},
      {"scanning 1", {}, ScanState{ScanState::Scanning{1.0f}}, {}, {"100%", "item-meta busy", {}}},
      {"scanning NaN", {}, ScanState{ScanState::Scanning{std::nanf("")}}, {}, {"0%", "item-meta busy", {}}},
      {"analysis failed", {}, ScanState{ScanState::Failed{"bad header"}}, {}, {"error", "item-meta bad", "bad header"}},
      {"no splits: duration", {}, ready, RecordingEdit{}, {"1:01", "item-meta", {}}},
      {"all confirmed", {}, ready, with_splits(3, 0),
       {"4 tracks ✓", "item-meta ok", "4 tracks: 3 splits confirmed, 0 to review"}},
      {"some to review", {}, ready, with_splits(3, 2),
       {"2 to review", "item-meta todo", "6 tracks: 3 splits confirmed, 2 to review"}},
  };
  for (const Case& c : cases) {
    // The cases share one editor, so each map is cleared first; an entry left by the case before
    // could decide the result.
    app.exports.update([&](auto& m) {
      m.clear();
      if (c.export_status) m[rec.path] = velmorin::state::ExportEntry{*c.export_status, 0};
    });
    app.scans.update([&](auto& m) {
      m.clear();
      if (c.scan) m.emplace(rec.path, *c.scan);
    });
    app.cutlist.update([&](auto& cl) {
      cl.recordings.clear();
      // The edit is found by file name, where exports and scans use rec.path.
      if (c.edit) cl.recordings["set.wav"] = *c.edit;
    });
    EXPECT_EQ(meta_of(app, rec), c.meta) << c.what;
  }
}

// The steps build on each other: the later click needs the folder opened and its first row
// selected.
TEST(Sidebar, RowsShowTheirNameLiterallyAndAClickSelectsOnTheTracksPage) {
  Window w;
  auto& doc = *w.doc;
  // With nothing open: no folder line, the hint, and the title without a name.
  EXPECT_FALSE(doc.find("folder"));
  ASSERT_TRUE(doc.find("hint"));
  EXPECT_EQ(doc.find("hint").text(),
            "Open a folder containing MP3 or WAV recordings, or MP4/MOV videos (⌘O), or a YouTube link (⌘U).");
  EXPECT_EQ(doc.title(), "Velmorin " VELMORIN_VERSION);

  // Inserted as HTML, this name would make an img element.
  const std::string odd = "<img src=x onerror=alert(1)>.mp3";
  const fs::path dir = w.editor.folder("Live at <b>", {"a.wav", odd});
  w.app().open(dir);
  turn();
  ASSERT_TRUE(doc.find("folder"));
  EXPECT_EQ(doc.find("folder").text(), "Live at <b>");
  EXPECT_EQ(doc.find("folder").attr("title"), "Live at <b>");
  EXPECT_FALSE(doc.find("hint"));
  auto rows = doc.by_class("item");
  ASSERT_EQ(rows.size(), 2u);
  // Markup in a name is text: no element is made of it.
  EXPECT_TRUE(doc.by_tag("img").empty());
  auto names = doc.by_class("item-name");
  // "<" sorts before "a".
  EXPECT_EQ(names[0].text(), odd);
  EXPECT_EQ(names[0].attr("title"), odd);
  // No row has been clicked yet: opening the folder selected the first one.
  EXPECT_EQ(rows[0].attr("class"), "item selected");
  EXPECT_EQ(doc.title(), "Velmorin " VELMORIN_VERSION " \u2014 " + odd);
  // The dot of a recording in progress, and of one not touched yet.
  EXPECT_EQ(rows[0].children()[0].attr("class"), "dot active");
  EXPECT_EQ(rows[0].children()[0].attr("title"), "in progress");
  EXPECT_EQ(rows[1].children()[0].attr("class"), "dot");
  EXPECT_EQ(rows[1].children()[0].attr("title"), "to do");

  // From the Library page a row click selects and shows the editor page.
  w.tab("Library").click();
  // The click comes while Library is the page shown, so it is what turns the Tracks tab on.
  rows[1].click();
  EXPECT_EQ(w.app().selected_path(), dir / "a.wav");
  EXPECT_EQ(w.tab("Tracks").attr("class"), "kit-tab kit-on");
  EXPECT_EQ(doc.by_class("item")[1].attr("class"), "item selected");
  EXPECT_EQ(doc.by_class("item")[0].attr("class"), "item");
  EXPECT_EQ(doc.title(), "Velmorin " VELMORIN_VERSION " \u2014 a.wav");
  // Each selection scrolls its row into view on the next frame.
  EXPECT_EQ(doc.evaluated().back().script,
            "requestAnimationFrame(() => document.querySelector('.item.selected')?.scrollIntoView({block: 'nearest'}))");

  // An index past the list names no recording.
  w.app().selected.set(7);
  turn();
  EXPECT_EQ(doc.title(), "Velmorin " VELMORIN_VERSION);
}

// The scroll to the selected row is handed to the page after the patch that
// marks the row selected: a frame drawn in between on a busy machine would
// bring the row it left into view.
TEST(Sidebar, TheScrollToTheSelectedRowFollowsThePatchThatMarksIt) {
  Window w;
  auto& doc = *w.doc;
  w.app().open(w.editor.folder("set", {"a.wav", "b.wav", "c.wav"}));
  turn();
  const std::string scroll =
      "requestAnimationFrame(() => document.querySelector('.item.selected')?.scrollIntoView({block: 'nearest'}))";
  // Held by reference, so that scripts evaluated later in the loop appear in it.
  auto& evaluated = doc.evaluated();
  // Opening selects row 0, so this order makes each click move the selection to another row.
  for (std::size_t row : {2u, 0u, 1u}) {
    SCOPED_TRACE(row);
    // Both counts are taken before the click: scripts keeps the search off the same scroll from
    // earlier rounds, and patches is the mark the new scroll has to come after.
    const std::size_t patches = doc.patches();
    const std::size_t scripts = evaluated.size();
    doc.by_class("item")[row].click();
    turn();
    EXPECT_EQ(doc.by_class("item")[row].attr("class"), "item selected");
    auto it = std::find_if(evaluated.begin() + std::ptrdiff_t(scripts), evaluated.end(),
                           [&](const auto& e) { return e.script == scroll; });
    ASSERT_NE(it, evaluated.end());
    // A count above the one from before the click means that at least one patch went ahead of the
    // scroll; an equal count would mean the scroll went first.
    EXPECT_GT(it->after_patches, patches);
  }
}

// Writes each status straight into the edit and reads the dot, the row's first child. Exported has
// no look of its own: it shares class and title with Done.
TEST(Sidebar, TheStatusDotFollowsTheEdit) {
  Window w;
  const fs::path dir = w.editor.folder("set", {"a.wav"});
  w.app().open(dir);
  struct Case {
    Status status;
    const char* cls;
    const char* title;
  };
  for (const Case& c : {Case{Status::Todo, "dot", "to do"}, Case{Status::InProgress, "dot active", "in progress"},
                        Case{Status::Done, "dot done", "done"}, Case{Status::Flagged, "dot flagged", "flagged"},
                        Case{Status::Exported, "dot done", "done"}}) {
    w.app().cutlist.update([&](auto& cl) { cl.recordings["a.wav"].status = c.status; });
    turn();
    auto dot = w.doc->find("item").children()[0];
    EXPECT_EQ(dot.attr("class"), c.cls);
    EXPECT_EQ(dot.attr("title"), c.title);
  }
}

// A change of one recording's edit shows in its row alone, and each row's
// meta text stays that of its own recording as the rows are made again.
TEST(Sidebar, TheRowOfTheRecordingEditedFollowsItsEditAndTheOthersStay) {
  Window w;
  auto& doc = *w.doc;
  const fs::path dir = w.editor.folder("set", {"a.wav", "b.wav", "c.wav"});
  w.app().open(dir);
  const auto ready = ScanState{ScanState::Ready{editor_test::level_scan(1000, 61.5, {})}};
  w.app().scans.update([&](auto& m) {
    // All three recordings get the same scan and start from the same text, so a change in one row
    // stands out.
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) m.insert_or_assign(dir / name, ready);
  });
  turn();
  auto metas = [&] {
    std::vector<std::string> out;
    for (auto& m : doc.by_class("item-meta")) out.push_back(m.text());
    return out;
  };
  ASSERT_EQ(metas(), (std::vector<std::string>{"1:01", "1:01", "1:01"}));
  const auto rows = doc.by_class("item");

  // Only b.wav is edited. One confirmed and two suggested splits leave 2 to review; three
  // confirmed and none suggested make 3 + 1 = 4 tracks with nothing left to review.
  for (const auto& [confirmed, suggested, text] :
       {std::tuple{std::size_t(1), std::size_t(2), "2 to review"}, {std::size_t(3), std::size_t(0), "4 tracks ✓"}}) {
    w.app().cutlist.update([&](auto& cl) { cl.recordings["b.wav"] = with_splits(confirmed, suggested); });
    turn();
    EXPECT_EQ(metas(), (std::vector<std::string>{"1:01", text, "1:01"}));
    // An edit keeps the row nodes: those found now equal the ones found before it.
    EXPECT_EQ(doc.by_class("item"), rows);
  }
  // The selection moves: both rows it touches change, the third stays.
  doc.by_class("item")[2].click();
  turn();
  auto classes = [&] {
    std::vector<std::string> out;
    for (auto& r : doc.by_class("item")) out.push_back(r.attr("class").value_or(""));
    return out;
  };
  EXPECT_EQ(classes(), (std::vector<std::string>{"item", "item", "item selected"}));
  EXPECT_EQ(metas()[1], "4 tracks ✓");
}

// The only name has 14 characters; at 7.2 each they take 100.8, and 150 more make a width of
// 250.8.
TEST(Sidebar, ADoubleClickOnTheEdgeFitsTheLongestName) {
  Window w;
  w.app().open(w.editor.folder("set", {"abcdefghij.wav"}));
  w.doc->find("sidebar-edge").fire("dblclick");
  EXPECT_DOUBLE_EQ(w.app().sidebar_width.peek(), 14 * 7.2 + 150);
}

// The foot has two shapes: a single export button, or a count with Cancel while an export is
// queued or running. The test goes from the first to the second and back by cancelling.
TEST(Sidebar, TheFootExportsTheDoneRecordingsOrCancelsWhatRuns) {
  Window w;
  auto& doc = *w.doc;
  // Looks the foot up at each use, since its children change with the state.
  auto foot = [&] { return doc.find("sidebar-foot"); };
  // An empty list: the count 0, disabled.
  auto button = foot().children()[0];
  EXPECT_EQ(button.attr("class"), "primary");
  EXPECT_EQ(button.text(), "Export 0 done file(s)⇧⌘E");
  EXPECT_EQ(button.attr("title"), "Export every file marked done (⌘Enter marks one)");
  EXPECT_EQ(button.prop("disabled"), true);

  const fs::path dir = w.editor.folder("set", {"a.wav", "b.wav", "c.wav"});
  w.app().open(dir);
  w.app().cutlist.update([&](auto& c) {
    c.recordings["a.wav"].status = Status::Done;
    c.recordings["b.wav"].status = Status::Exported;  // not counted
  });
  turn();
  button = foot().children()[0];
  EXPECT_EQ(button.text(), "Export 1 done file(s)⇧⌘E");
  EXPECT_EQ(button.prop("disabled"), false);
  // The button is enabled by the count of done recordings alone; that a.wav has no scan yet only
  // shows after the click.
  button.click();
  // Not analysed yet: the editor says so.
  EXPECT_EQ(w.app().banner.peek(), "1 recording(s) skipped: still analysing, or nothing kept.");

  // While anything is queued or running, the count and Cancel, whatever is done.
  w.app().exports.update([&](auto& m) {
    m[dir / "b.wav"] = {ex::Exporting{1, 3, 0}, 0};
    m[dir / "c.wav"] = {ex::Failed{"disk full"}, 0};
    m["/elsewhere/x.wav"] = {ex::Queued{}, 0};
  });
  turn();
  auto parts = foot().children();
  ASSERT_EQ(parts.size(), 2u);
  // b.wav is exporting and x.wav is queued, which makes 2: the failed c.wav does not count, while
  // a file outside the open folder does.
  EXPECT_EQ(parts[0].text(), "Exporting 2 file(s)…");
  EXPECT_EQ(parts[1].text(), "Cancel");
  EXPECT_EQ(doc.by_class("item-meta")[1].text(), "exporting 1/3");
  parts[1].click();
  EXPECT_TRUE(std::holds_alternative<ex::Cancelled>(w.app().exports.peek().at(dir / "b.wav").status));
  // The queued export was cancelled too, or the foot would still show Cancel. a.wav is still
  // marked done, hence 1.
  EXPECT_EQ(foot().children()[0].text(), "Export 1 done file(s)⇧⌘E");
}

}  // namespace
