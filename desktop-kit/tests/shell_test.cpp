/*
 * Checks reading environment variables through the user's login shell. The fixture points HOME at
 * a scratch folder and SHELL at bash, so the profile a test writes is what the shell loads before
 * it runs the command. Two tests leave programs behind that hold the output open, to check that
 * the time limit still ends the wait. The parser is also tested alone, on plain text.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/shell.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = desktop_kit::shell;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;
using Vars = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// bash as the login shell, with a profile of the test's own in a scratch home.
class LoginShell : public ::testing::Test {
 protected:
  // Has to be called before the shell is run, since a login bash reads this file as it starts.
  void profile(const std::string& text) { dir_.write(".bash_profile", text); }

  ScratchDir dir_;
  EnvScope home_{"HOME", dir_.path().string()};
  EnvScope shell_{"SHELL", "/bin/bash"};
};

TEST_F(LoginShell, ReadsTheTrimmedValuesOfTheVariablesAsked) {
  // EMPTY is set but has no value, so it's left out just like the unknown name. SPLIT is cut at
  // its first equals sign only.
  profile("export DO_NOT_TRACK='  1 '\nexport EMPTY=''\nexport SPLIT='b=c'\nexport OTHER=x\n");
  EXPECT_EQ(shell::login_vars({"DO_NOT_TRACK", "EMPTY", "SPLIT", "UNKNOWN_TO_THE_SHELL"}),
            (Vars{{"DO_NOT_TRACK", "1"}, {"SPLIT", "b=c"}}));
}

TEST_F(LoginShell, TheScriptsOwnLineWinsOverWhatTheProfilePrinted) {
  // The echoed lines land in the same output as the answer. Only DO_NOT_TRACK is exported, so a
  // later line replaces its echo; for the other name the echo is all there is.
  profile("echo DO_NOT_TRACK=yes\necho LUNDERBY_NO_TELEMETRY=yes\nexport DO_NOT_TRACK=later\n");
  EXPECT_EQ(shell::login_vars({"DO_NOT_TRACK", "LUNDERBY_NO_TELEMETRY"}),
            (Vars{{"DO_NOT_TRACK", "later"}, {"LUNDERBY_NO_TELEMETRY", "yes"}}));
}

TEST_F(LoginShell, AFailingShellGivesNothing) {
  EXPECT_EQ(shell::run("echo partial; exit 3"), std::nullopt);
  EXPECT_EQ(shell::run("echo fine"), "fine\n");
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The text is dropped, but the run
  // still counts as a success, hence an empty string and not nullopt.
  EXPECT_EQ(shell::run("printf '\\377'"), "");
}

TEST_F(LoginShell, WithoutAUsableShellVariableZshIsRun) {
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvScope shell_var("SHELL", value);
    if (fs::exists("/bin/zsh")) {
      EXPECT_EQ(shell::run("echo $0"), "/bin/zsh\n");
    } else {
      EXPECT_EQ(shell::run("echo hi"), std::nullopt);
      EXPECT_TRUE(shell::login_vars({"HOME"}).empty());
    }
  }
  EnvScope missing("SHELL", (dir_ / "no-such-shell").string());
  EXPECT_EQ(shell::run("echo hi"), std::nullopt);
}

TEST_F(LoginShell, ASlowProfileIsCutOffWithEverythingItStarted) {
  // The profile leaves a program running that holds the output open: the
  // whole group must go at the limit, or reading would wait for it.
  const fs::path pid_file = dir_ / "helper.pid";
  // The 5 s sleep has to outlast kTimeLimit. The helper's 60 s lie beyond the 20 s allowed below,
  // so waiting for it would fail the test.
  profile(fmt::format("sleep 60 &\necho $! > '{}'\nsleep 5\n", pid_file.string()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(shell::login_vars({"HOME"}).empty());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, shell::kTimeLimit);
  EXPECT_LT(took, 20s);

  const auto pid = std::stoi(runtime::fs::read_file(pid_file).value_or("0"));
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // A killed child of a killed shell may linger as a zombie until its new parent reaps it.
    const auto stat = runtime::fs::read_file(fmt::format("/proc/{}/stat", pid));
    // In this file the process state follows the closing parenthesis of the command name; Z is a
    // zombie.
    gone = !stat || stat->find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(LoginShell, AProgramLeftRunningAfterASuccessfulShellDoesNotHoldTheAnswerBeyondTheLimit) {
  profile("sleep 60 &\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell::run("echo done"), "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ShellParse, KeepsRequestedNamesWithValues) {
  const std::vector<std::string> names = {"A", "B", "C", "D"};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Names match by case, and a name without a value is dropped. D stays twice, in the order of the
  // lines, whereas login_vars() returns a map with the later value.
  EXPECT_EQ(shell::parse_vars("A=b=c\r\nB=\nno equals\n C = spaced \r\na=lower\nD=1\nD=2", names),
            (Pairs{{"A", "b=c"}, {"C", "spaced"}, {"D", "1"}, {"D", "2"}}));
  EXPECT_TRUE(shell::parse_vars("", names).empty());
}

}  // namespace
