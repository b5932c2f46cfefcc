/*
 * Runs real programs to check how children are started, fed, waited for and killed, and how their
 * output is split into lines. Commands are built step by step, then either run to the end with
 * output() or started with spawn(), which leaves a child to write to, wait for or kill. Results
 * often have two layers: the outer one carries a system error, the inner one is empty when there
 * is nothing yet or no more. The tests expect a Unix system with /proc, a shell and the usual
 * small tools.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::process::Command;
using runtime::process::ExitStatus;
using runtime::process::LineReader;
using runtime::process::Pipe;
using runtime::process::Stdio;

Command sh(std::string script) {
  Command c("/bin/sh");
  c.args({"-c", script});
  return c;
}

// Whether a process is gone or only a zombie waiting for its parent: either way
// it runs no more.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the program name, which stands in parentheses and may contain some
  // itself, so the last one counts: in "42 (a) b) Z 1" the letter is Z. An empty text, left when
  // the process vanishes between opening and reading, counts as ended.
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(Process, ChildPrintingToBothStreamsAndExitingThree) {
  auto out = sh("echo to-out; echo to-err >&2; exit 3").output();
  ASSERT_TRUE(out.has_value()) << fmt::format("{}", out.error());
  EXPECT_EQ(out->out, "to-out\n");
  EXPECT_EQ(out->err, "to-err\n");
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(fmt::format("{}", out->status), "exit status: 3");
}

TEST(Process, ExitStatusTextsReadLikeTheSystemsWords) {
  // These are raw wait statuses: the exit code sits in the second byte, so 3 << 8 means exit 3.
  // The low seven bits hold the signal and 0x80 marks a core dump.
  struct Case {
    int raw;
    const char* text;
  } cases[] = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatus(c.raw).text(), c.text) << c.raw;
  EXPECT_TRUE(ExitStatus(0).success());

  auto killed = sh("kill -9 $$").output();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->status.text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(killed->status.signal(), SIGKILL);
}

TEST(Process, ArgumentsReachTheProgramExactlyWithoutAShell) {
  const std::vector<std::string> words = {"a b", "$HOME", "\"quoted\"", "; rm -rf /", "*", ""};
  Command c("printf");
  // printf repeats its format until the words run out, so each argument shows up in its own
  // brackets, even the empty one as [].
  c.arg("[%s]\\n").args(words);
  auto out = c.output();
  ASSERT_TRUE(out.has_value()) << fmt::format("{}", out.error());
  EXPECT_EQ(out->out, "[a b]\n[$HOME]\n[\"quoted\"]\n[; rm -rf /]\n[*]\n[]\n");
  EXPECT_TRUE(out->status.success());
}

TEST(Process, AProgramThatIsNotThereFailsToStart) {
  // The first name is searched for in PATH, the second is used as it is; both must fail in spawn
  // itself and not as the exit status of a child.
  for (const char* program : {"velmorin-no-such-program", "/nonexistent/velmorin-tool"}) {
    auto child = Command(program).in(Stdio::Null).out(Stdio::Null).err(Stdio::Null).spawn();
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
  }
}

TEST(Process, StandardStreamsNullPipeAndChangedEnvironment) {
  // Null input reads as an immediate end.
  auto null_in = sh("cat; echo done").output();
  ASSERT_TRUE(null_in.has_value());
  EXPECT_EQ(null_in->out, "done\n");

  // Piped input reaches the program.
  auto child = Command("cat").in(Stdio::Pipe).out(Stdio::Pipe).err(Stdio::Null).spawn();
  ASSERT_TRUE(child.has_value());
  {
    // Taking the pipe moves it into this block, whose end closes it; otherwise cat would wait for
    // more input and the wait below would not return. Writing everything before reading works
    // because these 18 bytes fit into a pipe.
    auto in = child->take_stdin();
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(in->write_all("line one\nline two\n").has_value());
  }  // closing it ends cat
  auto out = child->wait_with_output();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "line one\nline two\n");
  EXPECT_FALSE(child->take_stdout().has_value());  // taken by the wait

  const auto folder = std::filesystem::temp_directory_path();
  // ${HOME-unset} without a colon gives "unset" only if the variable does not exist, so an emptied
  // HOME would not pass.
  auto env = sh("echo \"$VELMORIN_PROBE|${HOME-unset}\"; pwd")
                 .env("VELMORIN_PROBE", "set here")
                 .env_remove("HOME")
                 .cwd(folder)
                 .output();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->out, "set here|unset\n" + std::filesystem::canonical(folder).string() + "\n");
}

TEST(Process, InputFromAnOpenFileReadsThatFileFromItsOffsetWhateverItsNameNowIs) {
  runtime::testing::ScratchDir dir;
  const auto file = dir.write("input.txt", "skip:kept\n");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Skips the five bytes of "skip:". The child inherits this offset along with the open file and
  // starts at "kept".
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  // Another file now under the name: the program still reads the one held open.
  std::filesystem::remove(file);
  // The old file is removed first so that this creates a new one; writing over the old one would
  // change what the descriptor reads.
  dir.write("input.txt", "replaced\n");
  auto out = Command("cat").in_from(fd).output();
  ::close(fd);
  ASSERT_TRUE(out.has_value()) << fmt::format("{}", out.error());
  EXPECT_EQ(out->out, "kept\n");
  // Choosing a stream again undoes it.
  auto null_in = Command("cat").in_from(0).in(Stdio::Null).output();
  ASSERT_TRUE(null_in.has_value());
  EXPECT_EQ(null_in->out, "");
}

TEST(Process, WritingToAProgramThatLeftGivesAnErrorNotASignal) {
  auto child = Command("true").in(Stdio::Pipe).out(Stdio::Null).err(Stdio::Null).spawn();
  ASSERT_TRUE(child.has_value());
  // Waiting for the end before writing makes sure that nobody holds the reading end any more, so
  // the write must fail. Without protection the SIGPIPE it raises would end the test program.
  auto in = child->take_stdin();
  ASSERT_TRUE(child->wait().has_value());
  auto written = in->write_all(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), std::errc::broken_pipe);
}

TEST(Process, WaitWithATimeLimitThenKill) {
  auto quick = sh("exit 0").in(Stdio::Null).spawn();
  ASSERT_TRUE(quick.has_value());
  auto ended = quick->wait_for(10s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE((*ended)->success());

  auto slow = Command("sleep").arg("30").in(Stdio::Null).spawn();
  ASSERT_TRUE(slow.has_value());
  // An empty inner value means still running after the time limit, which is not an error.
  auto running = slow->wait_for(50ms);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  auto polled = slow->try_wait();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());
  ASSERT_TRUE(slow->kill().has_value());
  auto status = slow->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
  // Once waited for, the status stays and a kill is harmless.
  EXPECT_TRUE(slow->kill().has_value());
  EXPECT_EQ(slow->try_wait().value(), status.value());
}

TEST(Process, KillFromAnotherThreadEndsAReaderThatIsWaitingForOutput) {
  auto child = Command("sleep").arg("30").in(Stdio::Null).out(Stdio::Pipe).spawn();
  ASSERT_TRUE(child.has_value());
  LineReader lines(*child->take_stdout());
  // The killer uses child while this thread only uses lines. It is joined before child->wait(), so
  // the two threads do not work on the child at once.
  std::thread killer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(child->kill().has_value());
  });
  auto line = lines.next();  // blocks until the kill closes the pipe
  killer.join();
  ASSERT_TRUE(line.has_value());
  EXPECT_FALSE(line->has_value());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
}

TEST(Process, KillingTheGroupAlsoEndsTheGrandchildren) {
  // The shell starts a grandchild that holds the output pipe open, reports its
  // pid and waits for it.
  auto child = sh("sleep 30 & echo $!; wait").in(Stdio::Null).out(Stdio::Pipe).own_group().spawn();
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  LineReader lines(std::move(*out));
  auto first = lines.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  const pid_t grandchild = std::stoi(**first);
  EXPECT_EQ(::getpgid(grandchild), child->id());

  // Killing only the shell would leave sleep holding the pipe, and the next read would block until
  // its 30 seconds are over.
  ASSERT_TRUE(child->kill_group().has_value());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  // The grandchild's end of the pipe closes with it.
  auto rest = lines.next();
  ASSERT_TRUE(rest.has_value());
  EXPECT_FALSE(rest->has_value());
  bool gone = false;
  // The grandchild is not this process's own child and cannot be waited for, so it is polled for
  // about five seconds, 500 times 10 ms.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = has_ended(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  // An emptied group is no error.
  EXPECT_TRUE(child->kill_group().has_value());

  // Without own_group the child shares the group of the test program, so a group kill has to be
  // refused or it would hit the tests too.
  auto plain = Command("true").spawn();
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->kill_group().has_value());
  ASSERT_TRUE(plain->wait().has_value());
}

// Feeds `input` through a pipe from a writer thread and collects the lines.
struct Read {
  std::vector<std::string> lines;
  std::vector<bool> cut;
};

Read read_lines(const std::string& input, std::size_t max_line, std::size_t buffer) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A separate thread writes because a pipe holds only a limited amount: a long input would block
  // here before anyone read it. The Pipe closes at the end of the thread, which gives the reader
  // its end of input.
  std::thread writer([&] {
    Pipe w(fds[1]);
    EXPECT_TRUE(w.write_all(input).has_value());
  });
  LineReader reader(Pipe(fds[0]), max_line, buffer);
  Read got;
  for (int guard = 0; guard < 10000; ++guard) {
    auto line = reader.next();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    got.lines.push_back(**line);
    // Tells about the line just returned, so it must be asked before the next call of next().
    got.cut.push_back(reader.last_was_cut());
  }
  writer.join();
  return got;
}

TEST(LineReader, SplitsLinesAndCapsTheirLength) {
  // A last line without a break still counts, but a final break adds no empty line. A carriage
  // return is dropped only right before the break. With a cap of 10, "0123456789abcdef" keeps ten
  // characters and is marked as cut, while "exactly10!" just fits.
  struct Case {
    std::string input;
    std::size_t max_line;
    std::size_t buffer;
    std::vector<std::string> lines;
    std::vector<bool> cut;
  } cases[] = {
      {"", 100, 8, {}, {}},
      {"a\nb\r\nc", 100, 8, {"a", "b", "c"}, {false, false, false}},
      {"\n\n", 100, 8, {"", ""}, {false, false}},
      {"one line across many small reads\n", 100, 3, {"one line across many small reads"}, {false}},
      {"0123456789abcdef\nnext\n", 10, 4, {"0123456789", "next"}, {true, false}},
      {"exactly10!\n", 10, 4, {"exactly10!"}, {false}},
      {"a\rb\n", 100, 8, {"a\rb"}, {false}},
  };
  for (const auto& c : cases) {
    auto got = read_lines(c.input, c.max_line, c.buffer);
    EXPECT_EQ(got.lines, c.lines) << c.input;
    EXPECT_EQ(got.cut, c.cut) << c.input;
  }
}

TEST(LineReader, AnEndlessLineIsHeldToTheCap) {
  const std::string huge(3 << 20, 'x');  // 3 MiB without a line break
  // The rest of the long line is dropped up to its break, so the second line starts cleanly at
  // "after".
  auto got = read_lines(huge + "\nafter\n", 1024, 8192);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], std::string(1024, 'x'));
  EXPECT_TRUE(got.cut[0]);
  EXPECT_EQ(got.lines[1], "after");
}

}  // namespace
