// A writer of documents on a thread of its own, for a thread that must never
// wait for the disk (the UI thread: one fsync on a busy disk takes up to a few
// hundred milliseconds). What is given to it starts at once when nothing is
// ahead of it, and its caller goes on at once.
//
// Inner workings:
// - one mutex guards the queue, the ticket counters and the stop flag; one
//   condition variable wakes the thread (work arrived, or stop) and the
//   waiters (a job ended);
// - jobs run one at a time in the order given, so of two writes of one file
//   the later one lands last;
// - a job given under a slot that a queued job (one not started yet) holds
//   takes that job's place and ticket: only the latest document of a slot is
//   written, and a waiter that waited for the older one waits for its
//   replacement;
// - when no thread can be made, a job runs on the caller's thread, in its
//   call: slower, never lost.
//
// Threads: every function may be called from any thread but the writer's own
// (a job that waited for its writer would wait for itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace runtime::writer {

class Writer {
 public:
  // Starts the thread, named `name`.
  explicit Writer(std::string_view name);
  // Runs what is still queued, then ends the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `job` behind every job given before. A job still queued under the
  // same `slot` is dropped for it; without a slot nothing is replaced.
  void submit(std::optional<std::string> slot, std::move_only_function<void()> job);

  // Returns once every job given before the call (or its replacement) has run.
  void wait();

 private:
  struct Entry {
    std::optional<std::string> slot;
    std::move_only_function<void()> job;
    std::uint64_t ticket = 0;
  };

  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;     // guarded by mutex_; written by callers, taken by the thread
  std::uint64_t given_ = 0;     // guarded by mutex_; the last ticket handed out
  std::uint64_t finished_ = 0;  // guarded by mutex_; written by the thread: every ticket up to it has run
  bool stopping_ = false;       // guarded by mutex_; written by the destructor
  bool threaded_ = false;       // written once by the constructor
  std::thread thread_;
};

// The process's writer of the documents the UI thread keeps (the cutlist, the
// preferences): one thread for all, so quitting waits in one place.
Writer& documents();

}  // namespace runtime::writer
