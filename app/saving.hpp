// The cutlist's saving and reloading: the stamps of the folder's cutlist file,
// the merge that lets the window and the assistant servers write that one file
// from processes of their own, and the editor's operations that write it and
// take another writer's changes back in.
//
// The editor never waits for the disk: its writes and its once-a-second look
// at the file run on the process's document writer (`runtime::writer`), in
// order, and their reports come back to the UI thread as the replies of
// `runtime::writer::after_writing`, as the kit views' writes do. At most
// one write of the editor's cutlist is on the writer at a time; a change made
// meanwhile is written when its report has been taken, over the document that
// write left, so that the merge always compares with what this editor last
// knew of the disk.
//
// Threads: the stamps, `merge_changes` and `save_merged` are plain functions
// for any thread, and the writer calls them; `Saves` and the `App` operations
// defined here belong to the UI thread, as all of App's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/cutlist.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "runtime/fs.hpp"

namespace velmorin::state {

using velmorin_core::cutlist::Cutlist;

// What the cutlist file looked like when last written or read: which file it
// is, its modification time and its size. Every writer renames a new file into
// place, so another writer's file is another one even when it keeps the size
// and was written within the same tick of a coarse file-system clock.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of the folder's "velmorin.cutlist.json"; none when it cannot be
// read (no file, no access).
std::optional<Stamp> cutlist_stamp(const std::filesystem::path& folder);

// The folder's cutlist lock (`kLockFileName`), which every writer of the file
// holds around its reading and its rename: waited for a few seconds, as a
// holder keeps it for one read and one write of the file.
runtime::Result<runtime::fs::FileLock> lock_cutlist(const std::filesystem::path& folder);
// The same lock for the outcome of work already done (tracks exported, a copy
// written), which must still be written into the file: waited for until it
// comes free, or until `stopped` asks.
runtime::Result<runtime::fs::FileLock> lock_cutlist(const std::filesystem::path& folder,
                                                    const runtime::cancel::Stopped& stopped);

// What `save_merged` wrote: the merged document when it differs from the one
// given (none when that was written as it is), and the stamp of the file it
// renamed into place, read before the lock is let go, so that a writer taking
// the lock next leaves a file of another stamp.
struct Written {
  std::optional<Cutlist> merged;
  std::optional<Stamp> stamp;
};

// Writes `document` as the folder's cutlist without losing another writer's
// work (the assistant servers write the same file): the disk's entries are
// kept for every recording whose entry in `document` is still as in `base`
// (the document as last read or written), and so are the disk's export
// settings when `document` has not changed them; of one recording changed on
// both sides, this later write wins. Reading, merging, renaming and stamping
// happen under the folder's cutlist lock (`kLockFileName`); when another
// writer keeps it for more than a few seconds nothing is written and the
// error says so.
runtime::Result<Written> save_merged(const std::filesystem::path& folder, const Cutlist& document,
                                     const Cutlist& base);

// The merge of `save_merged` over documents in memory: `disk` with every
// recording entry and the export settings that `document` changed from `base`
// taken from `document`.
Cutlist merge_changes(Cutlist disk, const Cutlist& document, const Cutlist& base);

// ---- What the writer hands back

// A write of a cutlist: the document given, and the document the file holds
// now (merged with another writer's) or why nothing was written.
struct Saved {
  std::filesystem::path folder;
  Cutlist sent;
  runtime::Result<Cutlist> written;
  // The file's stamp as the write left it (`Written::stamp`); when nothing
  // was written, as the file stood after the attempt.
  std::optional<Stamp> stamp;
  // False for a write into a folder other than the one open.
  bool open_folder = true;
};

// A look at the cutlist file: its stamp now, whether it differs from the one
// last seen, and then the document and the folder's recordings as read (none
// when unreadable).
struct Checked {
  std::filesystem::path folder;
  std::optional<Stamp> stamp;
  bool changed = false;
  std::optional<Cutlist> document;
  std::vector<std::filesystem::path> listing;
};

using SaveReport = std::variant<Saved, Checked>;

// The editor's end of the document writer, shared by the copies of one App.
// Every field is the UI thread's.
struct Saves {
  // The tickets of the writer's jobs whose reports are not taken yet, in the
  // order given (`runtime::writer::reply_now`).
  std::deque<std::uint64_t> replies;
  // A write of the open folder's cutlist is on the writer, its report not
  // taken yet.
  bool writing = false;
  // A change to write once that report is taken.
  bool again = false;
  // Looks at the file not taken yet.
  std::size_t checking = 0;
};

}  // namespace velmorin::state
