/*
 * Runs jobs one at a time on a background thread that takes them from the front of a queue. A new
 * entry gets the next ticket, and a waiter compares the last finished ticket with the last one
 * given when it began to wait. Replies stay in a separate map, so a job carries just an id back to
 * the UI thread.
 */
#include "runtime/writer.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "runtime/thread.hpp"

namespace runtime::writer {

Writer::Writer(std::string_view name) {
  auto started = thread::spawn(name, [this] { run(); });
  // Without a thread `threaded_` stays false: `submit` then runs jobs inline, and `wait` and the
  // destructor return at once.
  if (!started) return;
  thread_ = std::move(*started);
  threaded_ = true;
}

Writer::~Writer() {
  if (!threaded_) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Writer::submit(std::optional<std::string> slot, std::move_only_function<void()> job) {
  if (!threaded_) {
    job();
    return;
  }
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    // Two empty optionals compare equal, so without the test of `slot` one slotless job would
    // replace another.
    auto queued = slot ? std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.slot == slot; })
                       : queue_.end();
    if (queued != queue_.end()) {
      // Dropped outside the lock: what it captured may be large.
      dropped = std::exchange(queued->job, std::move(job));
    } else {
      queue_.push_back(Entry{std::move(slot), std::move(job), ++given_});
    }
  }
  changed_.notify_all();
}

void Writer::wait() {
  if (!threaded_) return;
  std::unique_lock lock(mutex_);
  const std::uint64_t target = given_;
  changed_.wait(lock, [&] { return finished_ >= target; });
}

void Writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to write
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    entry.job();
    // Frees the captures while the lock is released and before waiters hear that the job finished.
    entry.job = nullptr;
    lock.lock();
    // Tickets leave the queue in rising order, since a replacement keeps its predecessor's: with
    // 1, 2 and 3 queued, finishing 2 means 1 has run.
    finished_ = entry.ticket;
    changed_.notify_all();
  }
}

Writer& documents() {
  static Writer writer("velmorin-writer");
  return writer;
}

namespace detail {

namespace {
// Never destroyed: a reply whose job ends after the UI thread stopped
// iterating stays kept until the process ends. UI thread only.
std::unordered_map<std::uint64_t, std::move_only_function<void()>>& replies() {
  static auto* const kept = new std::unordered_map<std::uint64_t, std::move_only_function<void()>>;
  return *kept;
}
std::uint64_t g_next_reply = 0;  // UI thread only
}  // namespace

std::uint64_t keep_reply(std::move_only_function<void()> reply) {
  const std::uint64_t id = ++g_next_reply;
  replies().emplace(id, std::move(reply));
  return id;
}

bool run_reply(std::uint64_t id) {
  // Taken out of the map before the call, so a second run of the same id returns false and the
  // reply may itself keep new ones.
  auto kept = replies().extract(id);
  if (kept.empty()) return false;
  kept.mapped()();
  return true;
}

}  // namespace detail

}  // namespace runtime::writer
