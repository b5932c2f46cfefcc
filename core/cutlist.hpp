// The per-folder cutlist document: the folder's export settings and the edit of
// every recording, keyed by file name; its file names, loading (with the legacy
// name as fallback) and saving, and its JSON form.
// Values and functions of one thread at a time; the window and the assistant
// server may load and save the same file from two processes: every save goes
// through its own temporary file and one rename, so a reader sees the old or
// the new document whole, and of two saves the later rename wins. The
// application's writers merge and save under the lock `kLockFileName`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/edit.hpp"
#include "core/export.hpp"
#include "runtime/error.hpp"

namespace velmorin_core::cutlist {

inline constexpr std::string_view kFileName = "velmorin.cutlist.json";
inline constexpr std::string_view kLegacyFileName = "corvanel.cutlist.json";
// The writers' advisory lock beside the cutlist: an empty file, hidden, whose
// extension no listing takes for a recording; it stays between saves.
inline constexpr std::string_view kLockFileName = ".velmorin.cutlist.lock";
// Larger files are refused unread: a thousand three-hour recordings with every
// split titled stay far below it.
inline constexpr std::uint64_t kMaxBytes = 256ull << 20;

struct Cutlist {
  // Read and written back unchanged.
  std::uint32_t version = 1;
  export_::ExportSettings export_;
  // By file name, in byte order.
  std::map<std::string, edit::RecordingEdit> recordings;

  friend bool operator==(const Cutlist&, const Cutlist&) = default;

  // The folder's document; the default one when neither file exists. An
  // unreadable or invalid cutlist is an error, never a reason to read the
  // legacy file, and so is anything but a regular file under the name (a FIFO,
  // a device) or one larger than kMaxBytes. Loading never writes.
  static runtime::Result<Cutlist> load(const std::filesystem::path& folder);
  // Replaces the folder's cutlist, then deletes the legacy file.
  runtime::Result<void> save(const std::filesystem::path& folder) const;

  // The document text: pretty JSON in declared order, no final line break.
  std::string to_json() const;
  // Errors read "{} at line {} column {}".
  static runtime::Result<Cutlist> from_json(std::string_view bytes);
};

}  // namespace velmorin_core::cutlist
