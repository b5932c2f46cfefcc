// Which files of a folder are recordings, in which order they are listed,
// which are videos, their display names, and the path a recording gets when the
// user gives it a title as its new name.
// Pure functions of paths and one directory listing; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace velmorin_core {

// A recording's key: its file name with invalid UTF-8 replaced, empty when it
// has none. It is the name the recording is listed under, and it names its
// edit in the cutlist, its undo history and its export status.
std::string key_of(const std::filesystem::path& path);

struct Recording {
  std::filesystem::path path;
  // Its key (`key_of`).
  std::string name() const;
  friend bool operator==(const Recording&, const Recording&) = default;
};

inline constexpr std::string_view kAudioExtensions[] = {"mp3", "wav"};
inline constexpr std::string_view kVideoExtensions[] = {"mp4", "m4v", "mov"};

// The regular files (links followed) directly in `folder` with a recording
// extension, except names beginning with "._", in the byte order of their
// lower-cased names (equal names in the listing's order). Only the failure to
// open the folder is an error.
runtime::Result<std::vector<std::filesystem::path>> list_recordings(const std::filesystem::path& folder);

// What the listing orders by: the lower-cased file name with invalid UTF-8
// replaced, compared byte by byte (empty for a path without a file name).
std::string listing_key(const std::filesystem::path& path);

// The extension, compared with ASCII case ignored, is one of `extensions`.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> extensions);
bool is_recording(const std::filesystem::path& path);
bool is_video(const std::filesystem::path& path);

// The path with the sanitised title as its name and the old extension; none
// when that is the current path.
std::optional<std::filesystem::path> renamed(const std::filesystem::path& path, std::string_view title);

}  // namespace velmorin_core
