// Exporting a recording's tracks: where they go. The export folder of a
// recording sits beside it and is named after it, which the mirroring into the
// shared library and the editor's renaming rely on.
// Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace velmorin::exporting {

// The recording's parent folder joined with its file name without extension
// (invalid UTF-8 replaced); none without a file name or a parent folder.
std::optional<std::filesystem::path> export_dir_of(const std::filesystem::path& recording);

}  // namespace velmorin::exporting
