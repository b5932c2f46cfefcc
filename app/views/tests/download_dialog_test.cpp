/*
 * Checks the link dialog, the download's progress texts and the log panel, first each by itself
 * without a window, then the bar and the panel together in a real web view with a scripted
 * downloader. The headless tests change the application's state, call `turn` so that the document
 * follows, and read the nodes again; clicks and keys take the opposite way, from the nodes into
 * the state. The last test covers the whole path: a started process prints lines, `tick` lets the
 * application take them in, the page shows them, and a click on the button ends the process and
 * its child.
 */
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/download.hpp"
#include "app/tests/support/jobs_fixtures.hpp"
#include "app/tools.hpp"
#include "app/views/dialogs.hpp"
#include "app/views/tests/support/alone.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "runtime/text.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::download::DownloadLog;
using velmorin::download::Outcome;
using velmorin::views::dialogs::DownloadLogPanel;
using velmorin::views::dialogs::DownloadStatus;
using velmorin::views::dialogs::phase_view;
using velmorin::views::dialogs::PhaseView;
using velmorin::views::dialogs::UrlDialog;
using jobs_test::process_gone;
using views_test::Alone;
using views_test::turn;
using webui::headless::Node;

// Follows one dialog from opening to closing and opens it a second time, to show what is kept: the
// chosen kind stays.
TEST(UrlDialog, TheLinkFieldTheKindsAndTheFolder) {
  Alone a;
  a.show(webui::dom::component(UrlDialog));
  EXPECT_FALSE(a.doc->find("modal"));
  a.app().ask_url();
  turn();
  ASSERT_TRUE(a.doc->find("modal"));
  EXPECT_EQ(a.doc->find("modal-head").children()[0].text(), "Open from URL");
  auto kinds = a.doc->find("segmented").children();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0].text(), "Audio");
  EXPECT_EQ(kinds[0].attr("class"), "on");
  EXPECT_EQ(kinds[1].text(), "Video");
  EXPECT_EQ(kinds[1].attr("class"), "");
  const std::string folder = runtime::text::lossy_utf8(velmorin::download::downloads_dir());
  // The downloads folder has to lie in the test's scratch folder, or the tests would work on the
  // user's own.
  EXPECT_NE(folder.find(a.editor.scratch.path().string()), std::string::npos) << folder;
  const std::string tail =
      "Works with YouTube and most other video sites. The first time, the downloader (yt-dlp, about 75 MB) is set up "
      "automatically.";
  // Looks the paragraph up at each call, so the same lambda reads the new wording after the kind
  // changes.
  auto sentence = [&] { return a.doc->find("modal-body").children()[1].text(); };
  EXPECT_EQ(sentence(), "The audio is downloaded, converted to WAV and saved in " + folder + ". " + tail);

  auto field = a.doc->find("url");
  EXPECT_EQ(field.tag(), "input");
  EXPECT_EQ(field.attr("type"), "url");
  EXPECT_EQ(field.attr("spellcheck"), "false");
  EXPECT_TRUE(field.attr("placeholder")->ends_with("…"));
  EXPECT_FALSE(field.attr("value"));
  // The focus arrives some turns after the dialog is drawn, so it is waited for and not read once.
  EXPECT_TRUE(views_test::turn_until([&] { return a.doc->focused() == a.doc->find("url").id(); }));
  auto download = a.doc->find("primary");
  EXPECT_EQ(download.text(), "DownloadEnter");
  // Only blankness counts, with spaces and tabs as blank: " \t " keeps the button disabled while a
  // lone "x" enables it, though it is no link. The last empty entry shows that clearing the field
  // disables it again.
  for (auto [typed, disabled] : {std::pair<const char*, bool>{"", true}, {" \t ", true}, {"x", false}, {"", true}}) {
    a.doc->find("url").input(typed);
    EXPECT_EQ(a.doc->find("primary").prop("disabled"), disabled) << "'" << typed << "'";
  }

  // Video changes the sentence at once, and stays chosen for the next time.
  kinds[1].click();
  EXPECT_EQ(a.doc->find("segmented").children()[1].attr("class"), "on");
  EXPECT_EQ(sentence(), "The video is downloaded as MP4 (H.264, up to 1080p) and saved in " + folder + ". " + tail);
  a.doc->find("url").key_down("Escape", "Escape");
  EXPECT_FALSE(a.doc->find("modal"));
  EXPECT_TRUE(a.root_focused());
  a.app().ask_url();
  turn();
  EXPECT_EQ(a.doc->find("segmented").children()[1].attr("class"), "on");
  // Escape was pressed in the field and closed the dialog. The count at the root stays 0, so the
  // key did not travel on to the root's own keyboard handling.
  EXPECT_EQ(*a.keys_at_root, 0);
  EXPECT_FALSE(a.app().download_log.peek()) << "closing started something";
}

// The button is disabled while the field is blank, but Enter does not go through the button, so a
// blank link reaches the editor and is refused there like any other bad one. In each case the
// dialog closes first and the refusal stands in the banner.
TEST(UrlDialog, EnterSubmitsEvenABlankFieldAndTheEditorsRefusalShowsAfterTheDialog) {
  struct Case {
    const char* what;
    std::string typed;
    std::function<void(Alone&)> submit;
  };
  const std::vector<Case> cases = {
      {"Enter in a blank field", "  ", [](Alone& a) { a.doc->find("url").key_down("Enter", "Enter"); }},
      {"Shift+Enter on words", "not a link", [](Alone& a) {
         a.doc->find("url").key_down("Enter", "Enter", {.shift = true});
       }},
      {"the button on words", "ftp://example.com/a", [](Alone& a) { a.doc->find("primary").click(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh application for each case, so that a banner left by the case before cannot pass for
    // this one's.
    Alone a;
    a.show(webui::dom::component(UrlDialog));
    a.app().ask_url();
    turn();
    a.doc->find("url").input(c.typed);
    c.submit(a);
    turn();
    EXPECT_FALSE(a.doc->find("modal"));
    EXPECT_EQ(a.app().banner.peek(), "That doesn't look like a link (it should start with https://)");
    EXPECT_TRUE(a.root_focused());
    // A started download would have a log; none here means that the refusal came before anything
    // ran.
    EXPECT_FALSE(a.app().download_log.peek());
  }
}

TEST(UrlDialog, TheBackdropClosesItAndTheBoxDoesNot) {
  Alone a;
  a.show(webui::dom::component(UrlDialog));
  a.app().ask_url();
  turn();
  // The click on the paragraph bubbles up through the backdrop, which must not take it for its
  // own.
  a.doc->find("modal-body").children()[1].click();
  EXPECT_TRUE(a.doc->find("modal"));
  // The frame closes only on a click whose press also began on the backdrop, so the press is sent
  // first; the click alone would leave the dialog open.
  a.doc->find("modal-backdrop").fire("mousedown");
  a.doc->find("modal-backdrop").click();
  EXPECT_FALSE(a.doc->find("modal"));
  EXPECT_EQ(a.app().url_prompt.peek(), std::nullopt);
  EXPECT_TRUE(a.root_focused());
}

// Pairs each phase with its text, a flag for whether the fraction is known, and the bar's width in
// percent. The text cuts the fraction down to whole percents while the bar keeps the decimals:
// 0.999 reads 99% with a width of 99.9, and 0.455 reads 45% with 45.5. So 100% is not shown before
// the end. A phase without a fraction has no number in its text, a false flag and a full bar.
TEST(DownloadStatus, ThePhaseTextAndBar) {
  namespace dl = velmorin::download;
  using dl::Converting, dl::Downloading, dl::Info;
  const std::pair<dl::Phase, PhaseView> cases[] = {
      {dl::Setup{0.5f}, {"Setting up the downloader (first time)… 50%", true, "50"}},
      {dl::Setup{0.0f}, {"Setting up the downloader (first time)… 0%", true, "0"}},
      {Info{}, {"Fetching video info…", false, "100"}},
      {Downloading{0.999f}, {"Downloading… 99%", true, "99.9"}},
      {Downloading{0.455f}, {"Downloading… 45%", true, "45.5"}},
      {Downloading{1.0f}, {"Downloading… 100%", true, "100"}},
      {Downloading{}, {"Downloading…", false, "100"}},
      {Converting{0.25f}, {"Converting to WAV… 25%", true, "25"}},
      {Converting{}, {"Converting to WAV…", false, "100"}},
  };
  for (const auto& [phase, view] : cases) EXPECT_EQ(phase_view(phase), view) << view.text;
}

TEST(DownloadLogPanel, WhileItRunsAndAfterItEnded) {
  Alone a;
  a.show(webui::dom::component(DownloadLogPanel));
  EXPECT_FALSE(a.doc->find("download-log"));
  auto& log = a.app().download_log;
  // No outcome means that the download still runs; the false at the end keeps the lines hidden
  // until they are asked for.
  log.set(DownloadLog{std::nullopt, {"first", "second", "third"}, false});
  turn();
  // Read anew at each use, because the row changes with the state: three children while the
  // download runs, a fourth, the close button, once it has ended.
  auto row = [&] { return a.doc->find("download-row").children(); };
  ASSERT_EQ(row().size(), 3u) << "a running download's log has a close button";
  EXPECT_EQ(row()[0].attr("class"), "dim");
  EXPECT_EQ(row()[0].text(), "Downloader output");
  EXPECT_EQ(row()[1].attr("class"), "spacer");
  EXPECT_EQ(row()[2].text(), "Show log");
  EXPECT_FALSE(a.doc->find("log"));

  auto lines = [&] {
    std::vector<std::string> out;
    for (auto& l : a.doc->find("log").children()) out.push_back(l.text());
    return out;
  };
  row()[2].click();
  EXPECT_EQ(row()[2].text(), "Hide log");
  // The state holds the lines oldest first and the panel shows them newest first. A line appended
  // at the end of the state, as "fourth" is below, therefore appears at the top.
  EXPECT_EQ(lines(), (std::vector<std::string>{"third", "second", "first"}));
  log.update([](auto& l) { l->lines.push_back("fourth"); });
  turn();
  EXPECT_EQ(lines(), (std::vector<std::string>{"fourth", "third", "second", "first"}));
  row()[2].click();
  row()[2].click();
  EXPECT_EQ(lines().size(), 4u) << "hiding and showing lost lines";

  log.update([](auto& l) {
    l->outcome = Outcome{true, "/music/Downloads/Song.wav"};
    // Hidden again on purpose: when the lines show after the failure below, it is the failure that
    // opened them and not the earlier click.
    l->show_lines = false;
  });
  turn();
  EXPECT_EQ(row()[0].attr("class"), "ok");
  EXPECT_EQ(row()[0].text(), "✓ Downloaded");
  EXPECT_EQ(row()[0].attr("title"), "/music/Downloads/Song.wav");
  EXPECT_FALSE(a.doc->find("download-error"));
  ASSERT_EQ(row().size(), 4u);
  EXPECT_EQ(row()[3].attr("title"), "Close");
  EXPECT_EQ(row()[3].text(), "×");

  // A failure shows its message, and the lines by themselves.
  a.app().finish_log(Outcome{false, "Download cancelled"});
  turn();
  EXPECT_EQ(row()[0].attr("class"), "bad");
  EXPECT_EQ(row()[0].text(), "✗ Download failed");
  EXPECT_EQ(a.doc->find("download-error").text(), "Download cancelled");
  EXPECT_EQ(lines().size(), 4u);
  // Closing empties the log in the state as well, so nothing is left that would bring the panel
  // back.
  row()[3].click();
  EXPECT_FALSE(a.doc->find("download-log"));
  EXPECT_EQ(log.peek(), std::nullopt);
}

// The whole way in the real web view, with a yt-dlp of the test's own in the
// tools folder: it reports half the download, prints a line that would be
// script if it were markup, and waits on a program of its own until killed.
TEST(DownloadWindow, ProgressThenCancelEndsTheProcessGroupAndTheLogShowsItsLinesAsText) {
  auto display = webui::testing::display();
  ASSERT_TRUE(display) << display.error().message();
  editor_test::Editor editor;
  const fs::path tools = velmorin::tools::dir();
  fs::create_directories(tools);
  const fs::path pids = editor.scratch / "pids";
  // Ends a quoted string and a call, runs `alert` and comments out the rest. Were the line ever
  // pasted into script unescaped, the counter set up below would show it.
  const std::string hostile = "');alert(1)//";
  // Prints a plain line, then a progress line of 50 out of 100, then the hostile one. It starts a
  // `sleep` in the background and writes its own process id and the sleeper's to the file, so the
  // test can look for both later. `wait` keeps the script alive until it is killed. The hostile
  // text holds nothing that the shell expands inside double quotes, so it is printed unchanged.
  jobs_test::write_script(tools / "yt-dlp", fmt::format("#!/bin/sh\n"
                                             "echo '[youtube] abc: Downloading webpage'\n"
                                             "echo 'VELMORIN-PROGRESS downloading 50 100 NA'\n"
                                             "echo \"{}\"\n"
                                             "sleep 60 &\n"
                                             "echo $$ $! > '{}'\n"
                                             "wait\n",
                                             hostile, pids.string()));
  jobs_test::write_script(tools / "deno", "#!/bin/sh\n");
  jobs_test::write_script(tools / "ffmpeg", "#!/bin/sh\n");
  std::ofstream(tools / "yt-dlp.checked").close();

  auto& app = *editor.app;
  auto w = webui::testing::open_window(views_test::hosted(
      editor.app, webui::dom::fragment({webui::dom::component(DownloadStatus), webui::dom::component(DownloadLogPanel)})));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  using webui::testing::turn_until;
  // The selector goes in as a JSON string, which is also a valid script literal with its quotes
  // escaped. A missing element gives null, which reads as "null" here; the check that the bar has
  // gone relies on it.
  auto text_of = [&](const std::string& selector) {
    return webui::testing::value(t.eval(fmt::format(
        "const e = document.querySelector({}); return e ? e.textContent : null;", nlohmann::json(selector).dump())));
  };
  // Replaced before the download starts, so that no line can come earlier. A real alert would also
  // hold up the page, where this one only counts.
  ASSERT_TRUE(t.eval("window.alerted = 0; window.alert = () => { window.alerted++; }; return 1;"));

  app.start_download("  https://example.com/watch?v=abc ", velmorin::download::Kind::Audio);
  // Like `turn_until`, but calls `tick` before each check. The waits on the download's progress
  // and end use it, so that the application can take in what the process did.
  auto ticking = [&](const std::function<bool()>& done) {
    return turn_until([&] {
      app.tick();
      return done();
    });
  };
  // The script writes the file after it has printed the progress, so the text alone would not mean
  // that the process ids are there.
  ASSERT_TRUE(ticking([&] { return text_of(".download .dim") == "Downloading… 50%" && fs::exists(pids); }))
      << text_of(".download");
  EXPECT_EQ(webui::testing::value(t.eval("return document.querySelector('.download .progress').className;")),
            "progress");
  EXPECT_EQ(webui::testing::value(t.eval("return document.querySelector('.download .progress div').style.width;")),
            "50%");
  EXPECT_EQ(text_of(".download-log .download-row"), "Downloader outputShow log");
  int shell = 0, sleeper = 0;
  // The shell creates the file before `echo` fills it, so it may exist and still be empty. Until
  // both numbers can be read `sleeper` stays 0 and the wait goes on.
  ASSERT_TRUE(ticking([&] {
    std::istringstream(jobs_test::read_text(pids)) >> shell >> sleeper;
    return sleeper > 0;
  }));

  {
    auto clicked = t.click(".download button");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(ticking([&] { return !app.download.with_untracked([](const auto& d) { return d.has_value(); }); }));
  // The sleeper is a child of the script and would live on for up to a minute if only the script
  // were killed. Both must go, which takes a signal to the whole group.
  EXPECT_TRUE(ticking([&] { return process_gone(shell) && process_gone(sleeper); }))
      << "the downloader or the program it started still runs";
  ASSERT_TRUE(ticking([&] { return text_of(".download-error") == "Download cancelled"; }));
  EXPECT_EQ(text_of(".download"), "null");
  EXPECT_EQ(text_of(".download-log .bad"), "✗ Download failed");
  // The pressed button went with the bar: the keys go to the root again.
  const std::string focused = "return document.activeElement.className;";
  EXPECT_TRUE(turn_until([&] { return webui::testing::value(t.eval(focused)) == "host-root"; }))
      << webui::testing::value(t.eval(focused));

  // The lines, newest first, each as the text it is.
  auto lines = t.eval("return [...document.querySelectorAll('.log > div')].map(d => d.textContent);");
  ASSERT_TRUE(lines) << lines.error().message();
  auto got = lines->get<std::vector<std::string>>();
  ASSERT_GE(got.size(), 3u);
  // The oldest line stands last. It is the application's own, and its link has lost the blanks
  // that were typed around it.
  EXPECT_EQ(got.back(), "Downloading the audio of https://example.com/watch?v=abc");
  const auto at = std::find(got.begin(), got.end(), hostile);
  ASSERT_NE(at, got.end()) << lines->dump();
  // A smaller index is a newer line: the hostile text was printed after the webpage line, so it
  // must stand nearer the top.
  EXPECT_LT(at - got.begin(), std::find(got.begin(), got.end(), "[youtube] abc: Downloading webpage") - got.begin());
  // If the script itself fails, the null put in its place differs from 0, so an unread counter
  // fails the check too.
  EXPECT_EQ(t.eval("return window.alerted;").value_or(nullptr), 0);
  EXPECT_EQ(t.eval("return document.querySelectorAll('.log script').length;").value_or(nullptr), 0);
}

}  // namespace
