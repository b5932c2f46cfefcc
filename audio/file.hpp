// A read-only file handle of the decoding and indexing code: an owned descriptor
// with positioned reads, so several readers of one recording never disturb each
// other's file position. One owner at a time; may move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "runtime/error.hpp"

namespace velmorin_audio::file {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens for reading; the OS error under "opening {}" on failure.
  static runtime::Result<File> open(const std::filesystem::path& path);

  int fd() const { return fd_; }
  // The file's size now, from its metadata.
  runtime::Result<std::uint64_t> size() const;

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads up to `buf.size()` bytes at `offset`, retrying after interruptions and
// short reads; fewer bytes only at the end of the file.
runtime::Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf);

// Reads exactly `buf.size()` bytes at `offset`; a short file is an error.
runtime::Result<void> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buf);

}  // namespace velmorin_audio::file
