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
// A job given through `after_writing` answers the UI thread: what it returned
// comes back there, to a function kept on the UI thread meanwhile.
//
// Threads: every function may be called from any thread but the writer's own
// (a job that waited for its writer would wait for itself); `after_writing`
// belongs to the UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/async.hpp"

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
// preferences, what the kit's views write): one thread for all, so quitting
// waits in one place.
Writer& documents();

namespace detail {
// The UI thread's ends of the jobs given through `after_writing`, kept there
// until their job has run: they may hold reactive cells, which never leave
// the UI thread.
std::uint64_t keep_reply(std::move_only_function<void()> reply);
// Runs the kept end and lets it go; false when it ran already (UI thread).
bool run_reply(std::uint64_t id);
}  // namespace detail

// Runs `work` on `writer` behind every job given to it before (never replaced
// by a later one), then `then` with its result on the UI thread. The `then`s
// of one writer's jobs run in the order their jobs ran, which is the order
// they were given in: of two changes of one document, the last lands last and
// its outcome shows last. `work` runs even when nobody looks at its result any
// more; `then` never leaves the UI thread. `Writer::wait` waits for the work;
// `then` runs on the UI context's next turn after it, or in `reply_now`.
// Returns the job's ticket for `reply_now`. UI thread.
template <class Work, class Then>
std::uint64_t after_writing(Writer& writer, Work work, Then then) {
  using R = std::invoke_result_t<Work&>;
  using Stored = std::conditional_t<std::is_void_v<R>, char, R>;
  // Written by the writer before it posts the reply, read by the reply: the
  // post orders the two.
  auto result = std::make_shared<std::optional<Stored>>();
  const std::uint64_t id = detail::keep_reply([result, then = std::move(then)]() mutable {
    if constexpr (std::is_void_v<R>) {
      then();
    } else {
      then(std::move(**result));
    }
  });
  writer.submit(std::nullopt, [result, work = std::move(work), id]() mutable {
    if constexpr (std::is_void_v<R>) {
      work();
      result->emplace('\0');
    } else {
      result->emplace(work());
    }
    runtime::async::post([id] { (void)detail::run_reply(id); });
  });
  return id;
}

// Runs the `then` of the `after_writing` job `ticket` now, for a caller that
// has waited for the writer and must not return before the outcome is taken
// (quitting, opening another folder); its later turn finds it gone. False
// when it ran already. The job must have run (`Writer::wait`). UI thread.
inline bool reply_now(std::uint64_t ticket) { return detail::run_reply(ticket); }

// Awaitable: runs `work` on `writer` behind every job given to it before
// (never replaced by a later one) and resumes the task on the UI thread with
// its result, behind the replies of `after_writing` jobs that ran before it:
// a read given here sees every change given before it, and its result never
// lands before theirs. UI thread.
template <class Work>
runtime::async::Blocking<std::invoke_result_t<Work&>> behind(Writer& writer, Work work) {
  return runtime::async::Blocking<std::invoke_result_t<Work&>>(
      std::move(work), [&writer](std::move_only_function<void()> job) { writer.submit(std::nullopt, std::move(job)); });
}

}  // namespace runtime::writer
