// The kit's windows in the headless document: the Escape hook's listeners,
// the settings window and the assistant connect window.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/mcp.hpp"
#include "desktop-kit/tests/support/identity.hpp"
#include "desktop-kit/ui/connect.hpp"
#include "desktop-kit/ui/escape.hpp"
#include "desktop-kit/ui/settings.hpp"
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"
#include "desktop-kit/ui/theme.hpp"
#include "runtime/async.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_kit::ui::connect::ConnectWindow;
using desktop_kit::ui::connect::ConnectWindowProps;
using desktop_kit::ui::settings::SettingsWindow;
using desktop_kit::ui::settings::SettingsWindowProps;
using namespace desktop_kit::ui::testing;

// The scripts that install and remove an Escape listener, by listener name.
struct Listeners {
  // Both lists keep the order in which the page was given the scripts.
  std::vector<std::string> installed;
  std::vector<std::string> removed;
};

// Reads the names out of the script text. The 7 skips "window.", and the name runs to the first
// bracket, space or semicolon: in "window._kitEscape3 = " the match is at 0 and the space at 18,
// so 18 - 0 - 7 = 11 characters give "_kitEscape3".
Listeners listeners(Document& doc) {
  Listeners out;
  for (const auto& e : doc.evaluated()) {
    const auto at = e.script.find("window._kitEscape");
    if (at == std::string::npos) continue;
    const auto end = e.script.find_first_of(") ;", at + 7);
    const std::string name = e.script.substr(at + 7, end - at - 7);
    // Two independent checks, so a script that both adds and deletes would appear in both lists.
    if (e.script.find("addEventListener") != std::string::npos) out.installed.push_back(name);
    if (e.script.find("delete window.") != std::string::npos) out.removed.push_back(name);
  }
  return out;
}

// The closing bracket belongs to the search text, so looking for a name ending in 1 can't match
// one ending in 10. A listener that was removed later is still found, because evaluated scripts
// stay listed; the test of a late press relies on that.
webui::render::Evaluation installer(Document& doc, const std::string& name) {
  for (const auto& e : doc.evaluated()) {
    if (e.script.find("addEventListener('keydown', window." + name + ")") != std::string::npos) return e.evaluation;
  }
  ADD_FAILURE() << "no listener " << name;
  return {};
}

// ---- Escape hook

struct Hooked {
  // The two signals decide which listeners are mounted, and the two counters tell whose callback
  // ran.
  Signal<bool> open{true};
  Signal<bool> second{false};
  int escapes = 0;
  int second_escapes = 0;
};
// Components are plain functions, so they reach the test's state through this pointer. Each test
// sets it before making the document and declares the state first, so that the state outlives the
// document.
Hooked* hooked = nullptr;

// The callback captures `which` by value because it runs long after this reference parameter is
// gone.
Element Listener(const int& which) {
  desktop_kit::ui::escape::use_escape(Callback<>([which] {
    if (which == 0) ++hooked->escapes;
    else ++hooked->second_escapes;
  }));
  return el("p").text("listening");
}

// Both signals are read during the render, so setting one renders the host again and mounts or
// unmounts its listener.
Element HookHost() {
  auto out = el("div");
  if (hooked->open.get()) out.child(webui::dom::component(Listener, 0));
  if (hooked->second.get()) out.child(webui::dom::component(Listener, 1));
  return out;
}

TEST(EscapeHook, EachMountListensUnderAFreshNameAndTakesItsListenerAwayWhenItGoes) {
  Hooked state;
  hooked = &state;
  Document doc(webui::dom::component(HookHost));
  turn();
  auto seen = listeners(doc);
  ASSERT_EQ(seen.installed.size(), 1u);
  const std::string first = seen.installed[0];
  installer(doc, first).deliver(true);
  turn();
  EXPECT_EQ(state.escapes, 1);

  // Two at once: one press reaches both, each through its own listener.
  state.second.set(true);
  turn();
  seen = listeners(doc);
  ASSERT_EQ(seen.installed.size(), 2u);
  EXPECT_NE(seen.installed[1], first);
  // The headless document has no keyboard here: a press is a `true` delivered to each installed
  // script. The first counter goes from 1 to 2, the second from 0 to 1.
  installer(doc, first).deliver(true);
  installer(doc, seen.installed[1]).deliver(true);
  turn();
  EXPECT_EQ(state.escapes, 2);
  EXPECT_EQ(state.second_escapes, 1);
  state.second.set(false);
  turn();

  // Closed and opened three times: every listener that went in came out again,
  // and none of them shares a name.
  for (int round = 0; round < 3; ++round) {
    // Closing and opening each get a turn of their own, so the old listener is unmounted before
    // the next mount.
    state.open.set(false);
    turn();
    state.open.set(true);
    turn();
  }
  state.open.set(false);
  turn();
  seen = listeners(doc);
  // Five mounts: the first, the second listener and three reopenings. Five removals: the second
  // listener, three closings in the loop and the last one.
  EXPECT_EQ(seen.installed.size(), 5u);
  EXPECT_EQ(seen.removed.size(), 5u);
  std::vector<std::string> a = seen.installed, b = seen.removed;
  // Removal order differs from installation order, since the second listener leaves before the
  // first, so the lists are compared sorted. The check for duplicates below needs the sorting as
  // well, as `std::unique` sees only neighbours.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::unique(a.begin(), a.end()), a.end());
  // A press the page still reported after the close calls nobody.
  installer(doc, first).deliver(true);
  turn();
  EXPECT_EQ(state.escapes, 2);
}

TEST(EscapeHook, AMessageThatIsNotABooleanEndsTheListening) {
  Hooked state;
  hooked = &state;
  Document doc(webui::dom::component(HookHost));
  turn();
  auto evaluation = installer(doc, listeners(doc).installed.at(0));
  // The wrong type ends the listening for good: the proper press that follows must leave the
  // counter at zero.
  evaluation.deliver("Escape");
  turn();
  evaluation.deliver(true);
  turn();
  EXPECT_EQ(state.escapes, 0);
}

// ---- Settings window

struct Settings {
  // Holds what the owner of the window would hold. The theme is made directly, without the hook,
  // so no system report can change it during a test.
  Signal<bool> open{true};
  int closes = 0;
  desktop_kit::ui::theme::Theme theme;
  Element own = el("div").cls("own-section").text("own");
};
Settings* settings = nullptr;

// The close callback only counts and leaves `open` alone, so the window stays up until the test
// itself clears the signal.
Element SettingsHost() {
  if (!settings->open.get()) return el("p").text("closed");
  return webui::dom::component(
      SettingsWindow, SettingsWindowProps{settings->own, settings->theme, Callback<>([] { ++settings->closes; })});
}

TEST(SettingsWindow, ClosesOnTheBackdropTheCrossAndEscapeButNeverOnAClickInside) {
  desktop_kit::testing::install_identity();
  Settings state;
  settings = &state;
  Document doc(webui::dom::component(SettingsHost));
  turn();
  EXPECT_EQ(doc.find("kit-set-head").children().at(0).text(), "Settings");
  auto close = doc.find("kit-set-close");
  EXPECT_EQ(close.attr("title"), "Close (Esc)");
  EXPECT_EQ(close.text(), "×");
  // The application's section comes before the general one.
  auto window = doc.find("kit-set-window").children();
  // At least three children, so something must follow the application's section at index 1.
  ASSERT_GE(window.size(), 3u);
  EXPECT_TRUE(window[1].has_class("own-section"));

  // Done before any closer is tried, while the count must still be exactly zero.
  for (const char* inside : {"kit-set-window", "kit-set-label", "kit-set-muted", "own-section"}) {
    doc.find(inside).click();
    EXPECT_EQ(state.closes, 0) << inside;
  }
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Case> closers{
      {"backdrop", [&] { doc.find("kit-set-backdrop").click(); }},
      {"cross", [&] { doc.find("kit-set-close").click(); }},
      {"escape",
       [&] {
         // Clicks run their callbacks at once, but a delivered message is handled only when the UI
         // context turns.
         installer(doc, listeners(doc).installed.at(0)).deliver(true);
         turn();
       }},
  };
  int expected = 0;
  for (const auto& c : closers) {
    c.act();
    // The expected count rises by one per closer, so a closer that reports twice fails as surely
    // as one that does nothing.
    EXPECT_EQ(state.closes, ++expected) << c.what;
  }
  // The window never hides itself: the owner does.
  EXPECT_TRUE(doc.find("kit-set-window"));
  state.open.set(false);
  turn();
  EXPECT_FALSE(doc.find("kit-set-window"));
  // Unmounting the window must also take its Escape listener out of the page.
  EXPECT_EQ(listeners(doc).removed.size(), 1u);
}

TEST(SettingsWindow, TheLookButtonsChangeOnlyTheOtherLookAndTheVersionNamesTheApp) {
  desktop_kit::testing::install_identity();
  Settings state;
  settings = &state;
  Document doc(webui::dom::component(SettingsHost));
  auto buttons = doc.find("kit-set-seg").children();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].text(), "Dark");
  EXPECT_EQ(buttons[1].text(), "Light");
  // Reads the attributes afresh at each call. The button that is off still has a class attribute,
  // only an empty one, so dereferencing holds for both.
  auto classes = [&] { return std::make_pair(*buttons[0].attr("class"), *buttons[1].attr("class")); };
  EXPECT_EQ(classes(), std::make_pair(std::string("kit-on"), std::string()));

  // The look shown already: nothing, and the system is still followed.
  buttons[0].click();
  // A fresh theme is dark, so Dark was the look already shown. `chosen` must stay false, or a
  // click without visible effect would end the following of the system.
  EXPECT_FALSE(state.theme.chosen.peek());
  EXPECT_FALSE(state.theme.light.peek());
  buttons[1].click();
  EXPECT_TRUE(state.theme.chosen.peek());
  EXPECT_TRUE(state.theme.light.peek());
  EXPECT_EQ(classes(), std::make_pair(std::string(), std::string("kit-on")));
  // A second click on Light must not flip the theme back, as a bare toggle would.
  buttons[1].click();
  EXPECT_TRUE(state.theme.light.peek());
  buttons[0].click();
  EXPECT_FALSE(state.theme.light.peek());

  auto rows = doc.by_class("kit-set-row");
  // One row for the look and one for the version; without an identity only the first remains.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].children().at(0).text(), "Version");
  EXPECT_EQ(doc.find("kit-set-muted").text(), "Velmorin v0.1.67");
}

TEST(SettingsWindow, WithoutTheApplicationsIdentityThereIsNoVersionRow) {
  // Tests in this program install the identity and nothing takes it back, so this one can check
  // something only if it runs before them or alone.
  if (desktop_kit::app::app()) GTEST_SKIP() << "the identity is set once per process; run this test alone";
  Settings state;
  settings = &state;
  Document doc(webui::dom::component(SettingsHost));
  EXPECT_EQ(doc.by_class("kit-set-row").size(), 1u);
  EXPECT_TRUE(doc.by_class("kit-set-muted").empty());
}

// ---- Connect window

struct Connecting {
  // `note` is no signal: it is read when the host renders, so a test must set it before making the
  // document.
  Signal<bool> open{true};
  int closes = 0;
  std::optional<std::string> note;
};
Connecting* connecting = nullptr;

Element ConnectHost() {
  if (!connecting->open.get()) return el("p").text("closed");
  return webui::dom::component(ConnectWindow, ConnectWindowProps{.pitch = "Split things.",
                                                                 .try_it = "“Split live.mp3”",
                                                                 .note = connecting->note,
                                                                 .children = std::nullopt,
                                                                 .on_close = Callback<>([] { ++connecting->closes; })});
}

// The second child of a snippet is its copy button. A third one exists only while a failure is
// shown, which is why the tests count two children for a snippet without an error.
std::vector<std::string> copy_buttons(Document& doc) {
  std::vector<std::string> out;
  for (auto snippet : doc.by_class("kit-connect-snippet")) out.push_back(snippet.children().at(1).text());
  return out;
}

// Counts copy scripts in the order of the clicks, not of the snippets. `seen` advances only on a
// matching script: for `nth` 1, the first match compares 0 and moves on, and the second compares 1
// and is returned.
webui::render::Evaluation copy_of(Document& doc, std::size_t nth) {
  std::size_t seen = 0;
  for (const auto& e : doc.evaluated()) {
    if (e.script.find("navigator.clipboard") != std::string::npos && seen++ == nth) return e.evaluation;
  }
  ADD_FAILURE() << "no copy script " << nth;
  return {};
}

TEST(ConnectWindow, TheStepsNameThisProgramAndEachSnippetIsCopiedOnlyWhenThePageSaysSo) {
  desktop_kit::testing::install_identity();
  Connecting state;
  connecting = &state;
  Document doc(webui::dom::component(ConnectHost));
  turn();
  // The expected snippets come from the kit's own function, since the command depends on the
  // program that is running.
  const auto connect = desktop_kit::mcp::Connect::new_("velmorin");
  EXPECT_EQ(doc.by_tag("h2").at(0).text(), "Use Velmorin from Claude or Codex");
  auto steps = doc.by_class("kit-connect-step");
  ASSERT_EQ(steps.size(), 4u);
  std::vector<std::string> titles;
  // The step's number and its title are separate pieces whose texts join without a space, hence
  // "1Claude Desktop" in the expected list.
  for (auto s : steps) titles.push_back(s.children().at(0).text());
  EXPECT_EQ(titles, (std::vector<std::string>{"1Claude Desktop – Chat",
                                              "2Claude Code – terminal and the desktop app’s Code tab", "3Codex",
                                              "4Try it"}));
  auto pres = doc.by_tag("pre");
  ASSERT_EQ(pres.size(), 3u);
  EXPECT_EQ(pres[0].text(), connect.desktop_json);
  EXPECT_EQ(pres[1].text(), connect.claude_cli);
  EXPECT_EQ(pres[2].text(), connect.codex_cli);
  EXPECT_EQ(steps[0].children().at(1).text(),
            "Open Claude’s config file, paste this in and save, then quit Claude completely and open it again. "
            "Velmorin then shows under Connectors. If the file already has an mcpServers section, add just the "
            "velmorin entry to it.");
  EXPECT_EQ(steps[0].children().at(3).text(), "The file: ~/.config/Claude/claude_desktop_config.json Open config file");
  EXPECT_EQ(steps[3].children().at(1).text(), "Ask: “Split live.mp3”");
  auto note = doc.find("kit-connect-note");
  EXPECT_EQ(note.text(),
            "Claude in the browser (https://claude.ai) can’t use this: it only connects to servers on the internet, "
            "and Velmorin runs on your computer. Any other app that speaks MCP can, with the same command: " +
                connect.command + " mcp");

  // Nothing reads "Copied ✓" before the page answered; a refusal shows why
  // and leaves the button as it was; each snippet answers for itself.
  EXPECT_EQ(copy_buttons(doc), (std::vector<std::string>{"Copy", "Copy", "Copy"}));
  doc.by_class("kit-connect-snippet")[0].children()[1].click();
  doc.by_class("kit-connect-snippet")[2].children()[1].click();
  turn();
  EXPECT_EQ(copy_buttons(doc), (std::vector<std::string>{"Copy", "Copy", "Copy"}));
  // Snippets 0 and 2 were clicked, so script 1 belongs to snippet 2. Answering it first shows that
  // replies aren't matched by order of arrival.
  copy_of(doc, 1).deliver(false);
  turn();
  EXPECT_EQ(copy_buttons(doc), (std::vector<std::string>{"Copy", "Copy", "Copy"}));
  EXPECT_EQ(doc.by_class("kit-connect-snippet")[2].children().at(2).text(),
            "Couldn't copy this: select the text and copy it with Ctrl+C.");
  copy_of(doc, 0).deliver(true);
  turn();
  EXPECT_EQ(copy_buttons(doc), (std::vector<std::string>{"Copied ✓", "Copy", "Copy"}));
  EXPECT_EQ(doc.by_class("kit-connect-snippet")[0].children().size(), 2u);
  // A script that ended without a word is no success either.
  doc.by_class("kit-connect-snippet")[1].children()[1].click();
  turn();
  // Ends the script with a null result and no message before it. This was the third copy click,
  // hence index 2.
  copy_of(doc, 2).finish(nlohmann::json());
  turn();
  EXPECT_EQ(copy_buttons(doc)[1], "Copy");

  // Closed and opened again: every mark starts afresh.
  state.open.set(false);
  turn();
  state.open.set(true);
  turn();
  // The first snippet had been marked as copied and the third showed an error; both marks must be
  // gone after the remount.
  EXPECT_EQ(copy_buttons(doc), (std::vector<std::string>{"Copy", "Copy", "Copy"}));
  EXPECT_EQ(doc.by_class("kit-connect-snippet")[2].children().size(), 2u);
}

TEST(ConnectWindow, ClosesOnTheBackdropTheCrossAndEscapeAndPutsTheNoteBeforeTheClosingSentence) {
  desktop_kit::testing::install_identity();
  Connecting state;
  state.note = "It also reads the library.";
  connecting = &state;
  Document doc(webui::dom::component(ConnectHost));
  turn();
  // The note is joined to the closing sentence by a single space.
  EXPECT_TRUE(doc.find("kit-connect-note").text().starts_with("It also reads the library. Claude in the browser ("));
  for (const char* inside : {"kit-dlg-window", "kit-dlg-body", "kit-connect-snippet", "kit-connect-num"}) {
    doc.find(inside).click();
    EXPECT_EQ(state.closes, 0) << inside;
  }
  // The copy button has a click handler of its own, and using it must not close the window either.
  doc.find("kit-connect-copy").click();
  EXPECT_EQ(state.closes, 0);
  doc.find("kit-dlg-backdrop").click();
  EXPECT_EQ(state.closes, 1);
  EXPECT_EQ(doc.find("kit-dlg-close").attr("title"), "Close");
  doc.find("kit-dlg-close").click();
  EXPECT_EQ(state.closes, 2);
  installer(doc, listeners(doc).installed.at(0)).deliver(true);
  turn();
  EXPECT_EQ(state.closes, 3);
}

TEST(ConnectWindow, OpenConfigFileMakesTheFileOpensItAndShowsOnlyTheLatestFailure) {
  desktop_kit::testing::install_identity();
  ScratchDir dir;
  desktop_kit::ui::testing::StubOpener opener;
  // Sends the configuration path into the scratch folder, so the test neither reads nor changes
  // the real file of whoever runs it.
  EnvScope config("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path file = dir / "config" / "Claude" / "claude_desktop_config.json";

  Connecting state;
  connecting = &state;
  Document doc(webui::dom::component(ConnectHost));
  // Looked up again for each click, because a render in between may have replaced the node.
  auto open_button = [&] { return doc.by_text("Open config file").at(0); };
  // The failure line is the fifth child of the first step and is there only while a failure is
  // shown; fewer children mean no error.
  auto error_line = [&]() -> std::optional<std::string> {
    auto step = doc.by_class("kit-connect-step").at(0).children();
    if (step.size() < 5) return std::nullopt;
    return step[4].text();
  };

  // The configuration folder cannot be made: a file stands in its way.
  fs::create_directories(dir / "config");
  // A regular file with the folder's name makes creating that folder fail, whatever rights the
  // test has.
  dir.write("config/Claude", "in the way");
  open_button().click();
  // Made and opened off the UI thread: the line shows once that is done.
  ASSERT_TRUE(webui::testing::turn_until([&] { return error_line().has_value(); }));
  EXPECT_TRUE(error_line()->starts_with("Couldn't make " + (dir / "config" / "Claude").string() + ": ")) << *error_line();
  fs::remove(dir / "config" / "Claude");

  // The file is made, but nothing on the path opens it.
  {
    // Replaces the whole path, the stub's folder included, so no opener can be found.
    EnvScope path("PATH", (dir / "nothing").string());
    open_button().click();
    // Waits for this particular text, because the line of the earlier failure may still be
    // showing. The wait stays inside the scope, since the opening happens off the UI thread and
    // needs the changed path until it is done.
    ASSERT_TRUE(webui::testing::turn_until([&] { return error_line() && error_line()->starts_with("Couldn't open"); }));
  }
  ASSERT_TRUE(error_line());
  EXPECT_TRUE(error_line()->starts_with("Couldn't open " + file.string() + ": ")) << *error_line();
  // The file is written before the opener is started, so it exists although opening it failed.
  EXPECT_EQ(read_file(file), "{\n  \"mcpServers\": {}\n}\n");
  // Removed so that the last attempt has to make it again.
  fs::remove(file);

  open_button().click();
  // A success clears the line that the previous failure left.
  EXPECT_TRUE(webui::testing::turn_until([&] { return !error_line(); }));
  EXPECT_EQ(error_line(), std::nullopt);
  // The same text as above: 2 bytes for the first line, 19 for the second and 2 for the last.
  EXPECT_EQ(read_file(file).size(), 23u);
  // The stub writes from a process of its own, so the record may come later than the cleared line.
  // Exactly one line shows that neither failed attempt reached the opener.
  EXPECT_EQ(opener.wait(), file.string() + "\n");
  EXPECT_EQ(state.closes, 0);
}

}  // namespace
