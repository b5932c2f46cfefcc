// The background scanner: one thread, "velmorin-scan", that analyses the
// recordings of the open folder one after the other and then measures their
// loudness, both through the on-disk caches, and reports each fact as a
// `ScanEvent`. It runs in the background (`runtime::thread::run_in_background`,
// its decoding threads with it): where it wants a processor that the interface
// thread or the web view wants, they go first. `Scanner` is the editor state's handle on it: all its operations
// are for the interface thread and never wait on a job.
//
// Inner workings:
// - two queues (analyses, then loudness measurements) behind one mutex and one
//   condition variable, shared by the handle and the thread; the mutex is held only
//   for queue operations, never during a job;
// - every analysis runs before any measurement, and each successful analysis
//   queues its own measurement behind the earlier ones;
// - a job in progress is never interrupted; the thread ends only when a result can
//   no longer be delivered because the handle is gone.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/scan.hpp"
#include "core/loudness.hpp"
#include "runtime/channel.hpp"

namespace velmorin_audio::scanner {

// One fact about one recording.
struct ScanEvent {
  struct Started {  // its analysis begins
    std::filesystem::path path;
  };
  struct Progress {  // its analysis advanced, 0.02 to 1
    std::filesystem::path path;
    float fraction = 0.0f;
  };
  struct Scanned {  // its analysis is ready
    std::filesystem::path path;
    std::shared_ptr<const scan::Scan> scan;
  };
  struct Failed {  // its analysis failed: the error with its causes
    std::filesystem::path path;
    std::string message;
  };
  struct LoudnessReady {  // its loudness map is ready
    std::filesystem::path path;
    std::shared_ptr<const velmorin_core::loudness::LoudnessMap> map;
  };

  std::variant<Started, Progress, Scanned, Failed, LoudnessReady> event;

  const std::filesystem::path& path() const;
};

struct Shared;  // the two queues with their mutex and condition variable

class Scanner {
 public:
  // Starts the thread with empty queues. A thread that cannot be started ends the
  // program ("spawn scan thread"). Interface thread, once.
  static Scanner spawn();
  // A handle without a thread, whose events are what is sent on the returned
  // sender: the editor's tests drive it with events of their own.
  static std::pair<Scanner, runtime::channel::Sender<ScanEvent>> without_thread();

  // Replaces the work with analyses of `paths` in this order and drops every
  // pending measurement; the job in progress is finished and reported.
  void set_queue(const std::vector<std::filesystem::path>& paths);

  // Puts `path` at the front of the analyses (queued or not) and removes its other
  // entries.
  void prioritize(const std::filesystem::path& path);

  // Puts the measurement of `path` with `scan` at the front of the measurements,
  // replacing any queued one of that path.
  void prioritize_loudness(const std::filesystem::path& path, std::shared_ptr<const scan::Scan> scan);

  // The next event if one is waiting; never blocks.
  std::optional<ScanEvent> try_recv();

  // The analyses waiting, front first.
  std::vector<std::filesystem::path> queued() const;

 private:
  Scanner(runtime::channel::Receiver<ScanEvent> events, std::shared_ptr<Shared> shared)
      : events_(std::move(events)), shared_(std::move(shared)) {}

  runtime::channel::Receiver<ScanEvent> events_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmorin_audio::scanner
