#include "runtime/fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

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

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  if (!all_digits(rest) || rest.size() > 9) return std::nullopt;
  const long pid = std::stol(std::string(rest));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Only "no such process" counts as gone: a process of another user still runs.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_stale(const std::filesystem::path& folder, std::string_view prefix, bool serial_required) {
  std::error_code ec;
  const auto dir = folder.empty() ? std::filesystem::path(".") : folder;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = writer_of(name, prefix, serial_required);
    if (!pid || *pid == ::getpid() || !process_gone(*pid)) continue;
    // unlink never follows a link and fails on a folder, which no writer makes.
    ::unlink(it->path().c_str());
  }
}

}  // namespace

void remove_stale_temps(const std::filesystem::path& folder, std::string_view prefix) {
  remove_stale(folder, prefix, false);
}

void remove_stale_temps(const std::filesystem::path& final_path) {
  remove_stale(final_path.parent_path(), fmt::format(".{}.", final_path.filename().string()), true);
}

Result<void> write_via(const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                       std::string_view bytes) {
  {
    Fd f{::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return fail_errno(errno);
    auto written = write_all(f.fd, bytes);
    if (written && ::fsync(f.fd) != 0) written = fail_errno(errno);
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0 && written) written = fail_errno(errno);
    if (!written) {
      ::unlink(temp_path.c_str());
      return written;
    }
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return fail_errno(err);
  }
  return {};
}

Result<void> write_atomic(const std::filesystem::path& final_path, std::string_view bytes) {
  auto written = write_via(unique_temp_path(final_path), final_path, bytes);
  if (written) remove_stale_temps(final_path);
  return written;
}

}  // namespace runtime::fs
