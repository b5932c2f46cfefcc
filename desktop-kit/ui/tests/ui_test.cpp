/*
 * Renders the header, the toolbar and a small themed component into headless documents, then
 * checks their nodes, their clicks and the scripts they evaluate. The theme tests play the
 * browser's part: they find the script that watches the colour scheme, deliver messages to it as
 * the page would, and run a turn so that the component can react. The themed component publishes
 * its theme through a global pointer, which lets a test toggle it from outside. Kit identity is
 * shared by the whole process, so the test that needs it absent runs its check in a child process.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/feedback.hpp"
#include "desktop-kit/tests/support/identity.hpp"
#include "desktop-kit/ui/header.hpp"
#include "desktop-kit/ui/theme.hpp"
#include "runtime/async.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"

namespace {

using desktop_kit::ui::header::Header;
using desktop_kit::ui::header::HeaderProps;
using desktop_kit::ui::header::Toolbar;
using desktop_kit::ui::header::ToolbarProps;
using webui::dom::Callback;
using webui::dom::el;
using webui::dom::Element;
using webui::headless::Document;

void turn() {
  // Blocking on a short sleep keeps the UI context running, so delivered messages and pending
  // renders are handled before the test looks again.
  runtime::async::block_on([]() -> runtime::async::Task<void> {
    co_await runtime::async::sleep(std::chrono::milliseconds(2));
  }());
}

TEST(Header, BeforeTheKitKnowsTheApplicationBothTooltipsCarryAnEmptyName) {
  // This style executes the test program again for the child. A plain fork would inherit an
  // identity that an earlier test had installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, since the identity cannot be taken back once set.
  auto check = [] {
    Callback<> none([] {});
    Document doc(webui::dom::component(Header, HeaderProps{{}, {}, none, none}));
    auto buttons = doc.find("kit-right").children();
    if (buttons.size() != 3) return false;
    // Printed so that a failing run shows the titles it found; the exit code alone wouldn't tell.
    std::fprintf(stderr, "%s\n%s\n", buttons[1].attr("title").value_or("(none)").c_str(),
                 buttons[2].attr("title").value_or("(none)").c_str());
    // The two spaces after "Use" are those on either side of the empty name.
    return desktop_kit::app::app() == nullptr &&
           buttons[1].attr("title") == "Use  from Claude Desktop or Claude Code" &&
           buttons[2].attr("title") == "Ideas, bugs, questions: send them to the person who makes ";
  };
  // Expectations that fail in the child don't reach the parent, so the verdict travels as the exit
  // code: 0 for a pass, 1 for a failure.
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The identity every kit test installs, whichever of them comes first in the
// process.
TEST(Header, ButtonsInOrderWithTheNameOnceTheKitKnowsIt) {
  int settings = 0, mcp = 0;
  Callback<> on_settings([&] { ++settings; });
  Callback<> on_mcp([&] { ++mcp; });

  desktop_kit::testing::install_identity();
  Document doc(webui::dom::component(Header, HeaderProps{{}, {}, on_settings, on_mcp}));
  // Fatal, because the next line indexes the result.
  ASSERT_EQ(doc.by_tag("style").size(), 1u);
  EXPECT_EQ(doc.by_tag("style")[0].text(), desktop_kit::ui::header::stylesheet());
  auto header = doc.by_tag("header");
  ASSERT_EQ(header.size(), 1u);
  EXPECT_TRUE(header[0].has_class("kit-header"));
  auto buttons = doc.find("kit-right").children();
  ASSERT_EQ(buttons.size(), 3u);

  auto gear = buttons[0];
  EXPECT_EQ(gear.attr("class"), "kit-btn kit-icon");
  EXPECT_EQ(gear.attr("title"), "Settings");
  EXPECT_EQ(gear.attr("aria-label"), "Settings");
  auto icon = gear.children().at(0);
  EXPECT_TRUE(icon.svg());
  EXPECT_EQ(icon.attr("viewBox"), "0 0 24 24");
  EXPECT_EQ(icon.attr("aria-hidden"), "true");
  gear.click();
  EXPECT_EQ(settings, 1);

  EXPECT_EQ(buttons[1].text(), "MCP");
  EXPECT_EQ(buttons[1].attr("title"), "Use Velmorin from Claude Desktop or Claude Code");
  buttons[1].click();
  EXPECT_EQ(mcp, 1);

  EXPECT_EQ(buttons[2].tag(), "a");
  EXPECT_EQ(buttons[2].text(), "Feedback");
  EXPECT_EQ(buttons[2].attr("href"), desktop_kit::feedback::contact_url());
  EXPECT_NE(buttons[2].attr("href")->find("&app=Velmorin&v=0.1.67"), std::string::npos);
  EXPECT_EQ(buttons[2].attr("target"), "_blank");
  EXPECT_EQ(buttons[2].attr("title"), "Ideas, bugs, questions: send them to the person who makes Velmorin");
}

TEST(Header, TheSlotsReplaceTheGearAndFollowTheFeedbackLink) {
  int settings = 0;
  Callback<> on_settings([&] { ++settings; });
  Element own = el("span").cls("own-settings");
  Element extra = el("button").cls("extra");
  Document doc(webui::dom::component(Header, HeaderProps{own, extra, on_settings, std::nullopt}));
  auto items = doc.find("kit-right").children();
  // Still three: the own element takes the gear's place, the MCP button is gone and the extra one
  // is added.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].has_class("own-settings"));
  EXPECT_EQ(items[1].text(), "Feedback");  // no MCP button without on_mcp
  EXPECT_TRUE(items[2].has_class("extra"));
  EXPECT_TRUE(doc.by_attr("title", "Settings").empty());
  // The replacement doesn't inherit the gear's callback, so an element put in this slot must bring
  // its own click handler.
  items[0].click();
  EXPECT_EQ(settings, 0);
}

// `a` and `b` do the same but are separate callbacks. Swapping them as the settings callback makes
// the properties unequal, while swapping them as the last one doesn't; there only presence counts.
TEST(Header, EqualPropertiesCompareOnlyWhetherTheAssistantButtonIsThere) {
  Callback<> a([] {}), b([] {});
  HeaderProps one{{}, {}, a, a};
  EXPECT_EQ(one, (HeaderProps{{}, {}, a, b}));
  EXPECT_NE(one, (HeaderProps{{}, {}, a, std::nullopt}));
  EXPECT_NE(one, (HeaderProps{{}, {}, b, a}));
  EXPECT_NE(one, (HeaderProps{el("i"), {}, a, a}));
}

TEST(Toolbar, HoldsItsChildrenAfterTheStylesheet) {
  Document doc(webui::dom::component(Toolbar, ToolbarProps{el("span").cls("kit-spacer")}));
  auto top = doc.root().children();
  ASSERT_EQ(doc.by_tag("style").size(), 1u);
  auto bar = doc.find("kit-toolbar");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar.children().at(0).has_class("kit-spacer"));
  // The header height a full-height layout subtracts grows with a toolbar.
  auto css = std::string(desktop_kit::ui::header::stylesheet());
  EXPECT_NE(css.find("--kit-header-h: 44px"), std::string::npos);
  EXPECT_NE(css.find("calc(44px + var(--kit-toolbar-h))"), std::string::npos);
}

// ---- Theme

desktop_kit::ui::theme::Theme* seen = nullptr;

// The theme is static so that `seen` stays valid after the render returns. Each render overwrites
// it with what the hook gives, so after a new document is made the pointer leads to that
// document's theme.
Element Themed() {
  static desktop_kit::ui::theme::Theme theme;
  theme = desktop_kit::ui::theme::use_theme();
  seen = &theme;
  return el("p").cls("themed").text(theme.light.get() ? "light" : "dark");
}

// Returns a copy, yet delivering to its evaluation still reaches the mounted component. A missing
// watcher fails the test and gives back an empty value.
webui::headless::Evaluated watcher_of(Document& doc) {
  for (const auto& e : doc.evaluated()) {
    if (e.script.find("(prefers-color-scheme: light)") != std::string::npos) return e;
  }
  ADD_FAILURE() << "no watcher of the colour scheme";
  return {};
}

// Kept in the order of evaluation, so the last entry is the class that the body has now.
std::vector<std::string> body_scripts(Document& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc.evaluated()) {
    if (e.script.starts_with("document.body.classList.toggle")) out.push_back(e.script);
  }
  return out;
}

TEST(Theme, FollowsTheSystemUntilTheUserChoosesAndThenKeepsTheChoice) {
  Document doc(webui::dom::component(Themed));
  turn();
  // One watcher of the scheme; until it reports, the body keeps the class
  // the page's first-paint script gave it.
  auto watcher = watcher_of(doc);
  EXPECT_EQ(body_scripts(doc), std::vector<std::string>{});

  watcher.evaluation.deliver(true);
  turn();
  EXPECT_EQ(doc.find("themed").text(), "light");
  // Comparing the whole list also shows that one report causes a single write.
  EXPECT_EQ(body_scripts(doc), std::vector<std::string>{"document.body.classList.toggle('light', true);"});
  watcher.evaluation.deliver(false);
  turn();
  EXPECT_EQ(doc.find("themed").text(), "dark");
  EXPECT_EQ(body_scripts(doc).back(), "document.body.classList.toggle('light', false);");

  // Picked Light while the system is dark; the system's turns are dropped.
  seen->toggle();
  turn();
  EXPECT_EQ(doc.find("themed").text(), "light");
  // The last of the two reports is dark, so a theme that still followed the system would end dark
  // and fail the check below.
  watcher.evaluation.deliver(true);
  watcher.evaluation.deliver(false);
  turn();
  EXPECT_EQ(doc.find("themed").text(), "light");
  EXPECT_EQ(body_scripts(doc).back(), "document.body.classList.toggle('light', true);");
  // Twice back where it was, and still not following.
  seen->toggle();
  turn();
  EXPECT_EQ(doc.find("themed").text(), "dark");
  // The second toggle left the theme dark, as the system last reported. Only a report of light can
  // tell a kept choice from a resumed following.
  watcher.evaluation.deliver(true);
  turn();
  EXPECT_EQ(doc.find("themed").text(), "dark");
}

TEST(Theme, ADarkSystemHeardFirstWritesTheDarkClassAndAChoiceBeforeAnyReportWritesAtOnce) {
  {
    Document doc(webui::dom::component(Themed));
    turn();
    // The theme starts dark, so this report changes no value. The class must be written all the
    // same, because the first report counts and not just a difference.
    watcher_of(doc).evaluation.deliver(false);
    turn();
    EXPECT_EQ(body_scripts(doc), std::vector<std::string>{"document.body.classList.toggle('light', false);"});
  }
  Document doc(webui::dom::component(Themed));
  turn();
  // No report was delivered here, so the write can come only from the choice.
  seen->toggle();
  turn();
  EXPECT_EQ(body_scripts(doc), std::vector<std::string>{"document.body.classList.toggle('light', true);"});
}

TEST(Theme, AMessageThatIsNotABooleanEndsTheWatch) {
  Document doc(webui::dom::component(Themed));
  turn();
  auto watcher = watcher_of(doc);
  // A string in place of a boolean. The valid report after it must be ignored too, which leaves
  // the paragraph at its initial dark.
  watcher.evaluation.deliver("light");
  turn();
  watcher.evaluation.deliver(true);
  turn();
  EXPECT_EQ(doc.find("themed").text(), "dark");
}

}  // namespace
