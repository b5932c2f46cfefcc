// Track export writes the files of an export's jobs (`audio/export_job`), as
// byte copies of the source (WAV data, MP3 frames behind a new information
// frame) or as encodings (`audio/transcode`); it runs on the export worker's
// thread, with track writers of its own beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "audio/denoise.hpp"
#include "audio/export_job.hpp"
#include "audio/scan.hpp"
#include "core/export.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

// `export` is a C++ keyword, so the module's namespace carries a trailing underscore.
namespace velmorin_audio::export_ {

// Whether the tracks of this recording can be byte-copied, as its analysis
// found (`scan::Scan::copyable`): reads no file, so a render may ask. Any
// thread.
inline bool can_copy(const scan::Scan& scan) { return scan.copyable; }

// A frame header rewritten for a frame of our own (no CRC, no padding) at the
// lowest bit rate that holds `payload` bytes after its side information.
struct RoomyHeader {
  std::size_t size = 0;                 // the frame's length in bytes
  std::array<std::uint8_t, 4> header{};  // the new header bytes
  std::size_t side = 0;                 // length of its side information
};
runtime::Result<RoomyHeader> roomy_header(std::array<std::uint8_t, 4> header, std::size_t payload);

// The most tracks an export writes side by side.
inline constexpr std::size_t kMaxWorkers = 8;
// How many tracks an export writes side by side unless told: one per core,
// at most `kMaxWorkers`.
std::size_t default_workers();

// Writes every job's file, each under its name with the extension "part"
// (`runtime::fs::part_path`) and renamed when complete, after removing what a
// killed export of these files left (`runtime::fs::remove_stale_temps`). Up to `workers` tracks (0: `default_workers()`) are
// written side by side on threads "velmorin-track", the calling thread being
// one of them; they take the jobs in order and share the cores (a FLAC
// encoder's threads count against its track's share). The files are the same
// whatever the count, and they are renamed into place in the order of the
// jobs, so `progress` gets the number of files in place, in order, each count
// once, called on any of those threads but never two at once. The first
// failing job (in the order of the jobs) ends the call with its error: the
// files before it are in place, none after it. A disk that fills leaves as
// many files as one writer would: the jobs from the first missing one are
// then written again one after the other. `stopped`, asked as the files are
// written and before each rename, stops every track: the files in place are
// those that were when it was asked, the call fails with
// `cancel::cancelled()` and leaves no "part" file. `stopped` and `progress`
// must bear being called from those threads. A success returns once the
// files are on disk, names and all. Runs on the export worker's thread.
runtime::Result<void> export_with(const std::filesystem::path& path, const scan::Scan& scan,
                                  std::span<const ExportJob> jobs, const velmorin_core::export_::Profile& profile,
                                  const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength,
                                  const std::function<void(std::size_t)>& progress,
                                  const runtime::cancel::Stopped& stopped = {}, std::size_t workers = 0);

}  // namespace velmorin_audio::export_
