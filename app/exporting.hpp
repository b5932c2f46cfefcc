// The export worker: turns one recording's edit and the folder's export
// settings into files, off the UI thread. The editor owns one `Exporter` for
// the window's life, queues one `Task` per recording and drains its `Event`s in
// the tick; the assistant's export tool runs the same work with `export_now`.
// `app/exporting.cpp` also defines the editor's `App` operations of the export
// commands and settings (declared in `app/state.hpp`, UI thread only).
// The export folder of a recording sits beside it and is named after it, which
// the mirroring into the shared library and the editor's renaming rely on.
// Threads: `Exporter::spawn`, `preview_of`, `task_for`, `export_dir_of` and bumping `cancel`
// on any thread; `run` on the worker thread "velmorin-export" or on the caller
// of `export_now`. The worker shares only the two channels and the cancel
// counter with the thread that queues tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/export.hpp"
#include "audio/scan.hpp"
#include "core/edit.hpp"
#include "core/export.hpp"
#include "core/loudness.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"

namespace velmorin::exporting {

// One recording's export order. It carries copies of everything it needs and
// shares only read-only data, so it outlives the editor state that queued it.
struct Task {
  std::string key;  // the recording's file name, invalid UTF-8 replaced
  std::filesystem::path path;
  std::vector<velmorin_audio::export_::ExportJob> jobs;  // one per planned track, in plan order
  std::filesystem::path folder;                          // the export folder
  velmorin_core::export_::Normalize normalize;
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  std::uint64_t generation = 0;  // the cancel counter when the task was queued
  std::shared_ptr<const velmorin_core::loudness::LoudnessMap> loudness;  // when measured before queueing
  velmorin_core::export_::Profile profile;  // the effective one: Original only when it can be copied
  bool is_video = false;
  std::uint8_t crf = 18;
  velmorin_core::export_::Denoise denoise = velmorin_core::export_::Denoise::Off;
  std::size_t tracks = 0;  // tracks of the plan, equal to the number of jobs
  // Audio tracks written side by side; 0 for one per core.
  std::size_t workers = 0;
};

// The export state of one recording, in the order the states follow.
struct Queued {};  // set by the editor when it queues the task
struct MeasuringLoudness {};
struct LearningNoise {};
struct InstallingFfmpeg {
  float fraction = 0;
};
struct Exporting {
  std::size_t done = 0;  // tracks written: the 0-based index of the current one
  std::size_t total = 0;
  float fraction = 0;  // of the current track; audio tracks stay at 0
};
struct Done {
  std::filesystem::path folder;
  std::size_t tracks = 0;
};
struct Failed {
  std::string message;
};
struct Cancelled {};
using ExportStatus =
    std::variant<Queued, MeasuringLoudness, LearningNoise, InstallingFfmpeg, Exporting, Done, Failed, Cancelled>;

// Queued up to Exporting: the export is still running or waiting.
bool is_pending(const ExportStatus& status);
// Done, Failed or Cancelled: nothing more will come for this task.
bool is_final(const ExportStatus& status);

// A message of the worker.
struct Loudness {
  std::filesystem::path path;
  // Just measured; the editor keeps it so that a later export need not measure again.
  std::shared_ptr<const velmorin_core::loudness::LoudnessMap> map;
};
struct Status {
  std::string key;
  // Two folders can hold recordings of one name: the path tells them apart.
  std::filesystem::path path;
  // The task's generation: a late report of an older task of the same
  // recording must not override a newer one.
  std::uint64_t generation = 0;
  ExportStatus status;
};
using Event = std::variant<Loudness, Status>;

// Read with atomic loads, changed only by an atomic increment.
using CancelCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What `Exporter::drain` saw.
struct Drained {
  // Every task queued before the drain has ended (false: the deadline passed,
  // or the worker has stopped).
  bool reached = false;
  // The worker's events taken while waiting, in order, for their owner to
  // handle as it handles those it takes itself.
  std::vector<Event> events;
};

// The worker's handle, held by the editor state.
struct Exporter {
  // Creates both channels and the counter (0) and starts the detached thread
  // "velmorin-export", which runs the queued tasks one at a time in arrival
  // order until every task sender is gone. Stops the program when the thread
  // cannot be started. Any thread.
  static Exporter spawn();

  runtime::channel::Sender<Task> tasks;
  runtime::channel::Receiver<Event> events;
  // Adding 1 cancels every task queued before, running or waiting.
  CancelCounter cancel;

  // Blocks until every task queued before the call has ended, or until
  // `deadline`: queues a marker task behind them and takes `events` until
  // the worker reports it. Only the thread that takes `events` (the editor's
  // UI thread), since the events before the marker's come back in `Drained`.
  Drained drain(std::chrono::steady_clock::time_point deadline);
};

// What exporting a recording writes, worked out once for the task and for the
// export bar's preview of it.
struct Preview {
  // The profile the tracks are written in: Original falls back to FLAC where
  // the source cannot be copied as it is.
  velmorin_core::export_::Profile profile;
  // Of every file written: "mp4" for a video; else by the profile, a copy
  // keeping the recording's own extension in lower case ("mp3" without one).
  std::string extension;
  // None when the recording has no export folder.
  std::optional<std::filesystem::path> folder;
  std::vector<velmorin_core::export_::PlannedTrack> tracks;
  bool video = false;
};

// The preview of exporting `path` with `settings`: the plan of `edit` (an
// empty edit when the cutlist has none). Reads no file, so that a render may
// ask; any thread.
Preview preview_of(const std::filesystem::path& path, const velmorin_audio::scan::Scan& analysis,
                   const std::optional<velmorin_core::edit::RecordingEdit>& edit,
                   const velmorin_core::export_::ExportSettings& settings);

// Why `task_for` made no task, or `refusal_in_folder` keeps a task from
// writing.
struct Refusal {
  enum class Kind {
    NoFolder,    // the recording has no export folder
    AllLeftOut,  // the export plan is empty
    SameStem,    // another recording of the folder exports into the same folder
    NotAFolder,  // something other than a folder has the export folder's name
  };
  Kind kind = Kind::NoFolder;
  std::filesystem::path other;  // SameStem: the other recording; NotAFolder: what is in the way

  // The text for the user about exporting `recording`.
  std::string message(const std::filesystem::path& recording) const;
};

// The task exporting `path` with `settings`: one job per planned track of
// `edit` (an empty edit when the cutlist has none). Refuses a recording
// without an export folder or without a track to write. Reads no file, so that
// the UI thread may queue an export; any thread.
std::expected<Task, Refusal> task_for(const std::filesystem::path& path,
                                      std::shared_ptr<const velmorin_audio::scan::Scan> scan,
                                      const std::optional<velmorin_core::edit::RecordingEdit>& edit,
                                      const velmorin_core::export_::ExportSettings& settings,
                                      std::shared_ptr<const velmorin_core::loudness::LoudnessMap> loudness,
                                      std::uint64_t generation);

// What keeps the task's tracks out of its folder as the disk is now: a
// second recording of the folder with the same file stem, since both would
// write into one export folder and an encoded export would overwrite the
// other's tracks, or a file or a link with the export folder's name. Lists
// the recording's folder: `run` asks it before anything is written.
std::optional<Refusal> refusal_in_folder(const Task& task);

// Runs one task, reporting only through `events` (a gone receiver is
// ignored). A refusal of `refusal_in_folder` ends it `Failed` with the
// refusal's message. The task is cancelled once `cancel` differs from its generation:
// checked at the start, while the loudness is measured, as the audio tracks
// are written (side by side, up to the task's `workers`), before each clip,
// while FFmpeg is installed and at every progress line of an FFmpeg run.
// `Done` comes only once the tracks are on the disk, since the editor then
// writes the status "exported" that names them. The worker thread or
// `export_now`'s caller.
void run(Task task, const std::atomic<std::uint64_t>& cancel, runtime::channel::Sender<Event> events);

// What `export_now` wrote.
struct Exported {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;  // one per job, in plan order
  std::size_t tracks = 0;
};

// The whole export on the caller's thread, returning when it has ended. It
// measures the loudness first (a failure leaves it unmeasured). `stopped` is
// asked as `run` asks its counter and also while the loudness is measured and
// while a track is written; a stop fails with `cancel::cancelled()` and leaves
// no unfinished file. A failure carries the message for the user.
runtime::Result<Exported> export_now(const std::filesystem::path& path,
                                     std::shared_ptr<const velmorin_audio::scan::Scan> scan,
                                     const std::optional<velmorin_core::edit::RecordingEdit>& edit,
                                     const velmorin_core::export_::ExportSettings& settings,
                                     const runtime::cancel::Stopped& stopped = {});

// The recording's parent folder joined with its file name without extension
// (invalid UTF-8 replaced); none without a file name or a parent folder. A
// stem of "." or ".." becomes as many underscores, so that the folder is
// always a child of the recording's own.
std::optional<std::filesystem::path> export_dir_of(const std::filesystem::path& recording);

}  // namespace velmorin::exporting
