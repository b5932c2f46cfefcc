/*
 * Starts programs through posix_spawn and follows them until they are reaped. A Command gathers
 * settings, and spawn turns them into file actions, attributes, argv and envp, then hands the pid
 * and the parent's pipe ends to a Child. Waiting goes through reap, which stores the wait status
 * under the same lock that kill takes, so kill signals only a program not yet reaped. Output is
 * drained either by wait_with_output, which reads both pipes to their end before it waits, or by a
 * LineReader that cuts the bytes into lines.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace runtime::process {

namespace {

// Gives a descriptor for the process, or -1 with errno set. Child takes -1 as "no descriptor" and
// works with the pid instead.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A kernel can lack this call even when the headers know its number, so ENOSYS can come from
// either branch; Child::kill falls back to the plain pid on it.
int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// The child's ends and the parent's ends of the three streams, closed on every
// path out of spawn.
struct Ends {
  std::array<Pipe, 3> child;
  std::array<std::optional<Pipe>, 3> parent;
};

// Stream 0 flows towards the child, so the child gets the read end and the parent the write end;
// for streams 1 and 2 it is the other way round.
Result<void> make_pipe(Ends& ends, int which) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs this process starts. The child still gets
  // its stream, because the dup2 action in spawn makes a copy without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  Pipe read_end(fds[0]), write_end(fds[1]);
  if (which == 0) {
    ends.child[0] = std::move(read_end);
    ends.parent[0] = std::move(write_end);
  } else {
    ends.child[which] = std::move(write_end);
    ends.parent[which] = std::move(read_end);
  }
  return {};
}

// The environment for the child: this process's, with the changes applied.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    // The old entry goes first, so a name is not listed twice and the last change for it wins. The
    // "=" test keeps longer names apart: a change to HOME drops "HOME=/root" but not "HOMEDIR=/x".
    std::erase_if(out, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace

// ---- ExitStatus

bool ExitStatus::success() const { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::text() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {}", *s);
    // sigabbrev_np gives null for a number it has no name for; the text then holds the number
    // alone.
    if (const char* abbrev = ::sigabbrev_np(*s)) out += fmt::format(" (SIG{})", abbrev);
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

// ---- Pipe

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken, and the source is left at
    // -1 so that its destructor closes nothing.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t> Pipe::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<std::string> Pipe::read_to_end() {
  std::string out;
  std::array<char, 8192> chunk;
  for (;;) {
    auto n = read(chunk);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero bytes means that no write end is open any more, in this process or another; until then
    // the read blocks.
    if (*n == 0) return out;
    out.append(chunk.data(), *n);
  }
}

Result<void> Pipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() would avoid SIGPIPE only on sockets; a pipe needs the signal
    // blocked for this thread, which spawn leaves to its default in children.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // Saved at once, since the signal calls below may overwrite errno.
    const int err = errno;
    if (n < 0 && err == EPIPE) {
      // Consume the pending SIGPIPE this write raised before unblocking.
      const timespec zero{0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
      if (err == EINTR) continue;
      return fail_errno(err);
    }
    // One write may take only a part: after 4096 of 10000 bytes the loop goes on with the
    // remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- Command

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
  for (auto v : values) args_.emplace_back(v);
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::in(Stdio how) {
  in_ = how;
  // Drops an earlier in_from, whose descriptor would otherwise win over this choice in spawn.
  in_fd_.reset();
  return *this;
}

Command& Command::out(Stdio how) {
  out_ = how;
  return *this;
}

Command& Command::in_from(int fd) {
  in_fd_ = fd;
  return *this;
}

Command& Command::err(Stdio how) {
  err_ = how;
  return *this;
}

Command& Command::own_group(bool on) {
  own_group_ = on;
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  // Removals share one list with the settings of env, so the order of the calls decides which of
  // them holds for a name.
  env_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::cwd(std::filesystem::path folder) {
  cwd_ = std::move(folder);
  return *this;
}

Result<Child> Command::spawn() const {
  Ends ends;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // The posix_spawn family returns its error number instead of setting errno, hence fail_errno(e)
  // throughout this method.
  if (int e = posix_spawn_file_actions_init(&actions)) return fail_errno(e);
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return fail_errno(e);
  }
  // Declared only once both objects are initialised, so every return below destroys both; a failed
  // second init has to release the first by hand.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // The index is also the descriptor number in the child: 0 input, 1 output, 2 errors.
  const Stdio how[3] = {in_, out_, err_};
  for (int fd = 0; fd < 3; ++fd) {
    int e = 0;
    if (fd == 0 && in_fd_) {
      if ((e = posix_spawn_file_actions_adddup2(&actions, *in_fd_, 0))) return fail_errno(e);
      continue;
    }
    switch (how[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        if (auto made = make_pipe(ends, fd); !made) return std::unexpected(std::move(made.error()));
        e = posix_spawn_file_actions_adddup2(&actions, ends.child[fd].fd(), fd);
        break;
    }
    if (e) return fail_errno(e);
  }
  // The folder is changed in the child only, before the program is executed, so a relative program
  // path holding a "/" is looked up from the new folder.
  if (cwd_) {
    if (int e = posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str())) return fail_errno(e);
  }

  // The child starts with no blocked signals and every signal at its default,
  // whatever this process ignores (SIGPIPE) or blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means that the child's own pid becomes its group id, which is why kill_group can
    // pass pid_ to killpg.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // The pointers borrow the text of program_ and args_, which stay unchanged during the call; the
  // array has to end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Owns the text that envp points into, so it must live until the spawn call is done. Pointers
  // are taken only when the list is complete, because growing it could move the strings.
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (!env_.empty()) {
    env_storage = child_environment(env_);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  const bool search = program_.find('/') == std::string::npos;
  const int e = search ? posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), envp_ptr)
                       : posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(), envp_ptr);
  if (e) return fail_errno(e);
  // This process must drop its copies of the child's ends: with a write end still open here,
  // reading the child's output would never reach the end.
  for (auto& c : ends.child) c.close();
  const int pidfd = pidfd_open(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return Child(pid, pidfd, own_group_, std::move(ends.parent[0]), std::move(ends.parent[1]),
               std::move(ends.parent[2]));
}

Result<Output> Command::output() const {
  // The stream choices are changed on a copy, so this command keeps its own settings and can be
  // started again.
  Command piped = *this;
  // The test is needed because in() clears a descriptor chosen with in_from.
  if (!piped.in_fd_) piped.in(Stdio::Null);
  piped.out(Stdio::Pipe).err(Stdio::Pipe);
  auto child = piped.spawn();
  if (!child) return std::unexpected(std::move(child.error()));
  return child->wait_with_output();
}

// ---- Child

Child::Child(pid_t pid, int pidfd, bool own_group, std::optional<Pipe> in, std::optional<Pipe> out,
             std::optional<Pipe> err)
    : pid_(pid),
      pidfd_(pidfd),
      own_group_(own_group),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      lock_(std::make_unique<std::mutex>()) {}

// The source is left with pid -1, no descriptor and no lock. Since reap and kill dereference the
// lock, a moved-from Child may only be destroyed or assigned to.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      own_group_(other.own_group_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      lock_(std::move(other.lock_)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    own_group_ = other.own_group_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    lock_ = std::move(other.lock_);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
  {
    // A stored status is the answer from then on; the pid is not waited for again, as the system
    // may have given it to another process.
    std::lock_guard guard(*lock_);
    if (status_) return status_;
  }
  // A blocking wait must not hold the lock (a kill from another thread has to
  // get through), so it first waits for the exit without reaping: the pid stays
  // reserved until the waitpid below, taken under the lock.
  if (block) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == ECHILD) break;  // reaped meanwhile by a try_wait on another thread
      if (errno != EINTR) return fail_errno(errno);
    }
  }
  std::lock_guard guard(*lock_);
  if (status_) return status_;
  int raw = 0;
  for (;;) {
    // WNOHANG keeps the time under the lock short. After the blocking wait above the program has
    // already ended, so this call collects it at once.
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = ExitStatus(raw);
      return status_;
    }
    // The program is still running; try_wait and wait_for see this as an empty status.
    if (got == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

Result<ExitStatus> Child::wait() {
  auto got = reap(true);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return fail("the program was waited for but has not ended");
  return **got;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    // Checked before the deadline, so even a limit of 0 notices a program that has already ended.
    auto got = reap(false);
    if (!got || *got) return got;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::optional<ExitStatus>();
    if (pidfd_ >= 0) {
      // The process descriptor becomes readable when the program ends.
      pollfd p{pidfd_, POLLIN, 0};
      // The time left was rounded down to whole milliseconds, so one is added to keep the poll
      // from waking just short of the deadline: 250 gives 251. The cap keeps a huge limit within
      // an int.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
      if (n < 0 && errno != EINTR) return fail_errno(errno);
    } else {
      // Without a process descriptor the status is polled with pauses of 1, 2, 4, 8, 16 and then
      // 20 ms, cut to the time left.
      std::this_thread::sleep_for(std::min(backoff, left));
      backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
    }
  }
}

Result<Output> Child::wait_with_output() {
  // A program that reads its input to the end would not finish while this end stays open.
  stdin_.reset();
  Output result;
  std::optional<Pipe> out = take_stdout(), err = take_stderr();
  std::array<char, 8192> chunk;
  // Both pipes are watched together. Reading one to its end first could hang: the program blocks
  // once the other pipe is full, and then never closes the first.
  while ((out && out->is_open()) || (err && err->is_open())) {
    pollfd fds[2];
    int n = 0;
    // Maps a poll slot back to its stream, since the slots shift: once standard output is closed,
    // slot 0 holds standard error.
    int which[2];
    if (out && out->is_open()) {
      fds[n] = {out->fd(), POLLIN, 0};
      which[n++] = 1;
    }
    if (err && err->is_open()) {
      fds[n] = {err->fd(), POLLIN, 0};
      which[n++] = 2;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up counts as readable, because the read that returns 0 is what closes the pipe and
      // lets the loop end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Pipe& pipe = which[i] == 1 ? *out : *err;
      auto got = pipe.read(chunk);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) {
        pipe.close();
        continue;
      }
      (which[i] == 1 ? result.out : result.err).append(chunk.data(), *got);
    }
  }
  auto status = wait();
  if (!status) return std::unexpected(std::move(status.error()));
  result.status = *status;
  return result;
}

Result<void> Child::kill() {
  // Held from the status check to the signal, so that reap on another thread cannot release the
  // pid in between.
  std::lock_guard guard(*lock_);
  if (status_) return {};
  if (pidfd_ >= 0) {
    if (pidfd_send_signal(pidfd_, SIGKILL) == 0 || errno == ESRCH) return {};
    if (errno != ENOSYS) return fail_errno(errno);
  }
  // Not yet waited for, so the pid still names this program (perhaps as a
  // zombie, which ignores the signal).
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail_errno(errno);
}

Result<void> Child::kill_group() {
  if (!own_group_) return fail("the program was not started in a process group of its own");
  // While any member is alive the group id cannot be given to a new process,
  // so this reaches only the program's own group even after it was waited for.
  if (::killpg(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return fail_errno(errno);
}

// ---- LineReader

LineReader::LineReader(Pipe pipe, std::size_t max_line, std::size_t buffer)
    : owned_(std::move(pipe)), fd_(owned_.fd()), max_line_(max_line), buffer_(buffer == 0 ? 1 : buffer) {}

// A buffer size of 0 becomes 1, because a read into an empty buffer returns 0 and would pass for
// the end of the input.
LineReader::LineReader(int fd, std::size_t max_line, std::size_t buffer)
    : fd_(fd), max_line_(max_line), buffer_(buffer == 0 ? 1 : buffer) {}

// A line may span several buffer fills. Each pass refills an empty buffer, looks for a line feed,
// copies what fits under the cap and leaves the bytes after the line feed for the next call.
Result<std::optional<std::string>> LineReader::next() {
  std::string line;
  bool any = false;
  cut_ = false;
  for (;;) {
    if (begin_ == end_) {
      // The end is remembered, so later calls do not read again; on a terminal such a read would
      // wait for new input.
      if (eof_) break;
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail_errno(errno);
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      if (n == 0) {
        eof_ = true;
        break;
      }
    }
    // Tells an empty line from the end of the input: a lone line feed gives "", no bytes at all
    // give none.
    any = true;
    const char* start = buffer_.data() + begin_;
    const char* stop = buffer_.data() + end_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(stop - start)));
    const char* piece_end = nl ? nl : stop;
    const std::size_t piece = static_cast<std::size_t>(piece_end - start);
    if (line.size() < max_line_) {
      // With a cap of 5 and 3 characters held, room is 2: of a piece of 8 two are copied, and the
      // line counts as cut.
      const std::size_t room = max_line_ - line.size();
      line.append(start, std::min(piece, room));
      if (piece > room) cut_ = true;
    } else if (piece > 0) {
      cut_ = true;
    }
    // Moves past the whole piece, including what was not copied, which is how the rest of an
    // overlong line is skipped.
    begin_ += piece;
    if (nl) {
      ++begin_;
      // In a cut line a final carriage return is not known to stand before the line feed, so it
      // stays.
      if (!line.empty() && line.back() == '\r' && !cut_) line.pop_back();
      return line;
    }
  }
  if (!any) return std::optional<std::string>();
  if (!line.empty() && line.back() == '\r' && !cut_) line.pop_back();
  return line;
}

Result<void> each_line(Pipe pipe, std::size_t buffer, const std::function<bool(std::string&)>& line) {
  // The reader owns the pipe, so it is closed on every return, also when the callback stops early.
  LineReader reader(std::move(pipe), LineReader::kDefaultMaxLine, buffer);
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next || !line(**next)) return {};
  }
}

}  // namespace runtime::process
