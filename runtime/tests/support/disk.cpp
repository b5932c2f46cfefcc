#include "runtime/tests/support/disk.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace runtime::testing {
namespace fs = std::filesystem;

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

}  // namespace runtime::testing
