// Where the root view places the kit's settings window and banner strip.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/views/app.hpp"
#include "app/views/tests/support/views_fixtures.hpp"

namespace {

using views_test::turn;
using views_test::Window;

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

}  // namespace
