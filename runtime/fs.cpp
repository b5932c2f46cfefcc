#include "runtime/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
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
  return write_via(unique_temp_path(final_path), final_path, bytes);
}

}  // namespace runtime::fs
