// Mirroring an open recordings folder into the shared media library, so the
// sister applications, the library view and the assistant's library tools see
// each recording taken up here, with its exported tracks.
// Synchronous; called on the blocking pool by the window's folder loop and on
// the assistant server's thread, one call at a time per process.
#pragma once

#include <filesystem>
#include <vector>

namespace velmorin::library {

// Brings the library in line with one folder: one item per recording that has an
// edit in the folder's cutlist, and this application's items that point into
// the folder without matching a recording there removed. Failures are absorbed;
// when the folder or its cutlist cannot be read, no item is removed.
void sync_folder(const std::filesystem::path& folder);

// The audio files directly in the recording's export folder, sorted by path;
// empty when it has none or it cannot be listed.
std::vector<std::filesystem::path> tracks_of(const std::filesystem::path& recording);

}  // namespace velmorin::library
