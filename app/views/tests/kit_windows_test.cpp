// Where the root view places the kit's settings window, file picker and banner strip.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/views/app.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace views_test;

TEST(RootKitWindows, TheGearOpensTheSettingsWindowAndItsCrossClosesIt) {
  Window w;
  auto& doc = *w.doc;
  EXPECT_FALSE(doc.find("kit-set-window"));
  doc.by_attr("title", "Settings").at(0).click();
  turn();
  ASSERT_TRUE(doc.find("kit-set-window"));
  // The window sits before the root element, which keeps the focus for the keys.
  EXPECT_TRUE(doc.find("kit-set-backdrop").parent() == w.root().parent());
  w.focus(doc.find("kit-set-close"));
  doc.find("kit-set-close").click();
  turn();
  EXPECT_FALSE(doc.find("kit-set-window"));
  // The keys act again at once.
  EXPECT_TRUE(views_test::turn_until([&] { return doc.focused() == w.root().id(); }));
}

TEST(RootKitWindows, TheBannerStripFollowsTheRootElement) {
  Window w;
  auto& doc = *w.doc;
  auto strip = doc.find("kit-banners");
  ASSERT_TRUE(strip);
  auto siblings = strip.parent().children();
  auto root = std::find(siblings.begin(), siblings.end(), w.root());
  auto at = std::find(siblings.begin(), siblings.end(), strip);
  ASSERT_NE(root, siblings.end());
  EXPECT_GT(at, root);
}

TEST(RootKitWindows, OpenShowsThePickerForRecordingsAndAFileTheEditorDoesNotListOpensNothing) {
  desktop_kit::testing::LibraryFolder library;
  runtime::testing::ScratchDir files;
  Window w;
  auto& doc = *w.doc;
  auto open_picker = [&] {
    doc.by_text("Open…").at(0).click();
    turn();
    ASSERT_TRUE(doc.find("kit-pick-window"));
    EXPECT_EQ(doc.find("kit-pick-head").children().at(0).text(), "Open a recording to split");
    // The search field has the keys, and the keyboard map leaves them to it.
    EXPECT_TRUE(views_test::turn_until([&] { return doc.focused() == doc.find("kit-lib-search").id(); }));
    EXPECT_FALSE(w.root().prevents("keydown"));
  };
  auto closed = [&] {
    EXPECT_FALSE(doc.find("kit-pick-window"));
    EXPECT_FALSE(w.app().picking.peek());
    EXPECT_TRUE(views_test::turn_until([&] { return doc.focused() == w.root().id(); }));
  };
  EXPECT_EQ(doc.by_text("Open…").size(), 1u);
  open_picker();
  // Other applications' audio is offered too.
  EXPECT_EQ(doc.by_attr("type", "file").at(0).attr("accept"), ".mp3,.wav,.m4a,.aac,.flac,.ogg,.mp4,.mov");
  doc.find("kit-pick-close").click();
  turn();
  closed();
  EXPECT_TRUE(w.root().prevents("keydown"));

  auto choose = [&](const std::vector<fs::path>& chosen) {
    open_picker();
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& p : chosen) paths.push_back(p.string());
    doc.by_attr("type", "file").at(0).fire("change", {{"files", paths}});
    turn();
    closed();
  };
  for (const char* name : {"set.flac", "set.m4a", "set.ogg", "set.aac"}) {
    const auto file = files.write(name, "x");
    choose({file});
    EXPECT_EQ(w.app().banner.peek(),
              file.string() + " can't be split here: Velmorin splits mp3, wav, mp4, m4v and mov recordings.")
        << name;
    EXPECT_EQ(w.app().folder.peek(), std::nullopt) << name;
  }
  // Of several files only the first opens, in its own folder.
  runtime::testing::ScratchDir other;
  const auto take = files.write("live take.MP3", "x");
  choose({take, other.write("second.wav", "x")});
  EXPECT_EQ(w.app().folder.peek(), take.parent_path());
  EXPECT_EQ(w.app().selected_path(), take);
}

}  // namespace
