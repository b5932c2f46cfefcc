// The assistant dialog in the whole window, headless: the header's button
// opens it with this application's texts, and every way of closing it gives
// the keys back to the root and lets the next opening start afresh.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/headless.hpp"

namespace {

namespace fs = std::filesystem;
using namespace views_test;

struct Assisting {
  Window w;
  webui::headless::Document& doc = *w.doc;

  Node button(const std::string& text) {
    for (auto& b : doc.by_tag("button")) {
      if (b.text() == text) return b;
    }
    return {};
  }
  void open() {
    button("MCP").click();
    turn();
  }
  Node window() { return doc.find("kit-connect-window"); }
  std::vector<std::string> copy_buttons() {
    std::vector<std::string> out;
    for (auto snippet : doc.by_class("kit-connect-snippet")) out.push_back(snippet.children().at(1).text());
    return out;
  }
  // The line under the configuration file's path, when a failed "Open
  // config file" left one.
  std::optional<std::string> error_line() {
    auto step = doc.by_class("kit-connect-step").at(0).children();
    if (step.size() < 5) return std::nullopt;
    return step[4].text();
  }
  // The scripts of this opening whose text holds `part`, oldest first.
  std::vector<webui::render::Evaluation> scripts(const std::string& part, std::size_t since) {
    std::vector<webui::render::Evaluation> out;
    auto& all = doc.evaluated();
    for (std::size_t i = since; i < all.size(); ++i) {
      if (all[i].script.find(part) != std::string::npos) out.push_back(all[i].evaluation);
    }
    return out;
  }
};

TEST(McpDialog, TheHeadersButtonOpensTheConnectWindowWithThisApplicationsTexts) {
  Assisting a;
  EXPECT_FALSE(a.window());
  EXPECT_FALSE(a.w.app().mcp_dialog.peek());
  a.open();
  EXPECT_TRUE(a.w.app().mcp_dialog.peek());
  ASSERT_TRUE(a.window());
  EXPECT_EQ(a.doc.find("kit-dlg-body").children().at(0).text(),
            "Ask Claude to split your recordings: find the tracks, confirm or move splits, name the tracks from a "
            "tracklist, leave out the talk between songs, export, or download a recording from a link. It edits the "
            "same cutlists as this window, and what it changes shows up here within a second.");
  auto steps = a.doc.by_class("kit-connect-step");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[3].children().at(1).text(),
            "Ask: \u201cWhat\u2019s in my recordings folder?\u201d, or \u201cSplit live.mp3, name the tracks from "
            "this setlist and export them as MP3.\u201d");
  // No note of this application's own: the closing note starts with the kit's sentence.
  EXPECT_TRUE(a.doc.find("kit-connect-note").text().starts_with("Claude in the browser ("));
  // It is one dialog, inside the root element, and the keyboard map is off meanwhile.
  EXPECT_EQ(a.doc.by_class("kit-connect-window").size(), 1u);
  EXPECT_TRUE(a.doc.find("kit-dlg-backdrop").parent() == a.w.root());
  EXPECT_FALSE(a.w.root().prevents("keydown"));
  // The header's button again changes nothing.
  a.open();
  EXPECT_EQ(a.doc.by_class("kit-connect-window").size(), 1u);
}

TEST(McpDialog, EveryWayOfClosingGivesTheKeysBackAndTheNextOpeningStartsAfresh) {
  Assisting a;
  // "Open config file" fails: a file stands where its folder would be made.
  fs::create_directories(a.w.editor.scratch / "config");
  a.w.editor.scratch.write("config/Claude", "in the way");

  struct Closer {
    const char* how;
    std::function<void(Assisting&, std::size_t since)> close;
  };
  const Closer closers[] = {
      {"cross", [](Assisting& a, std::size_t) { a.doc.find("kit-dlg-close").click(); }},
      {"backdrop", [](Assisting& a, std::size_t) { a.doc.find("kit-dlg-backdrop").click(); }},
      {"Escape",
       [](Assisting& a, std::size_t since) {
         // The page's Escape listener of this opening reports a press.
         auto listeners = a.scripts("addEventListener('keydown', window._kitEscape", since);
         ASSERT_EQ(listeners.size(), 1u);
         listeners[0].deliver(true);
         turn();
       }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& closer : closers) {
      SCOPED_TRACE(std::string(closer.how) + " round " + std::to_string(round));
      const std::size_t since = a.doc.evaluated().size();
      a.open();
      ASSERT_TRUE(a.window());
      EXPECT_EQ(a.copy_buttons(), (std::vector<std::string>{"Copy", "Copy", "Copy"}));
      EXPECT_EQ(a.error_line(), std::nullopt);

      // Every snippet copied, and a failure under the file line.
      for (auto snippet : a.doc.by_class("kit-connect-snippet")) snippet.children().at(1).click();
      turn();
      auto copies = a.scripts("navigator.clipboard", since);
      ASSERT_EQ(copies.size(), 3u);
      for (auto& copy : copies) copy.deliver(true);
      turn();
      EXPECT_EQ(a.copy_buttons(), (std::vector<std::string>{"Copied \u2713", "Copied \u2713", "Copied \u2713"}));
      a.button("Open config file").click();
      // Made off the UI thread: the line shows once that is done.
      ASSERT_TRUE(turn_until([&] { return a.error_line().has_value(); }));
      EXPECT_TRUE(a.error_line()->starts_with("Couldn't make ")) << *a.error_line();

      // A control of the window has the focus when it closes.
      a.w.focus(a.doc.find("kit-dlg-close"));
      ASSERT_TRUE(turn_until([&] { return a.doc.focused() == a.doc.find("kit-dlg-close").id(); }));
      closer.close(a, since);
      turn();
      EXPECT_FALSE(a.window());
      EXPECT_FALSE(a.w.app().mcp_dialog.peek());
      EXPECT_TRUE(turn_until([&] { return a.doc.focused() == a.w.root().id(); }));
      EXPECT_TRUE(a.w.root().prevents("keydown"));
    }
  }
}

}  // namespace
