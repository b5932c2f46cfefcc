// File helpers behind the rule that a kept document is never half-written:
// whole-file reads with OS errors as values, and writes that go to a temporary
// file in the same folder and are renamed over the final name.
// Safe from any thread; two writers of one file never share a temporary name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace runtime::fs {

// The whole content of a regular file. A missing file gives an error whose
// `is_not_found()` is true. Opening never blocks: anything but a regular file
// under the name (a folder, a FIFO, a device) is refused, and a file larger
// than `max_bytes` is an error rather than a read without end.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Writes `bytes` to the file in one write, creating or truncating it in place
// (the small files: preferences, hand-off requests).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// A temporary name beside `final_path` that no other writer in this or another
// process uses at the same time: ".{name}.{pid}.{serial}.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& final_path);

// Removes the temporary files that writers which no longer run left beside
// `final_path` (a writer killed between its write and its rename): the names
// unique_temp_path gives it, whose process id is not a running process. A live
// process's temporary files are never touched. Failures are ignored.
void remove_stale_temps(const std::filesystem::path& final_path);

// The same for another naming scheme: the files of `folder` named
// "{prefix}{pid}.tmp" or "{prefix}{pid}.{serial}.tmp".
void remove_stale_temps(const std::filesystem::path& folder, std::string_view prefix);

// Writes `bytes` to `temp_path` (flushed to the disk), then renames it over
// `final_path`. On failure the final file is untouched and the temporary file is
// removed.
Result<void> write_via(const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                       std::string_view bytes);

// write_via with a unique temporary name; a successful write then removes the
// stale temporary files of `final_path` (remove_stale_temps).
Result<void> write_atomic(const std::filesystem::path& final_path, std::string_view bytes);

}  // namespace runtime::fs
