#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "app/prefs.hpp"
#include "app/views/app.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "desktop-kit/handoff.hpp"
#include "runtime/writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace views_test;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WindowTitle, IsTheNameAndVersionThenAnEmDashAndTheName) {
  EXPECT_EQ(velmorin::views::window_title(std::nullopt), "Velmorin " VELMORIN_VERSION);
  EXPECT_EQ(velmorin::views::window_title("a.mp3"), "Velmorin " VELMORIN_VERSION " \u2014 a.mp3");
  EXPECT_EQ(velmorin::views::window_title(""), "Velmorin " VELMORIN_VERSION " \u2014 ");
}

TEST(Root, ThePageReceivesTheStylesheetFileByteForByte) {
  const std::string file = read_file(VELMORIN_VIEWS_SOURCE_DIR "/style.css");
  ASSERT_FALSE(file.empty());
  Window w;
  auto styles = w.doc->by_tag("style");
  ASSERT_GE(styles.size(), 1u);
  EXPECT_EQ(styles[0].text(), file);
}

TEST(Root, LaysOutTheWindowAndTakesTheFocus) {
  Window w;
  auto& doc = *w.doc;
  // The application stylesheet first, then the kit header and toolbar.
  auto top = doc.root().children();
  ASSERT_GE(top.size(), 1u);
  auto styles = doc.by_tag("style");
  ASSERT_GE(styles.size(), 3u);
  EXPECT_NE(styles[0].text().find("--bg: #18181b"), std::string::npos);
  EXPECT_NE(styles[0].text().find("body.light"), std::string::npos);
  EXPECT_TRUE(doc.find("kit-header"));
  EXPECT_TRUE(doc.find("kit-toolbar"));

  std::vector<std::string> tabs;
  for (auto& t : doc.by_class("kit-tab")) tabs.push_back(t.text() + "|" + *t.attr("class"));
  EXPECT_EQ(tabs, (std::vector<std::string>{"Tracks|kit-tab kit-on", "Library|kit-tab", "Calendar|kit-tab"}));
  auto open = doc.by_text("Open…");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].attr("title"),
            "Open a recording: what the other apps made, or one from the disk (⌘O). A whole folder: ⌘⇧O");
  EXPECT_TRUE(doc.find("kit-spacer"));

  auto root = w.root();
  ASSERT_TRUE(root);
  EXPECT_EQ(root.attr("class"), "app");
  EXPECT_EQ(root.attr("style"), "grid-template-columns: 280px 1fr");
  EXPECT_EQ(root.attr("tabindex"), "0");
  ASSERT_TRUE(turn_until([&] { return doc.focused() == root.id(); }));
  // The sidebar, then the main area.
  auto children = root.children();
  ASSERT_GE(children.size(), 2u);
  EXPECT_EQ(children[0].tag(), "aside");
  EXPECT_EQ(children[1].tag(), "main");

  open[0].click();
  EXPECT_TRUE(w.app().picking.peek());

  // A width that is not whole is written in its shortest form.
  w.app().sidebar_width.set(312.5);
  turn();
  EXPECT_EQ(w.root().attr("style"), "grid-template-columns: 312.5px 1fr");
}

// A folder of one recording, opened and analysed, with its tracks on the page.
fs::path open_one_analysed(Window& w) {
  const fs::path dir = w.editor.folder("set", {"a.wav"});
  w.app().open(dir);
  w.editor.scanned(dir / "a.wav", editor_test::level_scan(1000, 600, {{100, 103}}));
  w.app().tick();
  turn();
  return dir / "a.wav";
}

TEST(Root, EveryDialogOpensWhereThePagePlacesIt) {
  namespace modals = velmorin::views::modals;
  for (const modals::Open& dialog : modals::kEvery) {
    SCOPED_TRACE(dialog.index());
    Window w;
    const fs::path recording = open_one_analysed(w);
    ASSERT_TRUE(w.doc->find("tracks"));
    ASSERT_FALSE(w.doc->find("kit-modal-backdrop"));
    open_dialog(w.app(), dialog, recording);
    ASSERT_TRUE(turn_until([&] { return bool(w.doc->find("kit-modal-backdrop")); }));
    // The paste dialog ends the editor's layout; the others follow the main
    // area among the root element's children.
    Node top = w.doc->find("kit-modal-backdrop");
    while (top && top.parent() != w.root()) top = top.parent();
    ASSERT_TRUE(top);
    if (std::holds_alternative<modals::Paste>(dialog)) {
      EXPECT_EQ(top.tag(), "main");
    } else {
      EXPECT_EQ(top, w.doc->find("kit-modal-backdrop"));
      EXPECT_EQ(w.root().children()[1].tag(), "main");
    }
    EXPECT_EQ(modals::open(w.app()).index(), dialog.index());
  }
}

// What takes the keys as it shows has the focus from the patch that shows it,
// with no turn of the loop between: the page hears of a key only after both,
// so a key pressed the moment it shows goes to it however busy the program
// is, never to what had the focus before (the page behind a dialog, or
// nothing at the start). Each query of the page renders what changed, and
// nothing else runs before the check after it.
TEST(Root, WhatTakesTheKeysAsItShowsHasTheFocusFromThePatchThatShowsIt) {
  {
    editor_test::Editor editor;
    webui::headless::Document doc(root_view(editor));
    const Node root = doc.find("app");
    ASSERT_TRUE(root);
    EXPECT_EQ(doc.focused(), root.id()) << "the root at the start";
  }
  namespace modals = velmorin::views::modals;
  struct Case {
    modals::Open dialog;  // none: a track's title field
    const char* tag;
    const char* cls;
  };
  for (const Case& c : {Case{modals::Paste{}, "textarea", nullptr}, Case{modals::Link{}, nullptr, "url"},
                        Case{modals::Delete{}, nullptr, "modal"}, Case{modals::Picker{}, nullptr, "kit-lib-search"},
                        Case{std::monostate{}, nullptr, "title-input"}}) {
    SCOPED_TRACE(c.dialog.index());
    Window w;
    const fs::path recording = open_one_analysed(w);
    ASSERT_TRUE(w.doc->find("tracks"));
    if (std::holds_alternative<std::monostate>(c.dialog)) {
      w.app().editing_title.set(1);
    } else {
      open_dialog(w.app(), c.dialog, recording);
    }
    const Node field = c.tag ? w.doc->by_tag(c.tag).at(0) : w.doc->find(c.cls);
    ASSERT_TRUE(field);
    EXPECT_EQ(w.doc->focused(), field.id());
  }
}

TEST(Root, ATabClickShowsItsPageAndGivesTheFocusBackToTheRoot) {
  Window w;
  auto& doc = *w.doc;
  auto library = w.tab("Library");
  w.focus(library);
  ASSERT_EQ(doc.focused(), library.id());
  library.click();
  EXPECT_EQ(w.tab("Library").attr("class"), "kit-tab kit-on");
  EXPECT_EQ(w.tab("Tracks").attr("class"), "kit-tab");
  EXPECT_EQ(doc.find("main").children().size(), 1u);
  EXPECT_TRUE(doc.find("shared-pane"));
  EXPECT_TRUE(doc.find("kit-library"));
  // Without the focus back on the root, the shortcuts stay dead until a click.
  EXPECT_TRUE(turn_until([&] { return doc.focused() == w.root().id(); }));

  // Clicking the current tab changes nothing visible.
  std::string before = doc.html();
  w.tab("Library").click();
  EXPECT_EQ(doc.html(), before);
  w.tab("Calendar").click();
  EXPECT_TRUE(doc.find("shared-pane"));
  EXPECT_TRUE(doc.find("kit-cal"));
  EXPECT_FALSE(doc.find("kit-library"));
  w.tab("Tracks").click();
  EXPECT_FALSE(doc.find("shared-pane"));
}

TEST(Root, DraggingTheSidebarEdgeFollowsThePointerWithinItsBoundsAndStoresTheWidth) {
  Window w;
  auto& doc = *w.doc;
  auto edge = doc.find("sidebar-edge");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge.attr("title"), "Drag to resize · double-click to fit the longest name");
  EXPECT_TRUE(edge.prevents("mousedown"));  // no text selection starts

  // Moves without a drag do nothing.
  w.root().fire("mousemove", {{"cx", 500}, {"buttons", 1}});
  EXPECT_EQ(w.app().sidebar_width.peek(), 280);

  edge.fire("mousedown", {{"cx", 280}, {"buttons", 1}});
  EXPECT_EQ(w.root().attr("class"), "app resizing");
  struct Case {
    double x;
    std::string style;
  };
  for (const Case& c : {Case{50, "grid-template-columns: 180px 1fr"}, Case{1000, "grid-template-columns: 900px 1fr"},
                        Case{333.25, "grid-template-columns: 333.25px 1fr"}}) {
    w.root().fire("mousemove", {{"cx", c.x}, {"buttons", 1}});
    EXPECT_EQ(w.root().attr("style"), c.style) << c.x;
  }
  auto width_file = *velmorin::state::prefs::width_file();
  EXPECT_FALSE(fs::exists(width_file));
  w.root().fire("mouseup", {{"cx", 1000}, {"buttons", 0}});
  EXPECT_EQ(w.root().attr("class"), "app");
  runtime::writer::documents().wait();
  EXPECT_EQ(read_file(width_file), "900");

  // Released outside the window: the next move back in ends the drag there.
  edge.fire("mousedown", {{"cx", 900}, {"buttons", 1}});
  w.root().fire("mousemove", {{"cx", 50}, {"buttons", 0}});
  EXPECT_FALSE(w.app().resizing_sidebar.peek());
  runtime::writer::documents().wait();
  EXPECT_EQ(read_file(width_file), "180");
  w.root().fire("mousemove", {{"cx", 600}, {"buttons", 0}});
  EXPECT_EQ(w.app().sidebar_width.peek(), 180);
}

TEST(Root, TheSidebarLeavesTheMainColumnItsWidthInTheWindowItIsIn) {
  Window w;
  auto& doc = *w.doc;
  // A window of 1280 pixels: the edge stops where the main column would get
  // narrower than 640.
  w.root().fire("resize", {{"w", 1280}, {"h", 800}});
  doc.find("sidebar-edge").fire("mousedown", {{"cx", 280}, {"buttons", 1}});
  struct Case {
    double x;
    std::string style;
  };
  for (const Case& c : {Case{900, "grid-template-columns: 640px 1fr"}, Case{50, "grid-template-columns: 180px 1fr"},
                        Case{500, "grid-template-columns: 500px 1fr"}, Case{641, "grid-template-columns: 640px 1fr"}}) {
    w.root().fire("mousemove", {{"cx", c.x}, {"buttons", 1}});
    EXPECT_EQ(w.root().attr("style"), c.style) << c.x;
  }
  w.root().fire("mouseup", {{"cx", 900}, {"buttons", 0}});
  EXPECT_EQ(w.app().sidebar_width.peek(), 640);
  runtime::writer::documents().wait();
  EXPECT_EQ(read_file(*velmorin::state::prefs::width_file()), "640");

  // A width fitted to a long name, or kept from a wider window, is shown
  // within the same limit and kept for a window that has the room.
  w.app().sidebar_width.set(900);
  turn();
  EXPECT_EQ(w.root().attr("style"), "grid-template-columns: 640px 1fr");
  w.root().fire("resize", {{"w", 1000}, {"h", 800}});
  EXPECT_EQ(w.root().attr("style"), "grid-template-columns: 360px 1fr");
  // Too narrow for both: the sidebar keeps its least width.
  w.root().fire("resize", {{"w", 700}, {"h", 800}});
  EXPECT_EQ(w.root().attr("style"), "grid-template-columns: 180px 1fr");
  w.root().fire("resize", {{"w", 1600}, {"h", 800}});
  EXPECT_EQ(w.root().attr("style"), "grid-template-columns: 900px 1fr");
  EXPECT_EQ(w.app().sidebar_width.peek(), 900);
}

TEST(Root, TheErrorBannerShowsOnEveryPageAndAClickClearsIt) {
  Window w;
  auto& doc = *w.doc;
  EXPECT_FALSE(doc.find("error"));
  for (const char* page : {"Tracks", "Library", "Calendar"}) {
    w.tab(page).click();
    w.app().banner.set("Something went wrong.");
    turn();
    auto banner = doc.find("error");
    ASSERT_TRUE(banner) << page;
    EXPECT_EQ(banner.text(), "Something went wrong.");
    banner.click();
    EXPECT_FALSE(doc.find("error")) << page;
    EXPECT_FALSE(w.app().banner.peek());
  }
}

TEST(Root, AHandedOverRecordingOpensOnTheTracksPageWithTheFocusOnTheRoot) {
  Window w;
  auto& doc = *w.doc;
  const fs::path dir = w.editor.folder("set", {"a.wav", "b.wav"});
  w.tab("Library").click();
  auto library = w.tab("Library");
  w.focus(library);

  ASSERT_TRUE(desktop_kit::handoff::send("velmorin", "open", "fernwicket", {{"open", (dir / "b.wav").string()}}));
  // With the folder loop's next pass.
  ASSERT_TRUE(turn_until([&] { return w.app().selected_path() == dir / "b.wav"; }));
  EXPECT_EQ(w.tab("Tracks").attr("class"), "kit-tab kit-on");
  EXPECT_EQ(doc.window_focus_requests(), 1);
  EXPECT_TRUE(turn_until([&] { return doc.focused() == w.root().id(); }));
  EXPECT_FALSE(doc.find("error"));
}

TEST(Root, AHandedOverPathThatIsGoneShowsTheBannerOnTheLibraryPage) {
  Window w;
  auto& doc = *w.doc;
  w.tab("Library").click();
  const std::string gone = (w.editor.scratch / "gone.wav").string();
  ASSERT_TRUE(desktop_kit::handoff::send("velmorin", "open", "fernwicket", {{"open", gone}}));
  ASSERT_TRUE(turn_until([&] { return bool(doc.find("error")); }));
  EXPECT_EQ(doc.find("error").text(), gone + " isn't there any more.");
  // The page stays as it was, and nothing opened.
  EXPECT_EQ(w.tab("Library").attr("class"), "kit-tab kit-on");
  EXPECT_FALSE(w.app().folder.peek());
  EXPECT_EQ(doc.window_focus_requests(), 0);

  // A folder is no recording either.
  ASSERT_TRUE(desktop_kit::handoff::send("velmorin", "open", "fernwicket", {{"open", w.editor.scratch.path().string()}}));
  ASSERT_TRUE(turn_until([&] { return doc.find("error").text().starts_with(w.editor.scratch.path().string() + " "); }));
  EXPECT_FALSE(w.app().folder.peek());
}

// The folder opened at start goes to the scanner at once, but the editor takes
// none of its reports (each would redraw the sidebar) until the page has
// painted the frame with the folder's first patch; a page whose answer is a
// failure lets them in all the same.
TEST(Root, TheScannersReportsWaitUntilThePageHasPaintedTheOpenedFolder) {
  struct Case {
    const char* name;
    runtime::Result<nlohmann::json> answer;
  };
  const Case cases[] = {
      {"painted", nlohmann::json(nullptr)},
      {"the script failed", runtime::fail("The web process went away.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    editor_test::Editor e;
    // The editor of a window that has not painted yet.
    e.app->painted.set(false);
    const fs::path folder = e.folder("big", {"a.wav", "b.wav", "c.wav"});
    auto scanned = [&] {
      return e.app->scans.with_untracked([&](const auto& m) { return m.contains(folder / "b.wav"); });
    };
    webui::headless::Document doc(webui::dom::component(
        velmorin::views::App, velmorin::views::AppProps{e.app, std::vector<std::string>{"velmorin", folder.string()}}));
    EXPECT_EQ(e.app->folder.peek(), folder);
    EXPECT_EQ(e.app->scanner.with_untracked([](const auto& s) { return s.queued(); }),
              (std::vector<fs::path>{folder / "a.wav", folder / "b.wav", folder / "c.wav"}));
    // The question goes to the page from a task of the root view's scope.
    turn();
    std::optional<webui::headless::Evaluated> painted;
    for (const auto& evaluated : doc.evaluated()) {
      if (evaluated.script.find("requestAnimationFrame(() => requestAnimationFrame(r))") != std::string::npos)
        painted = evaluated;
    }
    ASSERT_TRUE(painted.has_value()) << "the root view never asked the page when it painted";
    EXPECT_GE(painted->after_patches, 1u) << "asked before the page had the folder's patch";

    e.scanned(folder / "b.wav", editor_test::level_scan(8000, 60, {{20, 24}}));
    for (int i = 0; i < 3; ++i) e.app->tick();
    EXPECT_FALSE(scanned());
    painted->evaluation.finish(c.answer);
    EXPECT_TRUE(turn_until([&] { return e.app->painted.peek(); }));
    e.app->tick();
    EXPECT_TRUE(scanned());
  }
}

// A window started behind others or on another workspace gets no animation
// frames, so its page never answers; the reports come in all the same.
TEST(Root, TheScannersReportsComeAfterAWhileFromAPageThatNeverPaints) {
  editor_test::Editor e;
  e.app->painted.set(false);
  const fs::path folder = e.folder("hidden", {"a.wav", "b.wav"});
  webui::headless::Document doc(webui::dom::component(
      velmorin::views::App, velmorin::views::AppProps{e.app, std::vector<std::string>{"velmorin", folder.string()}}));
  e.scanned(folder / "b.wav", editor_test::level_scan(8000, 60, {{20, 24}}));
  e.app->tick();
  EXPECT_FALSE(e.app->painted.peek());
  EXPECT_TRUE(turn_until([&] { return e.app->painted.peek(); }, std::chrono::seconds(20)));
  e.app->tick();
  EXPECT_TRUE(e.app->scans.with_untracked([&](const auto& m) { return m.contains(folder / "b.wav"); }));
}

TEST(Root, StartsWithTheArgumentsFolderOrElseTheLastOne) {
  editor_test::Editor e;
  const fs::path remembered = e.folder("remembered", {"r.wav"});
  const fs::path given = e.folder("given", {"g.wav", "h.wav"});
  velmorin::state::prefs::remember_folder(remembered);
  runtime::writer::documents().wait();
  {
    auto app = e.app;
    webui::headless::Document doc(webui::dom::component(
        velmorin::views::App,
        velmorin::views::AppProps{app, std::vector<std::string>{"velmorin", (given / "h.wav").string(), "other"}}));
    EXPECT_EQ(app->folder.peek(), given);
    EXPECT_EQ(app->selected_path(), given / "h.wav");
  }
  editor_test::Editor fresh([&] {});
  velmorin::state::prefs::remember_folder(remembered);
  runtime::writer::documents().wait();
  {
    webui::headless::Document doc(webui::dom::component(
        velmorin::views::App, velmorin::views::AppProps{fresh.app, std::vector<std::string>{"velmorin"}}));
    EXPECT_EQ(fresh.app->folder.peek(), remembered);
  }
}

}  // namespace

namespace {

namespace ex = velmorin::exporting;

// The kit calls the hook just before the process ends for a self-update. The
// test plays the export worker: busy with a.wav, it ends that task only a while
// after the cancel, and then takes what was queued behind it.
TEST(Shutdown, WaitsUntilTheWorkerHasPassedEveryCancelledExportAndWritesThePendingChange) {
  Window w;
  auto& app = w.app();
  const fs::path dir = w.editor.folder("set", {"a.wav", "b.wav", "c.wav"});
  app.open(dir);
  turn();
  app.select(1);
  app.change_quiet([](velmorin_core::edit::RecordingEdit& e) { e.status = velmorin_core::Status::Flagged; });
  ASSERT_TRUE(app.edited_at.peek());
  app.exports.update([&](auto& m) {
    m[dir / "a.wav"] = {ex::Exporting{1, 3, 0}, 0};
    m[dir / "c.wav"] = {ex::Queued{}, 0};
  });

  auto counter = app.exporter.with_untracked([](const auto& x) { return x.cancel; });
  std::atomic<bool> ended = false;
  std::optional<ex::Task> behind;
  std::thread worker([&] {
    for (int i = 0; i < 10000 && counter->load() == 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    // a.wav had written its last track before it looked at the counter.
    w.editor.export_events->send(ex::Status{"a.wav", dir / "a.wav", 0, ex::Done{dir / "a", 3}});
    w.editor.export_events->send(ex::Status{"c.wav", dir / "c.wav", 0, ex::Cancelled{}});
    ended = true;
    behind = w.editor.tasks->recv();
    if (behind && behind->generation != counter->load()) {
      w.editor.export_events->send(ex::Status{behind->key, behind->path, behind->generation, ex::Cancelled{}});
    }
  });
  velmorin::views::shutdown();
  EXPECT_TRUE(ended);
  worker.join();
  EXPECT_EQ(counter->load(), 1u);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->jobs.empty());

  auto exports = app.exports.peek();
  EXPECT_EQ(exports.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ex::Done>(exports.at(dir / "a.wav").status));
  EXPECT_TRUE(std::holds_alternative<ex::Cancelled>(exports.at(dir / "c.wav").status));
  EXPECT_FALSE(app.edited_at.peek());
  auto disk = editor_test::on_disk(dir);
  EXPECT_EQ(disk.recordings.at("a.wav").status, velmorin_core::Status::Exported);
  EXPECT_EQ(disk.recordings.at("b.wav").status, velmorin_core::Status::Flagged);
}

TEST(Shutdown, WithNothingRunningItOnlyWritesAndWithoutAWindowItDoesNothing) {
  velmorin::views::shutdown();
  Window w;
  auto& app = w.app();
  const fs::path dir = w.editor.folder("set", {"a.wav"});
  app.open(dir);
  turn();
  app.change_quiet([](velmorin_core::edit::RecordingEdit& e) { e.status = velmorin_core::Status::Flagged; });
  velmorin::views::shutdown();
  EXPECT_EQ(editor_test::on_disk(dir).recordings.at("a.wav").status, velmorin_core::Status::Flagged);
  // No marker went to the worker: nothing was exporting.
  EXPECT_FALSE(w.editor.tasks->try_recv());
  EXPECT_EQ(app.exporter.with_untracked([](const auto& x) { return x.cancel->load(); }), 0u);
}

}  // namespace
