#include <filesystem>

#include <gtest/gtest.h>

#include "app/views/dialogs.hpp"
#include "app/views/tests/support/views_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace views_test;

// A window on a folder of two recordings with a Trash of the test's own; the
// second row's trash button opens the dialog.
struct Deleting {
  Window w;
  runtime::testing::EnvScope data{"XDG_DATA_HOME", (w.editor.scratch / "data").string()};
  fs::path dir = w.editor.folder("set", {"a.wav", "b.wav"});
  Deleting() {
    w.app().open(dir);
    turn();
  }
  void open_for_second() {
    w.doc->by_class("item-trash")[1].click();
    turn();
  }
  webui::headless::Node box() { return w.doc->find("modal"); }
  webui::headless::Node button(const std::string& text) {
    for (auto& b : w.doc->by_tag("button")) {
      if (b.text() == text) return b;
    }
    return {};
  }
};

TEST(DeleteDialog, TheTrashButtonOpensItForItsRowAndLeavesTheSelection) {
  Deleting d;
  auto& doc = *d.w.doc;
  auto trash = doc.by_class("item-trash");
  ASSERT_EQ(trash.size(), 2u);
  EXPECT_EQ(trash[1].attr("title"), "Move to the Trash…");
  // The bin is drawn, not a character: a fresh desktop may have no font with it.
  EXPECT_EQ(trash[1].text(), "");
  ASSERT_EQ(trash[1].children().size(), 1u);
  EXPECT_EQ(trash[1].children()[0].tag(), "svg");
  EXPECT_TRUE(trash[1].children()[0].svg());
  EXPECT_FALSE(trash[1].children()[0].children().empty());
  d.open_for_second();
  EXPECT_EQ(d.w.app().delete_target.peek(), d.dir / "b.wav");
  EXPECT_EQ(d.w.app().selected_path(), d.dir / "a.wav");
  ASSERT_TRUE(d.box());
  EXPECT_EQ(doc.by_tag("h2").back().text(), "Move to the Trash?");
  EXPECT_EQ(doc.find("delete-name").text(), "b.wav");
  // No splits: nothing in Velmorin to remove.
  EXPECT_EQ(doc.find("modal-body").children()[1].text(),
            "The file goes to the system Trash, so you can still restore it from there. Tracks you already exported "
            "are not touched.");
  EXPECT_EQ(d.button("CancelEsc").children()[1].tag(), "kbd");
  EXPECT_EQ(doc.find("danger").text(), "Move to TrashEnter");
  // The box takes the focus, and the root's keyboard map is off meanwhile.
  EXPECT_TRUE(turn_until([&] { return doc.focused() == d.box().id(); }));
  EXPECT_FALSE(d.w.root().prevents("keydown"));

  // With splits, the text says they go too.
  d.w.app().cutlist.update([&](auto& c) {
    velmorin_core::edit::Split s;
    s.at = 1000;
    c.recordings["b.wav"].splits.push_back(s);
  });
  turn();
  EXPECT_NE(doc.find("modal-body").children()[1].text().find(" Its splits and titles in Velmorin are removed."),
            std::string::npos);
}

TEST(DeleteDialog, EnterOnCancelOrCloseIsThatButtonAndDeletesNothing) {
  Deleting d;
  d.open_for_second();
  // In the page, Enter on a focused button clicks it; the box never sees it.
  d.button("CancelEsc").key_down("Enter", "Enter");
  d.w.doc->find("modal-close").key_down("Enter", "Enter");
  EXPECT_TRUE(fs::exists(d.dir / "b.wav"));
  EXPECT_TRUE(d.w.app().delete_target.peek());
  d.button("CancelEsc").click();
  EXPECT_FALSE(d.w.app().delete_target.peek());
  EXPECT_TRUE(fs::exists(d.dir / "b.wav"));
  EXPECT_TRUE(turn_until([&] { return d.w.doc->focused() == d.w.root().id(); }));

  // Escape from a button of the box, ×, and the dimmed area close it too.
  d.open_for_second();
  d.button("CancelEsc").key_down("Escape", "Escape");
  EXPECT_FALSE(d.w.app().delete_target.peek());
  d.open_for_second();
  d.w.doc->find("modal-close").click();
  EXPECT_FALSE(d.w.app().delete_target.peek());
  d.open_for_second();
  d.w.doc->find("modal-backdrop").fire("mousedown");
  d.w.doc->find("modal-backdrop").click();
  EXPECT_FALSE(d.w.app().delete_target.peek());
  EXPECT_TRUE(fs::exists(d.dir / "b.wav"));
}

TEST(DeleteDialog, EnterOnTheBoxOrTheButtonMovesTheFileToTheTrash) {
  Deleting d;
  d.open_for_second();
  d.box().key_down("Enter", "Enter", {.shift = true});
  EXPECT_FALSE(d.w.app().delete_target.peek());
  EXPECT_FALSE(fs::exists(d.dir / "b.wav"));
  EXPECT_FALSE(d.w.doc->find("modal"));
  EXPECT_TRUE(turn_until([&] { return d.w.doc->focused() == d.w.root().id(); }));
  ASSERT_EQ(d.w.doc->by_class("item").size(), 1u);

  d.w.doc->by_class("item-trash")[0].click();
  turn();
  d.w.doc->find("danger").click();
  EXPECT_FALSE(fs::exists(d.dir / "a.wav"));
  EXPECT_TRUE(d.w.doc->find("hint"));
}

TEST(DeleteDialog, ARefusalShowsAfterTheDialogHasGone) {
  Deleting d;
  d.open_for_second();
  d.w.app().exports.update([&](auto& m) { m[d.dir / "b.wav"] = {velmorin::exporting::Queued{}, 0}; });
  d.box().key_down("Enter", "Enter");
  turn();
  EXPECT_FALSE(d.w.doc->find("modal"));
  ASSERT_TRUE(d.w.doc->find("error"));
  EXPECT_EQ(d.w.doc->find("error").text(), "Wait for the export to finish before deleting.");
  EXPECT_TRUE(fs::exists(d.dir / "b.wav"));
}

}  // namespace
