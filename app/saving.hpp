// The cutlist's saving and reloading: the stamps of the folder's cutlist file,
// the merge that lets the window and the assistant servers write that one file
// from processes of their own, and the editor's operations that write it and
// take another writer's changes back in.
//
// Threads: the stamps and `save_merged` are plain functions for any thread;
// the `App` operations defined here belong to the UI thread, as all of App's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/cutlist.hpp"
#include "runtime/error.hpp"

namespace velmorin::state {

using velmorin_core::cutlist::Cutlist;

// What the cutlist file looked like when last written or read: its
// modification time and its size.
struct Stamp {
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The modification time of the folder's "velmorin.cutlist.json"; none when it
// cannot be read (no file, no access).
std::optional<std::filesystem::file_time_type> cutlist_mtime(const std::filesystem::path& folder);
std::optional<Stamp> cutlist_stamp(const std::filesystem::path& folder);

// Writes `document` as the folder's cutlist without losing another writer's
// work (the assistant servers write the same file): the disk's entries are
// kept for every recording whose entry in `document` is still as in `base`
// (the document as last read or written), and so are the disk's export
// settings when `document` has not changed them; of one recording changed on
// both sides, this later write wins. Reading, merging and renaming happen
// under the folder's cutlist lock (`kLockFileName`); when another writer
// keeps it for more than a few seconds nothing is written and the error says
// so. Gives the merged document when it differs from `document`, none when
// `document` was written as it is.
runtime::Result<std::optional<Cutlist>> save_merged(const std::filesystem::path& folder, const Cutlist& document,
                                                    const Cutlist& base);

}  // namespace velmorin::state
