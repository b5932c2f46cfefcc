// Test helpers for what a disk does: a file system of a few megabytes that
// fills up. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace runtime::testing {

// A file system of `bytes` (a tmpfs, so that it fills the same way at every
// run) mounted on the folder `where`, made when missing, and unmounted when
// this goes away. Mounting needs root: where it cannot be made, `mounted()`
// is false and `why()` tells why, for the test to skip.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path where, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace runtime::testing
