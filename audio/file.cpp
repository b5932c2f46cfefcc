/*
 * Owns a read-only descriptor and reads at explicit offsets. `pread` leaves the file position
 * alone, so reads through one descriptor don't disturb each other.
 */
#include "audio/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace velmorin_audio::file {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

runtime::Result<File> File::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::fail(runtime::Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
  return File(fd);
}

runtime::Result<std::uint64_t> File::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return runtime::fail_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// A count below the buffer's size means the file ended: 100 bytes asked at offset 950 of 1000
// return 50.
runtime::Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::fail_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Here a short read is an error, though `buf` may already be partly overwritten.
runtime::Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf) {
  auto n = read_at(fd, offset, buf);
  if (!n) return runtime::fail(n.error());
  if (*n < buf.size()) return runtime::fail("failed to fill whole buffer");
  return {};
}

}  // namespace velmorin_audio::file
