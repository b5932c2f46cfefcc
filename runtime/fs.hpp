// File helpers behind the rule that a kept document is never half-written:
// whole-file reads with OS errors as values, and writes that go to a temporary
// file in the same folder and are renamed over the final name.
// Safe from any thread; two writers of one file never share a temporary name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace runtime::fs {

// The whole content of a file. A missing file gives an error whose
// `is_not_found()` is true.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` to the file in one write, creating or truncating it in place
// (the small files: preferences, hand-off requests).
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// A temporary name beside `final_path` that no other writer in this or another
// process uses at the same time: ".{name}.{pid}.{serial}.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& final_path);

// Writes `bytes` to `temp_path` (flushed to the disk), then renames it over
// `final_path`. On failure the final file is untouched and the temporary file is
// removed.
Result<void> write_via(const std::filesystem::path& temp_path, const std::filesystem::path& final_path,
                       std::string_view bytes);

// write_via with a unique temporary name.
Result<void> write_atomic(const std::filesystem::path& final_path, std::string_view bytes);

}  // namespace runtime::fs
