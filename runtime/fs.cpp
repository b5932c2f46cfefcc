#include "runtime/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace runtime::fs {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer for ever.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  const auto too_large = [&] {
    return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return fail_errno(errno);
  auto written = write_all(f.fd, bytes);
  if (!written) return written;
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail_errno(errno);
  return {};
}

std::filesystem::path unique_temp_path(const std::filesystem::path& final_path) {
  static std::atomic<unsigned long long> serial{0};
  const auto name = final_path.filename().string();
  const auto temp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), serial.fetch_add(1));
  return final_path.parent_path() / temp;
}

std::filesystem::path part_path(const std::filesystem::path& final_path, std::string_view extension) {
  const auto name = fmt::format("{}.{}.{}", final_path.stem().string(), ::getpid(), extension);
  return final_path.parent_path() / name;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<pid_t> pid_of(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 9) return std::nullopt;
  const long pid = std::stol(std::string(digits));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The writer's process id in a temporary name "{prefix}{pid}.{serial}.tmp", or
// also "{prefix}{pid}.tmp" unless `serial_required`.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix, bool serial_required) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (const size_t dot = rest.find('.'); dot != std::string_view::npos) {
    if (!all_digits(rest.substr(dot + 1))) return std::nullopt;
    rest = rest.substr(0, dot);
  } else if (serial_required) {
    return std::nullopt;
  }
  return pid_of(rest);
}

// The writer's process id in a name part_path gives: "{stem}.{pid}.{extension}".
std::optional<pid_t> part_writer_of(std::string_view name, std::string_view stem, std::string_view extension) {
  if (name.size() <= stem.size() + extension.size() + 2) return std::nullopt;
  if (!name.starts_with(stem) || name[stem.size()] != '.') return std::nullopt;
  if (!name.ends_with(extension) || name[name.size() - extension.size() - 1] != '.') return std::nullopt;
  return pid_of(name.substr(stem.size() + 1, name.size() - stem.size() - extension.size() - 2));
}

// Only "no such process" or a process that has ended and waits to be reaped
// counts as gone: a process of another user still runs.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto stat = read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return false;
  // "{pid} ({name}) {state} ...", where the name may hold anything.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

bool made_by_us(const struct ::stat& st) { return st.st_uid == ::geteuid(); }

// Removes `entry` when it is a regular file of ours; unlink never follows a link.
void remove_file(const std::filesystem::path& entry) {
  struct ::stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !made_by_us(st)) return;
  ::unlink(entry.c_str());
}

// Each entry of `folder` whose name `writer` gives a process id that is gone:
// a regular file of ours is removed, and a folder of ours when `inside` is the
// only thing in it (it is removed first, if it is a regular file of ours).
template <typename Writer>
void remove_stale(const std::filesystem::path& folder, Writer writer, std::string_view inside = {}) {
  std::error_code ec;
  const auto dir = folder.empty() ? std::filesystem::path(".") : folder;
  const pid_t self = ::getpid();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = writer(name);
    if (!pid || *pid == self || !process_gone(*pid)) continue;
    struct ::stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !made_by_us(st)) continue;
    if (S_ISREG(st.st_mode)) {
      ::unlink(it->path().c_str());
    } else if (S_ISDIR(st.st_mode) && !inside.empty()) {
      remove_file(it->path() / inside);
      // Fails unless the folder is empty now: anything else in it stays.
      ::rmdir(it->path().c_str());
    }
  }
}

}  // namespace

void remove_stale_prefixed(const std::filesystem::path& folder, std::string_view prefix) {
  remove_stale(folder, [prefix](std::string_view name) { return writer_of(name, prefix, false); });
}

void remove_stale_temps(const std::filesystem::path& final_path, std::string_view part_extension) {
  const std::string name = final_path.filename().string();
  const std::string prefix = fmt::format(".{}.", name);
  const std::string stem = final_path.stem().string();
  remove_stale(
      final_path.parent_path(),
      [&](std::string_view entry) {
        if (auto pid = writer_of(entry, prefix, true)) return pid;
        if (part_extension.empty()) return std::optional<pid_t>();
        return part_writer_of(entry, stem, part_extension);
      },
      name);
}

namespace {

// A new file under `path`, never one that is there already: an existing name,
// a link among them, fails with EEXIST and is left as it was.
int create_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Unique names can still meet a file of a process that had the same id once.
constexpr int kUniqueTries = 100;

// A new file at `temp`, or when something answers to that name already, at a
// unique name beside `final_path`, which `temp` then holds: its descriptor, or
// -1 with errno set.
int create_temp(const std::filesystem::path& final_path, std::filesystem::path& temp) {
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) temp = unique_temp_path(final_path);
    const int fd = create_new(temp);
    // Whatever has that name is the user's or an earlier writer's: it is left
    // alone, and this file is written under a name nobody else uses.
    if (fd >= 0 || errno != EEXIST || attempt == kUniqueTries) return fd;
  }
}

}  // namespace

Result<void> write_via(const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                       std::string_view bytes) {
  auto temp = temp_path;
  {
    Fd f{create_temp(final_path, temp)};
    if (f.fd < 0) return fail_errno(errno);
    auto written = write_all(f.fd, bytes);
    if (written && ::fsync(f.fd) != 0) written = fail_errno(errno);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && written) written = fail_errno(errno);
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail_errno(err);
  }
  return {};
}

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The system call itself: not every C library declares the wrapper.
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kNoReplace) == 0) return {};
  const int err = errno;
  if (err != EEXIST) return fail_errno(err);
  struct ::stat a {}, b {};
  if (::lstat(from.c_str(), &a) != 0 || ::lstat(to.c_str(), &b) != 0) return fail_errno(err);
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return fail_errno(err);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Result<void> write_atomic(const std::filesystem::path& final_path, std::string_view bytes) {
  remove_stale_temps(final_path);
  return write_via(unique_temp_path(final_path), final_path, bytes);
}

namespace {

constexpr std::size_t kOutputBuffer = 8192;
constexpr std::uint64_t kCopyPiece = 64 * 1024 * 1024;

bool copy_unsupported(int err) { return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

Result<OutputFile> OutputFile::create(std::filesystem::path final_path, std::filesystem::path temp) {
  const int fd = create_temp(final_path, temp);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("creating {}", temp.string())));
  return OutputFile(fd, std::move(final_path), std::move(temp));
}

Result<OutputFile> OutputFile::create(std::filesystem::path final_path) {
  auto temp = unique_temp_path(final_path);
  return create(std::move(final_path), std::move(temp));
}

OutputFile::OutputFile(int fd, std::filesystem::path final_path, std::filesystem::path temp)
    : fd_(fd), final_(std::move(final_path)), temp_(std::move(temp)) {
  buffer_.reserve(kOutputBuffer);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      keep_(other.keep_),
      forced_(other.forced_),
      final_(std::move(other.final_)),
      temp_(std::move(other.temp_)),
      buffer_(std::move(other.buffer_)),
      stopped_(std::move(other.stopped_)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  // Only the file this object created: never whatever else has that name.
  if (owned_ && !keep_) ::unlink(temp_.c_str());
}

Result<void> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  if (cancel::now(stopped_)) return fail(cancel::cancelled());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::flush() {
  auto ok = write_all(buffer_);
  buffer_.clear();
  return ok;
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kOutputBuffer) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto ok = flush(); !ok) return ok;
  if (bytes.size() < kOutputBuffer) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  return write_all(bytes);
}

Result<void> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto ok = flush(); !ok) return ok;
  if (cancel::now(stopped_)) return fail(cancel::cancelled());
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> OutputFile::copy_from(int from, std::uint64_t offset, std::uint64_t len) {
  if (auto ok = flush(); !ok) return ok;
  auto in = static_cast<loff_t>(offset);
  while (len > 0) {
    if (cancel::now(stopped_)) return fail(cancel::cancelled());
    // Pieces small enough that a stop request is heard in a fraction of a second.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len, kCopyPiece));
    const ssize_t n = ::copy_file_range(from, &in, fd_, nullptr, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copy_unsupported(errno)) break;
      return fail_errno(errno);
    }
    if (n == 0) return fail("the source ended early");
    len -= static_cast<std::uint64_t>(n);
  }
  // Where the kernel cannot copy between these two files, by reading.
  std::vector<std::uint8_t> chunk(len > 0 ? std::size_t{1} << 20 : 0);
  while (len > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len, chunk.size()));
    const ssize_t n = ::pread(from, chunk.data(), want, in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail("the source ended early");
    if (auto ok = write_all(std::span(chunk.data(), static_cast<std::size_t>(n))); !ok) return ok;
    in += n;
    len -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> OutputFile::close() {
  if (fd_ < 0) return fail("the file is closed already");
  if (auto ok = flush(); !ok) return ok;
  if (forced_ && ::fsync(fd_) != 0) return fail_errno(errno);
  // Only a start: the disk then writes this file while the next are made, and
  // a failure of it is told by the sync that waits for it.
  if (!forced_) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(std::exchange(fd_, -1)) != 0) return fail_errno(errno);
  return {};
}

Result<void> OutputFile::rename_into_place() {
  if (fd_ >= 0) return fail("the file is still open");
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    keep_ = true;
    return fail(Error::from_errno(errno).context(fmt::format("renaming to {}", final_.string())));
  }
  owned_ = false;
  return {};
}

Result<void> OutputFile::commit() {
  if (auto ok = close(); !ok) return ok;
  return rename_into_place();
}

Result<TempFolder> TempFolder::create(std::filesystem::path final_path) {
  for (int attempt = 1;; ++attempt) {
    auto folder = unique_temp_path(final_path);
    // mkdir never follows a link and fails on any name in use.
    if (::mkdir(folder.c_str(), 0700) == 0) return TempFolder(std::move(final_path), std::move(folder));
    if (errno != EEXIST || attempt == kUniqueTries) {
      return fail(Error::from_errno(errno).context(fmt::format("creating {}", folder.string())));
    }
  }
}

TempFolder::TempFolder(std::filesystem::path final_path, std::filesystem::path folder)
    : final_(std::move(final_path)), folder_(std::move(folder)), output_(folder_ / final_.filename()) {}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : final_(std::move(other.final_)), folder_(std::exchange(other.folder_, {})), output_(std::move(other.output_)) {}

TempFolder::~TempFolder() {
  if (folder_.empty()) return;
  // The child may have left a half-written file; nothing else can be there.
  ::unlink(output_.c_str());
  ::rmdir(folder_.c_str());
}

Result<void> TempFolder::rename_into_place() {
  if (::rename(output_.c_str(), final_.c_str()) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("renaming to {}", final_.string())));
  }
  return {};
}

Result<void> sync_file_system(const std::filesystem::path& folder) {
  const auto failed = [&](int err) {
    return fail(Error::from_errno(err).context(fmt::format("forcing {} to disk", folder.string())));
  };
  Fd f{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return failed(errno);
  if (::syncfs(f.fd) != 0) return failed(errno);
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
  // Closing the only descriptor of the open file releases its lock.
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The descriptor of `path` with its lock taken, tried again while another
// holder keeps it: until `deadline` when one is given, and while `stopped`
// does not ask.
Result<int> take_lock(const std::filesystem::path& path, std::optional<std::chrono::steady_clock::time_point> deadline,
                      const cancel::Stopped& stopped, std::chrono::milliseconds wait) {
  // Reading only: an existing file of that name is locked, never changed.
  Fd f{::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
  if (f.fd < 0) return fail_errno(errno);
  struct ::stat st {};
  if (::fstat(f.fd, &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));
  // The kernel has no timed wait for this lock: it is tried again at growing
  // intervals, short at first since holders keep it for the time of one write.
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail_errno(errno);
    if (cancel::now(stopped)) return fail(cancel::cancelled());
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration nap = pause;
    if (deadline) {
      if (now >= *deadline) {
        return fail(fmt::format("timed out after {} ms waiting for another writer's lock on {}", wait.count(),
                                path.string()));
      }
      nap = std::min<std::chrono::steady_clock::duration>(nap, *deadline - now);
    }
    std::this_thread::sleep_for(nap);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(16));
  }
  return std::exchange(f.fd, -1);
}

}  // namespace

Result<FileLock> lock_exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  auto fd = take_lock(path, std::chrono::steady_clock::now() + wait, {}, wait);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FileLock(*fd);
}

Result<FileLock> lock_exclusive(const std::filesystem::path& path, const cancel::Stopped& stopped) {
  auto fd = take_lock(path, std::nullopt, stopped, {});
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FileLock(*fd);
}

}  // namespace runtime::fs
