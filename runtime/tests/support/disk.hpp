// Test helpers for what a disk does: a file system of a few megabytes that
// fills up, and whether a file's written pages have reached the disk. Any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// How many pages of `file` the system holds written but not yet on the disk
// (dirty or being written back); none where the system cannot tell (before
// Linux 6.5) or the file cannot be opened.
std::optional<std::uint64_t> unwritten_pages(const std::filesystem::path& file);

// Whether unwritten_pages tells, on the file system of `folder`, a file just
// written from one forced to disk (a tmpfs holds every page unwritten for
// good; a kernel without the call tells nothing): tries it on a file of its own.
bool tells_written_pages(const std::filesystem::path& folder);

}  // namespace runtime::testing
