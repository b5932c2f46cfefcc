// External programs: starting them without a shell (the arguments reach the
// program exactly as given), with each standard stream connected to the null
// device, a pipe or this process's own stream; waiting with or without a time
// limit; killing a program or its whole process group; and reading a program's
// output line by line with a cap on the line length.
//
// Threads: a `Command` and a `Child` belong to one thread at a time, except that
// `Child::kill` and `Child::kill_group` may be called from another thread while
// the owner reads the child's pipes (they never signal a process that was
// already waited for). A `Pipe` or `LineReader` is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/error.hpp"

namespace runtime::process {

// Where a standard stream of a started program goes.
enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe whose other end the `Child` holds
  Inherit,  // this process's own stream
};

// How a program ended.
class ExitStatus {
 public:
  // From a wait status as waitpid gives it.
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  // Exited normally with code 0.
  bool success() const;
  // The exit code of a normal exit.
  std::optional<int> code() const;
  // The signal that ended it.
  std::optional<int> signal() const;
  bool core_dumped() const;

  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int raw_;
};

// An owned file descriptor of a pipe end (closed with the object).
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

  // Reads what is available, waiting for at least one byte; 0 at the end.
  Result<std::size_t> read(std::span<char> buffer);
  // Everything up to the end.
  Result<std::string> read_to_end();
  // Writes all of `bytes`; a reader that is gone gives an error (no SIGPIPE).
  Result<void> write_all(std::string_view bytes);

 private:
  int fd_ = -1;
};

// What a program wrote and how it ended (`Command::output`).
struct Output {
  ExitStatus status{0};
  std::string out;  // standard output
  std::string err;  // standard error
};

class Child;

// A program to start: its name (looked up on PATH when it holds no "/"), its
// arguments and how it is connected. Every stream is inherited unless chosen.
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(std::initializer_list<std::string_view> values);
  Command& args(const std::vector<std::string>& values);
  Command& in(Stdio how);
  // Standard input read from `fd`, an open file of the caller (not taken
  // over: it must stay open until `spawn` returns). The program reads from
  // the file's current offset, the very file the caller holds, not whatever
  // its name points to by then.
  Command& in_from(int fd);
  Command& out(Stdio how);
  Command& err(Stdio how);
  // Starts the program as the leader of a new process group, so that
  // `kill_group` reaches everything it starts and a terminal's signals to this
  // process's group do not reach it.
  Command& own_group(bool on = true);
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  Command& cwd(std::filesystem::path folder);

  const std::string& program() const { return program_; }

  // Starts the program. Fails with the system's error when it cannot be
  // started (no such program, no permission).
  Result<Child> spawn() const;

  // Starts the program with both outputs piped (input from the null device
  // unless `in_from` chose a file), reads both to their end and waits.
  Result<Output> output() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  Stdio in_ = Stdio::Inherit;
  std::optional<int> in_fd_;  // set by `in_from`, over `in_`
  Stdio out_ = Stdio::Inherit;
  Stdio err_ = Stdio::Inherit;
  bool own_group_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;  // none = remove
  std::optional<std::filesystem::path> cwd_;
};

// A started program. Destroying a `Child` neither kills nor waits for it (a
// program meant to outlive this process, such as a detached script, keeps
// running); callers that start a program wait for it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of piped streams; empty when not piped or already taken.
  std::optional<Pipe> take_stdin() { return take(stdin_); }
  std::optional<Pipe> take_stdout() { return take(stdout_); }
  std::optional<Pipe> take_stderr() { return take(stderr_); }

  // The status when the program has ended, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end.
  Result<ExitStatus> wait();
  // Waits at most `limit`; none when the program is still running then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Reads the piped outputs to their end (closing a piped input first) and
  // waits.
  Result<Output> wait_with_output();

  // Sends SIGKILL to the program. A program that already ended is fine.
  Result<void> kill();
  // Sends SIGKILL to the program's whole process group (started with
  // `own_group`), grandchildren included. A group that is already empty is fine.
  Result<void> kill_group();

 private:
  friend class Command;
  Child(pid_t pid, int pidfd, bool own_group, std::optional<Pipe> in, std::optional<Pipe> out,
        std::optional<Pipe> err);
  static std::optional<Pipe> take(std::optional<Pipe>& slot) { return std::exchange(slot, std::nullopt); }
  Result<std::optional<ExitStatus>> reap(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel has no process descriptors
  bool own_group_ = false;
  std::optional<Pipe> stdin_, stdout_, stderr_;
  // Guards `status_` so that a kill from another thread never signals a pid
  // that a wait has already released for reuse.
  std::unique_ptr<std::mutex> lock_;
  std::optional<ExitStatus> status_;
};

// Reads lines from a pipe or file descriptor through a fixed buffer. A line is
// what comes before a line feed (a carriage return before it is dropped too);
// the text after the last line feed is a last line. A line longer than the cap
// is cut at the cap and the rest of it skipped, so a program printing without
// line breaks cannot make this process hold unbounded text.
class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit LineReader(Pipe pipe, std::size_t max_line = kDefaultMaxLine, std::size_t buffer = 8192);
  // Reads `fd` without owning it (standard input, for example).
  explicit LineReader(int fd, std::size_t max_line = kDefaultMaxLine, std::size_t buffer = 8192);

  // The next line, or none at the end of the input.
  Result<std::optional<std::string>> next();
  // Whether the line `next` gave last was cut at the cap.
  bool last_was_cut() const { return cut_; }

 private:
  Pipe owned_;
  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes in buffer_
  bool eof_ = false;
  bool cut_ = false;
};

// Reads a program's output line by line to its end, giving each line to
// `line`, which returns false to stop early. A read that fails is that error,
// never taken for the end of the output, so a caller cannot mistake a broken
// pipe for a program that had nothing more to say.
Result<void> each_line(Pipe pipe, std::size_t buffer, const std::function<bool(std::string&)>& line);

}  // namespace runtime::process

template <>
struct fmt::formatter<runtime::process::ExitStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const runtime::process::ExitStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.text(), ctx);
  }
};
