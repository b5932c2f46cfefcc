#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/views/keys.hpp"
#include "app/views/modals.hpp"
#include "app/views/shortcut_table.hpp"
#include "app/views/tests/support/views_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::views::Pane;
using velmorin::views::PaneValue;
namespace modals = velmorin::views::modals;
using velmorin::views::keys::on_key;
using velmorin_audio::player::Cmd;
using webui::dom::Modifiers;

constexpr std::uint32_t kRate = 1000;  // frame numbers read as milliseconds

webui::dom::Event key(const std::string& code, Modifiers m = {}) {
  webui::dom::Event e;
  e.kind = "keydown";
  e.code = code;
  e.modifiers = m;
  return e;
}

// An editor with a folder of two recordings, the first analysed: ten minutes
// with three silences, so it has three suggested splits.
struct Keys {
  editor_test::Editor e;
  PaneValue pane{Pane::Tracks};
  fs::path dir;
  int folder_opens = 0;
  webui::dom::Callback<> open_folder{[this] { ++folder_opens; }};

  Keys() {
    dir = e.folder("set", {"a.wav", "b.wav"});
    e.app->open(dir);
    e.scanned(dir / "a.wav", editor_test::level_scan(kRate, 600, {{100, 103}, {200, 203}, {300, 303}}));
    e.app->tick();
    e.sent();
  }
  bool press(const std::string& code, Modifiers m = {}) { return on_key(*e.app, pane, key(code, m), open_folder); }
  template <class C>
  std::size_t sent() {
    auto cmds = e.sent();
    return std::size_t(std::count_if(cmds.begin(), cmds.end(), [](const Cmd& c) { return std::holds_alternative<C>(c.kind); }));
  }
};

TEST(KeyMap, ThePlayheadStepsByTheModifiers) {
  Keys k;
  auto& app = *k.e.app;
  app.seek(100000, false);
  struct Case {
    const char* code;
    Modifiers m;
    std::int64_t moved;
  };
  for (const Case& c : {Case{"ArrowRight", {}, 5000}, Case{"ArrowRight", {.alt = true}, 10},
                        Case{"ArrowRight", {.shift = true}, 500}, Case{"ArrowRight", {.alt = true, .shift = true}, 10},
                        Case{"ArrowLeft", {}, -5000}, Case{"ArrowLeft", {.ctrl = true, .shift = true}, -500}}) {
    const auto before = std::int64_t(app.playhead.peek());
    EXPECT_TRUE(k.press(c.code, c.m));
    EXPECT_EQ(std::int64_t(app.playhead.peek()) - before, c.moved) << c.code << " alt " << c.m.alt << " shift " << c.m.shift;
  }
  EXPECT_TRUE(k.press("End"));
  EXPECT_EQ(app.playhead.peek(), 600000u);
  EXPECT_TRUE(k.press("Home"));
  EXPECT_EQ(app.playhead.peek(), 0u);
}

TEST(KeyMap, KeysReachTheirOperations) {
  Keys k;
  auto& app = *k.e.app;
  EXPECT_TRUE(k.press("Space"));
  EXPECT_EQ(k.sent<Cmd::Toggle>(), 1u);

  // Splits: Tab forward and back, nudged by comma and period.
  EXPECT_TRUE(k.press("Tab"));
  ASSERT_EQ(app.selection.peek(), 0u);
  EXPECT_TRUE(k.press("Tab"));
  EXPECT_EQ(app.selection.peek(), 1u);
  EXPECT_TRUE(k.press("Tab", {.shift = true}));
  EXPECT_EQ(app.selection.peek(), 0u);
  auto at = [&] { return *app.edit([](const auto& e) { return e.splits[0].at; }); };
  const auto start = at();
  struct Nudge {
    const char* code;
    Modifiers m;
    std::int64_t moved;
  };
  for (const Nudge& c : {Nudge{"Period", {}, 10}, Nudge{"Period", {.shift = true}, 100},
                         Nudge{"Period", {.alt = true}, 10}, Nudge{"Comma", {}, -10}, Nudge{"Comma", {.shift = true}, -100}}) {
    const auto before = std::int64_t(at());
    EXPECT_TRUE(k.press(c.code, c.m));
    EXPECT_EQ(std::int64_t(at()) - before, c.moved) << c.code;
  }
  EXPECT_EQ(at(), start + 10);

  // Enter confirms and moves on; Backspace and Delete remove the selected one.
  EXPECT_TRUE(k.press("Enter"));
  EXPECT_EQ(app.edit([](const auto& e) { return e.counts().first; }), 1u);
  const auto splits = [&] { return *app.edit([](const auto& e) { return e.splits.size(); }); };
  EXPECT_TRUE(k.press("Backspace"));
  EXPECT_EQ(splits(), 2u);
  // Undo and redo (Ctrl+Shift+Z; Ctrl+Y is nothing).
  EXPECT_TRUE(k.press("KeyZ", {.ctrl = true}));
  EXPECT_EQ(splits(), 3u);
  EXPECT_FALSE(k.press("KeyY", {.ctrl = true}));
  EXPECT_TRUE(k.press("KeyZ", {.meta = true, .shift = true}));
  EXPECT_EQ(splits(), 2u);
  app.seek(450000, false);
  EXPECT_TRUE(k.press("KeyM"));
  EXPECT_EQ(splits(), 3u);

  // Zoom in and out.
  const double width = app.view.peek().width;
  EXPECT_TRUE(k.press("Equal"));
  EXPECT_DOUBLE_EQ(app.view.peek().width, width / 2);
  EXPECT_TRUE(k.press("NumpadSubtract"));
  EXPECT_DOUBLE_EQ(app.view.peek().width, width);

  EXPECT_TRUE(k.press("KeyP"));
  EXPECT_TRUE(app.preview.peek());
  EXPECT_TRUE(k.press("KeyX"));
  const auto dropped = [&] {
    return *app.edit([](const auto& e) {
      return int(e.head.drop) + int(std::count_if(e.splits.begin(), e.splits.end(), [](const auto& s) { return s.track.drop; }));
    });
  };
  EXPECT_EQ(dropped(), 1);

  // Escape clears the split and the track chosen.
  app.active_track.set(1);
  EXPECT_TRUE(k.press("Escape"));
  EXPECT_FALSE(app.selection.peek());
  EXPECT_FALSE(app.active_track.peek());

  // Up and down go through the folder, without wrapping.
  EXPECT_TRUE(k.press("ArrowDown"));
  EXPECT_EQ(app.selected.peek(), 1u);
  EXPECT_TRUE(k.press("ArrowDown"));
  EXPECT_EQ(app.selected.peek(), 1u);
  EXPECT_TRUE(k.press("ArrowUp"));
  EXPECT_EQ(app.selected.peek(), 0u);

  // Cmd is Control or Meta: the picker, and the folder chooser with Shift.
  EXPECT_TRUE(k.press("KeyO", {.meta = true}));
  EXPECT_TRUE(app.picking.peek());
  // The picker has the keys until it closes.
  EXPECT_FALSE(k.press("KeyO", {.ctrl = true, .shift = true}));
  app.picking.set(false);
  EXPECT_TRUE(k.press("KeyO", {.ctrl = true, .shift = true}));
  EXPECT_EQ(k.folder_opens, 1);
}

TEST(KeyMap, KeysOutsideTheMapAndTheWrongModifiersAreLeftAlone) {
  Keys k;
  auto& app = *k.e.app;
  struct Case {
    const char* code;
    Modifiers m;
  };
  for (const Case& c : {Case{"KeyS", {.ctrl = true}}, Case{"KeyS", {.meta = true}}, Case{"KeyE", {}},
                        Case{"KeyO", {}}, Case{"KeyU", {}}, Case{"KeyZ", {}}, Case{"KeyY", {.ctrl = true}},
                        Case{"KeyM", {.ctrl = true}}, Case{"KeyP", {.meta = true}}, Case{"KeyQ", {}}, Case{"F5", {}},
                        Case{"Digit1", {}}}) {
    EXPECT_FALSE(k.press(c.code, c.m)) << c.code;
  }
  EXPECT_FALSE(app.preview.peek());
  EXPECT_EQ(*app.edit([](const auto& e) { return e.splits.size(); }), 3u);
  // Shift does not stand in the way of a plain key.
  app.select_split(0, false);
  EXPECT_TRUE(k.press("KeyS", {.shift = true}));
}

TEST(KeyMap, NothingActsBehindADialogOrAField) {
  using Guard = std::function<void(Keys&)>;
  std::vector<std::pair<std::string, Guard>> guards = {
      {"library page", [](Keys& k) { k.pane.set(Pane::Library); }},
      {"calendar page", [](Keys& k) { k.pane.set(Pane::Calendar); }},
      {"title editor", [](Keys& k) { k.e.app->editing_title.set(0); }},
      {"rename", [](Keys& k) { k.e.app->renaming.set(true); }},
  };
  for (const modals::Open& dialog : modals::kEvery) {
    guards.emplace_back(fmt::format("dialog {}", dialog.index()), [dialog](Keys& k) {
      views_test::open_dialog(*k.e.app, dialog, k.dir / "a.wav");
      EXPECT_EQ(modals::open(*k.e.app).index(), dialog.index());
    });
  }
  for (const auto& [what, guard] : guards) {
    Keys k;
    const bool picking_before = k.e.app->picking.peek();
    guard(k);
    const bool picking = k.e.app->picking.peek();
    EXPECT_FALSE(velmorin::views::keys::listening(*k.e.app, k.pane.peek())) << what;
    EXPECT_FALSE(k.press("Space")) << what;
    EXPECT_FALSE(k.press("KeyO", {.ctrl = true})) << what;
    EXPECT_EQ(k.sent<Cmd::Toggle>(), 0u) << what;
    EXPECT_EQ(k.e.app->picking.peek(), picking) << what;
    EXPECT_FALSE(picking_before) << what;
  }
}

TEST(KeyMap, AHeldKeyRepeatsOnlyWhereItsBindingSaysSo) {
  Keys k;
  auto& app = *k.e.app;
  auto held = [&](const std::string& code, Modifiers m = {}) {
    auto e = key(code, m);
    e.repeat = true;
    return on_key(app, k.pane, e, k.open_folder);
  };
  const auto splits = [&] { return *app.edit([](const auto& e) { return e.splits.size(); }); };
  const auto at = [&] { return *app.edit([](const auto& e) { return e.splits[0].at; }); };

  // The first press of Tab selects a split; its repeats are taken and do
  // nothing, so the page does not move the focus either.
  EXPECT_TRUE(k.press("Tab"));
  ASSERT_EQ(app.selection.peek(), 0u);
  EXPECT_TRUE(held("Tab"));
  EXPECT_TRUE(held("Tab", {.shift = true}));
  EXPECT_EQ(app.selection.peek(), 0u);

  // A nudge goes on while its key is held.
  const auto start = at();
  EXPECT_TRUE(held("Period"));
  EXPECT_TRUE(held("Period"));
  EXPECT_EQ(at(), start + 20);
  EXPECT_TRUE(held("Comma", {.shift = true}));
  EXPECT_EQ(at(), start - 80);

  // Enter reviews one split, Backspace deletes one, whatever is held.
  EXPECT_TRUE(k.press("Enter"));
  EXPECT_EQ(app.edit([](const auto& e) { return e.counts().first; }), 1u);
  EXPECT_TRUE(held("Enter"));
  EXPECT_EQ(app.edit([](const auto& e) { return e.counts().first; }), 1u);
  EXPECT_TRUE(k.press("Backspace"));
  EXPECT_TRUE(held("Backspace"));
  EXPECT_EQ(splits(), 2u);
  // Undo and redo take one step a press.
  const auto snapshot = [&] { return *app.edit([](const auto& e) { return e; }); };
  EXPECT_TRUE(k.press("KeyZ", {.ctrl = true}));
  EXPECT_EQ(splits(), 3u);
  const auto undone_once = snapshot();
  EXPECT_TRUE(held("KeyZ", {.ctrl = true}));
  EXPECT_EQ(snapshot(), undone_once);
  EXPECT_TRUE(k.press("KeyZ", {.ctrl = true}));
  ASSERT_NE(snapshot(), undone_once);
  EXPECT_TRUE(k.press("KeyZ", {.ctrl = true, .shift = true}));
  EXPECT_EQ(snapshot(), undone_once);
  EXPECT_TRUE(held("KeyZ", {.ctrl = true, .shift = true}));
  EXPECT_EQ(snapshot(), undone_once);
  EXPECT_TRUE(k.press("KeyZ", {.ctrl = true, .shift = true}));
  EXPECT_EQ(splits(), 2u);
  // M adds one split; X leaves one track out and a repeat does not take it back.
  app.seek(450000, false);
  EXPECT_TRUE(k.press("KeyM"));
  EXPECT_EQ(splits(), 3u);
  app.seek(470000, false);
  EXPECT_TRUE(held("KeyM"));
  EXPECT_EQ(splits(), 3u);
  const auto dropped = [&] {
    return *app.edit([](const auto& e) {
      return int(e.head.drop) + int(std::count_if(e.splits.begin(), e.splits.end(), [](const auto& s) { return s.track.drop; }));
    });
  };
  EXPECT_TRUE(k.press("KeyX"));
  EXPECT_TRUE(held("KeyX"));
  EXPECT_EQ(dropped(), 1);
  // ⌘E queues one export; its repeat queues nothing more.
  EXPECT_TRUE(held("KeyE", {.ctrl = true}));
  EXPECT_FALSE(app.exports.peek().contains(k.dir / "a.wav"));

  // The playhead and the zoom go on while held.
  app.seek(100000, false);
  EXPECT_TRUE(held("ArrowRight"));
  EXPECT_TRUE(held("ArrowRight"));
  EXPECT_EQ(app.playhead.peek(), 110000u);
  const double width = app.view.peek().width;
  EXPECT_TRUE(held("Equal"));
  EXPECT_DOUBLE_EQ(app.view.peek().width, width / 2);

  // What repeats is the table's decision, one per binding.
  for (const auto& b : velmorin::views::keys::bindings()) {
    using velmorin::shortcuts::Command;
    using velmorin::shortcuts::Repeat;
    const bool steps = b.command == Command::Back || b.command == Command::Forward ||
                       b.command == Command::PreviousFile || b.command == Command::NextFile ||
                       b.command == Command::SplitEarlier || b.command == Command::SplitLater ||
                       b.command == Command::ZoomIn || b.command == Command::ZoomOut;
    EXPECT_EQ(b.repeat == Repeat::Held, steps) << b.code;
  }
}

TEST(KeyMap, RenameAndTitleKeysNeedSomethingToEdit) {
  // Without a recording there is no file-name header to end rename mode: the
  // key must not shut out every other key, ⌘O first of all.
  editor_test::Editor e;
  PaneValue pane{Pane::Tracks};
  webui::dom::Callback<> none;
  EXPECT_TRUE(on_key(*e.app, pane, key("KeyR"), none));
  EXPECT_FALSE(e.app->renaming.peek());
  EXPECT_TRUE(on_key(*e.app, pane, key("KeyT"), none));
  EXPECT_FALSE(e.app->editing_title.peek());
  EXPECT_TRUE(on_key(*e.app, pane, key("KeyO", {.ctrl = true}), none));
  EXPECT_TRUE(e.app->picking.peek());
  e.app->picking.set(false);

  // A selected recording whose analysis is not ready: rename yes, title no
  // (the track list, home of the title editor, is not shown yet).
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  EXPECT_TRUE(on_key(*e.app, pane, key("KeyT"), none));
  EXPECT_FALSE(e.app->editing_title.peek());
  EXPECT_TRUE(on_key(*e.app, pane, key("KeyR"), none));
  EXPECT_TRUE(e.app->renaming.peek());
  e.app->renaming.set(false);

  e.scanned(dir / "a.wav", editor_test::level_scan(kRate, 600, {{100, 103}}));
  e.app->tick();
  EXPECT_TRUE(on_key(*e.app, pane, key("KeyT"), none));
  EXPECT_EQ(e.app->editing_title.peek(), 0u);
}

TEST(KeyMap, TheRootPreventsTheDefaultOnlyWhileTheMapListens) {
  views_test::Window w;
  EXPECT_TRUE(w.root().prevents("keydown"));
  w.tab("Library").click();
  EXPECT_FALSE(w.root().prevents("keydown"));
  w.tab("Tracks").click();
  w.app().url_prompt.set("");
  views_test::turn();
  EXPECT_FALSE(w.root().prevents("keydown"));
  w.app().url_prompt.set(std::nullopt);
  views_test::turn();
  EXPECT_TRUE(w.root().prevents("keydown"));
  // Keys reach the map through the root element.
  w.root().key_down("o", "KeyO", {.ctrl = true});
  EXPECT_TRUE(w.app().picking.peek());
}

TEST(KeyMap, FlagLinkExportAndComparisonKeys) {
  Keys k;
  auto& app = *k.e.app;
  EXPECT_TRUE(k.press("KeyF"));
  EXPECT_EQ(app.cutlist.peek().recordings.at("a.wav").status, velmorin_core::Status::Flagged);
  EXPECT_TRUE(k.press("KeyU", {.ctrl = true}));
  EXPECT_EQ(app.url_prompt.peek(), "");
  app.url_prompt.set(std::nullopt);
  EXPECT_TRUE(k.press("KeyU", {.meta = true, .shift = true}));
  EXPECT_EQ(app.url_prompt.peek(), "");
  app.url_prompt.set(std::nullopt);

  // A/B of the source itself is refused, with the editor's reason.
  EXPECT_TRUE(k.press("KeyA"));
  EXPECT_EQ(app.banner.peek(),
            "Pick an export format first: Original is the source itself, so there is nothing to compare.");
  EXPECT_FALSE(k.press("KeyA", {.ctrl = true}));

  // Escape stops a comparison and keeps the split; a second one clears it.
  app.select_split(1, false);
  app.ab.set(velmorin::ab::Comparing{false, velmorin_core::export_::Profile{}, 0, 12000});
  EXPECT_TRUE(k.press("Escape"));
  EXPECT_TRUE(std::holds_alternative<velmorin::ab::Off>(app.ab.peek()));
  EXPECT_EQ(app.selection.peek(), 1u);
  EXPECT_TRUE(k.press("Escape"));
  EXPECT_FALSE(app.selection.peek());

  // ⌘E queues the selected recording; ⇧⌘E the ones marked done.
  EXPECT_TRUE(k.press("KeyE", {.ctrl = true}));
  EXPECT_TRUE(app.exports.peek().contains(k.dir / "a.wav"));
  app.banner.set(std::nullopt);
  EXPECT_TRUE(k.press("KeyE", {.ctrl = true, .shift = true}));
  EXPECT_EQ(app.banner.peek(), "No recording is marked done yet (⌘Enter marks one).");
}

// The modifiers a binding asks for, held.
Modifiers held_for(const velmorin::views::keys::Binding& b) {
  using velmorin::views::keys::Held;
  return {.ctrl = b.cmd == Held::Yes, .shift = b.shift == Held::Yes};
}

TEST(KeyMap, EveryBindingIsReachedByItsOwnKeysAndNoRowHidesAnother) {
  for (const auto& b : velmorin::views::keys::bindings()) {
    SCOPED_TRACE(std::string(b.code) + " " + velmorin::views::keys::label(b));
    EXPECT_EQ(velmorin::views::keys::find(b.code, held_for(b)), &b);
    EXPECT_FALSE(velmorin::shortcuts::name(b.code).empty());
  }
}

TEST(KeyMap, LabelsPutShiftBeforeTheCommandKeyAndNameEachKeyOnce) {
  using velmorin::views::keys::label;
  struct Case {
    const char* code;
    Modifiers m;
    const char* label;
  };
  for (const Case& c : {Case{"KeyE", {.ctrl = true, .shift = true}, "⇧⌘E"}, Case{"KeyO", {.ctrl = true, .shift = true}, "⇧⌘O"},
                        Case{"KeyZ", {.meta = true, .shift = true}, "⇧⌘Z"}, Case{"Tab", {.shift = true}, "⇧Tab"},
                        Case{"KeyZ", {.ctrl = true}, "⌘Z"}, Case{"NumpadEnter", {.meta = true}, "⌘Enter"},
                        Case{"KeyU", {.ctrl = true, .shift = true}, "⌘U"}, Case{"KeyS", {.shift = true}, "S"},
                        Case{"Tab", {.ctrl = true}, "Tab"}, Case{"Backspace", {}, "⌫"}, Case{"NumpadSubtract", {}, "−"},
                        Case{"Escape", {}, "Esc"}, Case{"KeyQ", {}, ""}, Case{"KeyE", {}, ""}}) {
    EXPECT_EQ(label(c.code, c.m), c.label) << c.code;
  }
}

TEST(KeyMap, EveryKeyTheShortcutTableShowsIsABindingOfTheMap) {
  webui::headless::Document doc(webui::dom::component(velmorin::views::sidebar::Keys));
  const auto kbds = doc.by_tag("kbd");
  ASSERT_FALSE(kbds.empty());
  const auto bindings = velmorin::views::keys::bindings();
  for (const auto& kbd : kbds) {
    const std::string text = kbd.text();
    // Dragging a marker is the waveform's, not the keyboard's.
    if (text == "drag marker") continue;
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(' ', start), text.size());
      const std::string_view shown(text.data() + start, end - start);
      SCOPED_TRACE(std::string(shown));
      auto it = std::find_if(bindings.begin(), bindings.end(),
                             [&](const auto& b) { return velmorin::views::keys::label(b) == shown; });
      ASSERT_NE(it, bindings.end());
      EXPECT_EQ(velmorin::views::keys::find(it->code, held_for(*it)), &*it);
      start = end + 1;
    }
  }
}

}  // namespace
