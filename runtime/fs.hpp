// File helpers behind the rule that a kept document is never half-written:
// whole-file reads with OS errors as values, and writes that go to a temporary
// file in the same folder and are renamed over the final name (whole documents
// at once, or the streams of exported files through `OutputFile`).
// Safe from any thread; two writers of one file never share a temporary name.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

namespace runtime::fs {

// The whole content of a regular file. A missing file gives an error whose
// `is_not_found()` is true. Opening never blocks: anything but a regular file
// under the name (a folder, a FIFO, a device) is refused, and a file larger
// than `max_bytes` is an error rather than a read without end. Every reader of
// a file the program keeps passes the bound of its kind: the file is read
// into memory whole, and one replaced by a sparse file of terabytes must be
// refused, not allocated for.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Writes `bytes` to the file in one write, creating or truncating it in place
// (the small files: preferences, hand-off requests).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// A temporary name beside `final_path` that no other writer in this or another
// process uses at the same time: ".{name}.{pid}.{serial}.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& final_path);

// The temporary name of `final_path` that says what it becomes and which
// process writes it: its stem, this process's id and `extension`, so that
// "07 - Song.mp3" is written as "07 - Song.{pid}.part" ("cut.wav" with
// "wav.part" as "cut.{pid}.wav.part"). Such a name can be in use already (a
// process that had this id once, another writer of the same final name), so
// it is only ever made with `OutputFile::create`, which then takes a unique
// name instead.
std::filesystem::path part_path(const std::filesystem::path& final_path, std::string_view extension = "part");

// Every temporary file is named for its writer's process, and a writer that
// was killed leaves its file behind. A job sweeps those of what it is about
// to write before it starts, under one rule: only a name of the program's own
// scheme whose process id is not a running process (an ended process nobody
// has reaped yet counts as gone; an id in use again, by any process, keeps
// the file), and only a regular file of this user's, never what a link points
// to. Failures are ignored.

// The stale temporary files of `final_path`: the names unique_temp_path gives
// it, the folders `TempFolder` makes for it (with the one file a child wrote
// inside), and, for a writer that uses them, the names part_path gives it with
// `part_extension`.
void remove_stale_temps(const std::filesystem::path& final_path, std::string_view part_extension = {});

// The same for another naming scheme: the files of `folder` named
// "{prefix}{pid}.tmp" or "{prefix}{pid}.{serial}.tmp".
void remove_stale_prefixed(const std::filesystem::path& folder, std::string_view prefix);

// Writes `bytes` to a new file `temp_path` (flushed to the disk), then renames
// it over `final_path`. Something already answering to `temp_path` (a file, a
// folder, a link) is never opened, written or removed: the bytes then go under
// a unique name instead. On failure the final file is untouched and the
// temporary file this call made is removed.
Result<void> write_via(const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                       std::string_view bytes);

// Gives `from` the name `to` unless something already answers to `to`: the
// test and the rename are one step, so a file made there meanwhile is never
// replaced (the error is then "File exists"). Only when the entry at `to` is
// `from` itself (a file system that ignores letter case) is it renamed
// plainly, which changes the letter case of its name.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// write_via with a unique temporary name, after removing the stale temporary
// files of `final_path` (remove_stale_temps).
Result<void> write_atomic(const std::filesystem::path& final_path, std::string_view bytes);

// A file written under a temporary name beside its final one and renamed into
// place when complete: buffered writes (interruptions retried), copies from
// another file inside the kernel where it can, and at the end the data forced
// to disk before the rename, so a crash never leaves a torn or empty file
// under the final name. Until then an existing file of that name stays as it
// was. Dropped before `commit`, it removes its temporary file, and only the
// file it created. One owner at a time; may move between threads.
class OutputFile final : public bytes::Sink {
 public:
  // Creates `temp` as a new file for writing, permission bits 666 under the
  // umask; the OS error under "creating {temp}" on failure. Something already
  // answering to `temp` (a file, a folder, a link) is never opened, written or
  // removed: the file is then made under a unique name instead (`temp_path`
  // tells which).
  static Result<OutputFile> create(std::filesystem::path final_path, std::filesystem::path temp);
  // The same under a unique temporary name (`unique_temp_path`).
  static Result<OutputFile> create(std::filesystem::path final_path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile() override;

  Result<void> write(std::span<const std::uint8_t> bytes) override;
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  // Appends `len` bytes of the open file `from`, starting at `offset`.
  // Fails when `from` ends first.
  Result<void> copy_from(int from, std::uint64_t offset, std::uint64_t len);

  // Flushes, forces the data to disk (unless `unforced`) and closes; the
  // temporary file is still removed when this is dropped unrenamed.
  Result<void> close();
  // From now on `close` only starts the data's way to the disk and does not
  // wait for it: for the files of a batch whose writer must not wait for the
  // disk once per file (exported tracks), made durable all at once after the
  // last with `sync_file_system`, by which time most of it is written.
  void unforced() { forced_ = false; }
  // Renames the closed temporary file over the final name ("renaming to
  // {final}" on failure). A failed rename leaves the complete temporary file.
  Result<void> rename_into_place();
  // `close`, then `rename_into_place`.
  Result<void> commit();
  // Keeps the temporary file when this is dropped unrenamed.
  void keep() { keep_ = true; }
  // From now on every write and copy fails with `cancel::cancelled()` once
  // `stopped` asks to stop (checked at each flush of the buffer and between
  // the pieces of a copy), so that any writer of this file stops with it.
  void stop_when(cancel::Stopped stopped) { stopped_ = std::move(stopped); }

  const std::filesystem::path& temp_path() const { return temp_; }
  const std::filesystem::path& final_path() const { return final_; }

 private:
  OutputFile(int fd, std::filesystem::path final_path, std::filesystem::path temp);
  Result<void> flush();
  Result<void> write_all(std::span<const std::uint8_t> bytes);

  int fd_ = -1;
  bool owned_ = true;  // the temporary file is ours to remove
  bool keep_ = false;
  bool forced_ = true;
  std::filesystem::path final_;
  std::filesystem::path temp_;
  std::vector<std::uint8_t> buffer_;
  cancel::Stopped stopped_;
};

// A folder of this process's own beside `final_path`, for a child program that
// opens its output by name, truncating and following links as FFmpeg does:
// nobody can have put anything into a folder made just now, so the child
// writes only a file of its own. Dropped before `rename_into_place`, it
// removes that file and itself, never anything that was there before. One
// owner at a time; may move between threads.
class TempFolder final {
 public:
  // Makes the folder under a unique temporary name (unique_temp_path), mode
  // 700; the OS error under "creating {folder}" on failure.
  static Result<TempFolder> create(std::filesystem::path final_path);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  // The name to hand the child: the final file name inside the folder.
  const std::filesystem::path& output() const { return output_; }
  const std::filesystem::path& final_path() const { return final_; }
  // Renames what the child wrote over the final name (the OS error under
  // "renaming to {final}" on failure); the folder goes when this is dropped.
  Result<void> rename_into_place();

 private:
  TempFolder(std::filesystem::path final_path, std::filesystem::path folder);
  std::filesystem::path final_;
  std::filesystem::path folder_;
  std::filesystem::path output_;
};

// Forces to disk everything written to the file system that holds `folder`:
// the data of its files, their names and the folders made for them, waiting
// for the disk once however many files there are. A record that names files
// written unforced is written after this, so that after a power loss it never
// names files that are not there or empty. "forcing {folder} to disk" over
// the OS error on failure, which includes a write-back that failed earlier.
Result<void> sync_file_system(const std::filesystem::path& folder);

// An exclusive advisory lock (flock) on a file, held until this is dropped.
// Holders of the lock of one path, in this or any other process, exclude one
// another; nothing else is kept from the file or from what the lock guards.
// One owner at a time; may move between threads.
class FileLock final {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait);
  friend Result<FileLock> lock_exclusive(const std::filesystem::path& path, const cancel::Stopped& stopped);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the exclusive lock of `path`, creating it as an empty file (permission
// bits 666 under the umask) when missing. The file is only ever opened for
// reading, never through a symbolic link and never blocking on what is no
// regular file (such a name is refused), so no file is written through it. It
// stays when the lock is released: removing it would let a waiter lock a file
// that a newcomer no longer finds. While another holder keeps the lock, waits
// for it at most `wait`, then fails with "timed out after {} ms waiting for
// another writer's lock on {path}"; any other failure is the OS error.
Result<FileLock> lock_exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait);
// The same lock, waited for until it comes free, however long another holder
// keeps it, or until `stopped` asks: then it fails with `cancel::cancelled()`.
// For work already done whose outcome must still be recorded under it.
Result<FileLock> lock_exclusive(const std::filesystem::path& path, const cancel::Stopped& stopped);

}  // namespace runtime::fs
