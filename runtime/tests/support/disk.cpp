#include "runtime/tests/support/disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace runtime::testing {
namespace fs = std::filesystem;

namespace {

// The page cache's state of a file range (Linux 6.5), as <linux/mman.h> of a
// newer kernel declares it.
struct CachestatRange {
  std::uint64_t off = 0;
  std::uint64_t len = 0;  // 0: to the end of the file
};
struct Cachestat {
  std::uint64_t nr_cache = 0;
  std::uint64_t nr_dirty = 0;
  std::uint64_t nr_writeback = 0;
  std::uint64_t nr_evicted = 0;
  std::uint64_t nr_recently_evicted = 0;
};
constexpr long kCachestat = 451;  // the same number on every architecture

}  // namespace

SmallDisk::SmallDisk(fs::path where, std::uint64_t bytes) : path_(std::move(where)) {
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (ec) {
    why_ = "cannot make " + path_.string() + ": " + ec.message();
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // Detached, so that a file the test still holds open does not keep it.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

std::optional<std::uint64_t> unwritten_pages(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  CachestatRange range;
  Cachestat stat;
  const long ok = ::syscall(kCachestat, fd, &range, &stat, 0);
  ::close(fd);
  if (ok != 0) return std::nullopt;
  return stat.nr_dirty + stat.nr_writeback;
}

bool tells_written_pages(const fs::path& folder) {
  const fs::path probe = folder / ".written-pages-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<char> bytes(1 << 16, 'x');
  bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const auto before = unwritten_pages(probe);
  wrote = wrote && ::fsync(fd) == 0;
  const auto after = unwritten_pages(probe);
  ::close(fd);
  ::unlink(probe.c_str());
  return wrote && before && after && *before > 0 && *after == 0;
}

}  // namespace runtime::testing
