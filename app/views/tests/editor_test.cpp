#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/editor.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/render.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::state::ScanState;
using namespace views_test;

// The elements of the main area, in order (placeholders left out).
std::vector<Node> page_of(Window& w) {
  std::vector<Node> out;
  for (auto& n : w.doc->find("main").children()) {
    if (n.tag() != "#placeholder" && n.tag() != "#text") out.push_back(n);
  }
  return out;
}

std::string classes(const std::vector<Node>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : "|") + n.attr("class").value_or(n.tag());
  return out;
}

void set_scan(velmorin::state::App& app, const fs::path& path, ScanState state) {
  app.scans.update([&](auto& m) { m.insert_or_assign(path, std::move(state)); });
}

TEST(EditorPage, WithoutASelectionShowsOnlyTheMessage) {
  Window w;
  // Nothing open.
  auto page = page_of(w);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].attr("class"), "empty");
  EXPECT_EQ(page[0].text(), "No recording selected.");

  // Recordings listed but none selected: no header and no shortcut table.
  w.app().open(w.editor.folder("set", {"a.wav", "b.wav"}));
  w.app().selected.set(std::nullopt);
  turn();
  page = page_of(w);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].text(), "No recording selected.");
  EXPECT_FALSE(w.doc->find("file-name"));
  EXPECT_FALSE(w.doc->find("keys"));

  // The banner is the root view's, once, outside the main area.
  w.app().banner.set("Something went wrong.");
  turn();
  EXPECT_EQ(w.doc->by_class("error").size(), 1u);
  EXPECT_EQ(page_of(w).size(), 1u);

  // An index past the end of the list (the list just shrank) shows nothing.
  w.app().selected.set(2);
  turn();
  EXPECT_TRUE(page_of(w).empty());
}

TEST(EditorPage, TheBodyFollowsTheAnalysisBetweenHeaderAndShortcuts) {
  Window w;
  const fs::path dir = w.editor.folder("set", {"a.wav"});
  w.app().open(dir);
  const fs::path a = dir / "a.wav";
  w.app().scans.update([&](auto& m) { m.erase(a); });
  turn();
  // Header, body, the shortcut table's two rows; the banner is not here.
  auto page = page_of(w);
  EXPECT_EQ(classes(page), "file-name|empty|keys|keys");
  EXPECT_EQ(page[1].text(), "Waiting to analyse…");
  const std::string keys_html = [&] {
    std::string s;
    for (auto& k : w.doc->by_class("keys")) s += k.text();
    return s;
  }();

  struct Case {
    float fraction;
    const char* text;
    const char* width;
  };
  const Case cases[] = {
      {0.0f, "Analysing… 0%", "width: 0%"},
      {0.455f, "Analysing… 45%", "width: 45.5%"},
      {0.999f, "Analysing… 99%", "width: 99.9%"},
      {0.29f, "Analysing… 29%", "width: 29%"},
      {1.0f, "Analysing… 100%", "width: 100%"},
  };
  for (const Case& c : cases) {
    set_scan(w.app(), a, ScanState{ScanState::Scanning{c.fraction}});
    turn();
    page = page_of(w);
    ASSERT_EQ(classes(page), "file-name|empty|keys|keys") << c.fraction;
    EXPECT_EQ(page[1].text(), c.text);
    auto bar = page[1].children();
    ASSERT_EQ(bar.size(), 2u);
    EXPECT_EQ(bar[0].text(), c.text);
    EXPECT_EQ(bar[1].attr("class"), "progress");
    ASSERT_EQ(bar[1].children().size(), 1u);
    EXPECT_EQ(bar[1].children()[0].attr("style"), c.width) << c.fraction;
  }

  set_scan(w.app(), a, ScanState{ScanState::Failed{"no audio stream"}});
  turn();
  page = page_of(w);
  ASSERT_EQ(classes(page), "file-name|empty bad|keys|keys");
  EXPECT_EQ(page[1].text(), "Could not read this file: no audio stream");

  // Ready: the media facts, the waveforms, the transport bar, the review bar,
  // the export bar with the warnings of the chosen format and the track list;
  // the closed paste dialog shows nothing.
  w.editor.scanned(a, editor_test::level_scan(44100, 60, {}));
  ASSERT_TRUE(turn_until([&] { return bool(w.doc->find("info")); }));
  page = page_of(w);
  EXPECT_EQ(classes(page), "file-name|info|overview|detail|transport|review|export-bar|warnings|tracks|keys|keys");

  // The shortcut table is the same in every state.
  std::string now;
  for (auto& k : w.doc->by_class("keys")) now += k.text();
  EXPECT_EQ(now, keys_html);
}

TEST(EditorPage, AVideoShowsTheDetailWithoutAnEnvelopeAndNoOverview) {
  Window w;
  const fs::path dir = w.editor.folder("set", {"clip.mp4"});
  w.app().open(dir);
  w.editor.scanned(dir / "clip.mp4", editor_test::level_scan(44100, 60, {}));
  ASSERT_TRUE(turn_until([&] { return bool(w.doc->find("info")); }));
  // The video preview stands where the overview would.
  EXPECT_EQ(classes(page_of(w)), "file-name|info|video-preview|detail|transport|review|export-bar|tracks|keys|keys");
  EXPECT_TRUE(w.doc->find("ruler"));
  EXPECT_TRUE(w.doc->find("seek-layer"));
  EXPECT_TRUE(w.doc->by_class("wave").empty());
}

TEST(EditorPage, AnotherRecordingGetsAFreshHeader) {
  Window w;
  const fs::path dir = w.editor.folder("set", {"a.wav", "b.wav"});
  w.app().open(dir);
  turn();
  const auto first = w.doc->find("file-name").id();
  w.app().renaming.set(true);
  turn();
  w.doc->by_tag("input")[0].input("abandoned");
  EXPECT_EQ(w.doc->by_tag("input")[0].prop("value"), "abandoned");

  // Selecting ends rename mode without a commit; the header's own text is
  // thrown away with the header.
  w.app().select(1);
  turn();
  EXPECT_NE(w.doc->find("file-name").id(), first);
  EXPECT_EQ(w.doc->find("title").text(), "b.wav");
  w.app().select(0);
  w.app().renaming.set(true);
  turn();
  EXPECT_EQ(w.doc->by_tag("input")[0].prop("value"), "a");
}

TEST(ApplyCutsButton, FollowsTheEditAndShowsTheRunningJobInWholePercent) {
  Window w;
  const fs::path dir = w.editor.folder("set", {"a.wav"});
  w.app().open(dir);
  const fs::path a = dir / "a.wav";
  turn();
  auto button = [&] {
    auto found = w.doc->by_text("✂ Apply cuts");
    return found.empty() ? Node{} : found[0];
  };
  const std::string can = "Save a copy without the cut silence and left-out tracks, and open it. The original stays; "
                          "⌘Z right after removes the copy.";
  // Not analysed yet.
  ASSERT_TRUE(button());
  EXPECT_EQ(button().tag(), "button");
  EXPECT_EQ(button().attr("class"), "primary");
  EXPECT_EQ(button().prop("disabled"), true);
  EXPECT_EQ(button().attr("title"), "Nothing is cut in this recording");

  // Analysed, nothing left out.
  w.editor.scanned(a, editor_test::level_scan(1000, 60, {}));
  ASSERT_TRUE(turn_until([&] { return bool(w.app().current_scan()); }));
  turn();
  EXPECT_EQ(button().prop("disabled"), true);

  // A dropped first track leaves something out; undropping takes it back.
  w.app().toggle_drop(0);
  turn();
  EXPECT_EQ(button().prop("disabled"), false);
  EXPECT_EQ(button().attr("title"), can);
  w.app().toggle_drop(0);
  turn();
  EXPECT_EQ(button().prop("disabled"), true);

  // A cut silence at a track's edge does too.
  w.app().cutlist.update([](auto& c) {
    auto& e = c.recordings["a.wav"];
    e.splits = {split_at(30000)};
    e.silences = {Silence{29000, 31000, false}};
  });
  turn();
  EXPECT_EQ(button().prop("disabled"), false);

  // The click starts the job; while it runs, the progress line replaces the
  // button, its text and its bar both in whole per cent.
  button().click();
  ASSERT_TRUE(w.app().applying.with([](const auto& a) { return a.has_value(); }));
  struct Case {
    float progress;
    const char* text;
    const char* width;
  };
  for (const Case& c : {Case{0.999f, "Applying cuts… 99%", "width: 99%"}, Case{0.455f, "Applying cuts… 45%", "width: 45%"},
                        Case{1.0f, "Applying cuts… 100%", "width: 100%"}}) {
    w.app().applying.update([&](auto& job) {
      if (job) job->progress = c.progress;
    });
    // No turn of the UI context: the tick, which would take the job's end,
    // does not run.
    w.doc->flush();
    EXPECT_FALSE(button());
    auto line = w.doc->find("applying");
    ASSERT_TRUE(line);
    EXPECT_EQ(line.attr("class"), "applying dim");
    EXPECT_EQ(line.text(), c.text);
    auto bar = w.doc->find("progress");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar.attr("class"), "progress small");
    EXPECT_EQ(bar.children()[0].attr("style"), c.width);
    // Placed at the header's right end.
    EXPECT_EQ(line.parent(), w.doc->find("file-name"));
  }
  // The recording's file is empty, so the job ends in a failure; the button
  // returns, still enabled by the edit.
  ASSERT_TRUE(turn_until([&] { return !w.app().applying.with([](const auto& a) { return a.has_value(); }); }));
  turn();
  ASSERT_TRUE(button());
  EXPECT_EQ(button().prop("disabled"), false);
  EXPECT_FALSE(w.doc->find("applying"));
  EXPECT_TRUE(w.doc->find("error"));
}

// The hook's answer as the text of a paragraph.
Element FocusProbe() {
  auto track = velmorin::views::use_focus_track().get();
  return el("p").text(track ? std::to_string(*track) : "none");
}

struct ProvideProps {
  std::shared_ptr<velmorin::state::App> app;
  friend bool operator==(const ProvideProps&, const ProvideProps&) = default;
};

Element Provide(const ProvideProps& props) {
  webui::render::provide_context<velmorin::state::App>([&] { return *props.app; });
  return webui::dom::component(FocusProbe);
}

TEST(FocusTrack, TheChosenTrackThenTheSelectedSplitThenThePlayhead) {
  editor_test::Editor e;
  auto& app = *e.app;
  webui::headless::Document doc(webui::dom::component(Provide, ProvideProps{e.app}));
  auto shown = [&] { return doc.by_tag("p")[0].text(); };
  EXPECT_EQ(shown(), "none");

  const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
  app.open(dir);
  // Selected, but no edit yet.
  app.cutlist.update([](auto& c) { c.recordings.clear(); });
  EXPECT_EQ(shown(), "none");

  RecordingEdit edit;
  for (std::uint64_t at : {1000, 2000, 3000}) edit.splits.push_back(split_at(at));
  app.cutlist.update([&](auto& c) { c.recordings["a.wav"] = edit; });

  struct Case {
    std::optional<std::size_t> active;
    std::optional<std::size_t> selection;
    std::uint64_t playhead;
    const char* track;
  };
  const Case cases[] = {
      {{}, {}, 0, "0"},
      {{}, {}, 999, "0"},
      {{}, {}, 1000, "1"},
      {{}, {}, 2500, "2"},
      {{}, {}, 9000, "3"},
      {{}, 0, 9000, "1"},
      {{}, 2, 0, "3"},
      // A selected split past the list counts as none.
      {{}, 3, 1500, "1"},
      {2, 0, 0, "2"},
      {0, 2, 2500, "0"},
      {3, {}, 0, "3"},
      // A chosen track left over from a longer edit gives way.
      {4, {}, 2500, "2"},
      {4, 1, 0, "2"},
  };
  for (const Case& c : cases) {
    webui::batch([&] {
      app.active_track.set(c.active);
      app.selection.set(c.selection);
      app.playhead.set(c.playhead);
    });
    EXPECT_EQ(shown(), c.track) << c.active.value_or(99) << " " << c.selection.value_or(99) << " " << c.playhead;
  }

  // The other recording has no edit.
  app.selected.set(1);
  EXPECT_EQ(shown(), "none");
  app.selected.set(std::nullopt);
  EXPECT_EQ(shown(), "none");
}

}  // namespace
