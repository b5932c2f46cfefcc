/*
 * Checks how the kit starts other programs and which names, files and web addresses it lets
 * through to them. The Programs fixture makes its own folder the whole PATH and fills it with
 * small scripts that log how they were called, so a test calls launch or browser and then reads
 * the log to see what really ran. Starting is checked by polling the log; not starting is checked
 * by waiting a moment and finding the log unchanged. The feedback address is tested apart, in a
 * child process, because it depends on the identity.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/browser.hpp"
#include "desktop-kit/feedback.hpp"
#include "desktop-kit/launch.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace launch = desktop_kit::launch;
namespace browser = desktop_kit::browser;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;
using namespace std::chrono_literals;

// A folder of stand-in programs that is the whole search path: each one writes
// its name and arguments to a log, so a test sees what was started.
class Programs : public ::testing::Test {
 protected:
  // The script names /bin/sh by its full path, because PATH holds nothing but this folder. Its
  // arguments are joined by spaces after the name, so a start without arguments logs the name and
  // one trailing space.
  void add(const std::string& name) {
    const fs::path program = bin_ / name;
    ASSERT_TRUE(runtime::fs::write_file(
        program, fmt::format("#!/bin/sh\nprintf '%s\\n' \"{} $*\" >> '{}'\n", name, log_.string())));
    ::chmod(program.c_str(), 0755);
  }

  // The log's lines once `count` have come (or after 5 s).
  std::vector<std::string> started(std::size_t count) const {
    // The started program writes in its own time, so the log is read again every 20 ms. Each round
    // reads the whole file, hence the clear. On a timeout the lines found so far are returned and
    // the caller's comparison fails.
    std::vector<std::string> lines;
    for (auto waited = 0ms; waited < 5s; waited += 20ms) {
      lines.clear();
      const std::string text = runtime::fs::read_file(log_).value_or("");
      for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

  // The order of these members matters: bin_ and log_ are built from dir_, and path_ from bin_.
  // They are destroyed in reverse, so path_ goes before the folder it points to.
  ScratchDir dir_;
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  fs::path log_ = dir_ / "started.log";
  EnvScope path_{"PATH", bin_.string()};
};

TEST_F(Programs, OpenAppStartsTheProgramNamedByTheIdentifier) {
  add("fernwicket");
  ASSERT_TRUE(launch::open_app("fernwicket"));
  EXPECT_EQ(started(1), std::vector<std::string>{"fernwicket "});
}

TEST_F(Programs, AMissingApplicationIsNamedWithItsPage) {
  // No program was added, so each start fails. The two known identifiers are shown by their
  // display names, while an unknown one stands for itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mirrowgate", "Mirrowgate isn't installed: get it at https://lunderby.com/en/apps/mirrowgate."},
      {"velmorin", "Velmorin isn't installed: get it at https://lunderby.com/en/apps/velmorin."},
      {"other-app", "other-app isn't installed: get it at https://lunderby.com/en/apps/other-app."},
  };
  for (const auto& [id, message] : cases) {
    const auto opened = launch::open_app(id);
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().message(), message);
  }
}

TEST_F(Programs, OnlyApplicationNamesAreStarted) {
  // Names a library item or a hand-off file could carry: each would find a
  // program here, and none may run.
  add("Evil");
  // With this program and the sub folder in place, "../bin/sh" and "sub/../sh" are real paths to
  // it from bin_, so a refusal can only come from the check of the name.
  add("sh");
  fs::create_directories(bin_ / "sub");
  for (const char* id : {"Evil", "../bin/sh", "sub/../sh", "sh ", ""}) {
    const auto opened = launch::open_app(id);
    ASSERT_FALSE(opened) << id;
    EXPECT_TRUE(opened.error().message().starts_with(fmt::format("{} isn't installed: get it at ", id)));
  }
  // Nothing can be polled for when no line is expected, so this gives a wrongly started program
  // time to write one.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(launch::is_app_id("new-app-2"));
}

TEST_F(Programs, FilesAndFoldersGoToTheDesktop) {
  add("xdg-open");
  const fs::path file = dir_.write("song.wav", "RIFF");
  ASSERT_TRUE(launch::open_file(file));
  EXPECT_EQ(started(1).back(), "xdg-open " + file.string());
  // reveal opens the folder that holds the file, not the file itself.
  ASSERT_TRUE(launch::reveal(file));
  EXPECT_EQ(started(2).back(), "xdg-open " + dir_.path().string());

  fs::remove(file);
  const auto gone = launch::reveal(file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), file.string() + " isn't there any more.");
  EXPECT_EQ(launch::open_file(file).error().message(), file.string() + " isn't there any more.");
  std::this_thread::sleep_for(200ms);
  // Two lines are already there, so started returns at once, and a third from the calls on the
  // removed file would show in the size.
  EXPECT_EQ(started(2).size(), 2u);
}

TEST_F(Programs, WithoutXdgOpenTheSystemsReasonIsGiven) {
  // xdg-open is left out on purpose: the file exists, so the failure is that of starting the
  // program, and the system's text for it ends the message.
  const fs::path file = dir_.write("song.wav", "RIFF");
  EXPECT_EQ(launch::open_file(file).error().message(),
            fmt::format("Couldn't open {}: No such file or directory (os error 2)", file.string()));
  EXPECT_EQ(launch::reveal(file).error().message(),
            fmt::format("Couldn't show {}: No such file or directory (os error 2)", file.string()));
}

TEST(Browser, RecognisesPlainWebAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://lunderby.com/en/apps/velmorin", true},
      {"  HTTPS://Example.com/a?b=c  ", true},
      {"http://", true},
      {"https://bücher.example/", true},
      {"\u00a0https://example.com\u2003", true},
      {"ftp://example.com", false},
      {"https:/example.com", false},
      {"file:///etc/passwd", false},
      {"https://exa mple.com", false},
      {"https://example.com/\"x", false},
      {"https://example.com/'x", false},
      {"https://example.com/`id`", false},
      {"https://example.com/|x", false},
      {"https://example.com/^x", false},
      {"https://example.com/<x>", false},
      {"https://example.com/\u0085x", false},
      {"", false},
      {" \t\n", false},
      {"javascript:alert(1)//https://", false},
  };
  for (const auto& [text, web] : cases) EXPECT_EQ(browser::is_web_url(text), web) << text;
}

TEST_F(Programs, BrowserOpenHandsOnTheTrimmedAddressOnly) {
  add("xdg-open");
  EXPECT_FALSE(browser::open("https://example.com/a b"));
  EXPECT_TRUE(browser::open("  HTTPS://Example.com/page  "));
  // One line in the log shows that the address with a space was not handed on. The other lost its
  // outer spaces and kept its upper case.
  EXPECT_EQ(started(1), std::vector<std::string>{"xdg-open HTTPS://Example.com/page"});
}

TEST(Feedback, TheContactAddressNamesTheApplicationOnceKnown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Fresh processes, since the identity is set once for good.
  auto before_and_after = [] {
    // This must be read before init, since the same process can't go back to having no identity.
    const bool before = desktop_kit::feedback::contact_url() == "https://lunderby.com/en/contact?service=tools";
    desktop_kit::app::init({.id = "two", .name = "Two Words&More", .version = "0.1.67", .folder = "f", .http = {}, .shutdown = {}});
    const bool after = desktop_kit::feedback::contact_url() ==
                       "https://lunderby.com/en/contact?service=tools&app=Two%20Words&More&v=0.1.67";
    std::exit(before && after ? 0 : 1);
  };
  EXPECT_EXIT(before_and_after(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
