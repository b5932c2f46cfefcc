// Moving a file to the desktop's Trash (the freedesktop.org layout: the file
// under "files", a ".trashinfo" beside it under "info" naming where it came
// from and when), so the user can restore it. Any thread.
#pragma once

#include <filesystem>

#include "runtime/error.hpp"

namespace velmorin::trash {

// Moves the file (a link itself, not its target) to the Trash of its file
// system: the user's own for a file on the home folder's device.
runtime::Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace velmorin::trash
