/*
 * Analyses recordings one at a time on a single background thread and hands the outcomes back as
 * events over a channel. The handle edits two mutex-guarded queues and signals the thread, which
 * takes a job, runs it unlocked and sends what it found. A successful analysis queues a loudness
 * measurement of the same recording, so one path normally passes through both queues. The thread
 * ends when a job's final event can't be delivered.
 */
#include "audio/scanner.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "audio/loudness.hpp"
#include "runtime/thread.hpp"

namespace velmorin_audio::scanner {

// Work waiting for the thread, front first. Written by the handle (replace,
// prioritise) and by the thread (take a job, queue a measurement), always under
// `mutex`.
struct Queues {
  std::deque<std::filesystem::path> scan;
  std::deque<std::pair<std::filesystem::path, std::shared_ptr<const scan::Scan>>> loudness;
};

struct Shared {
  std::mutex mutex;
  std::condition_variable wake;  // signalled once by every change the handle makes
  Queues queues;
};

namespace {

using Sender = runtime::channel::Sender<ScanEvent>;
using velmorin_core::loudness::LoudnessMap;

struct Analysis {
  std::filesystem::path path;
};
struct Measurement {
  std::filesystem::path path;
  std::shared_ptr<const scan::Scan> scan;
};
using Job = std::variant<Analysis, Measurement>;

// Blocks until there is work. The queues are checked under the lock before each wait, so work
// added before the thread sleeps is found and a spurious wake only repeats the check.
Job next_job(Shared& shared) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    Queues& q = shared.queues;
    if (!q.scan.empty()) {
      Job job = Analysis{std::move(q.scan.front())};
      q.scan.pop_front();
      return job;
    }
    // Reached only with no analysis waiting: with scans A and B queued, both are analysed before
    // the loudness of A is measured.
    if (!q.loudness.empty()) {
      Job job = Measurement{std::move(q.loudness.front().first), std::move(q.loudness.front().second)};
      q.loudness.pop_front();
      return job;
    }
    shared.wake.wait(lock);
  }
}

// Runs one job; false once its result could not be delivered.
bool run(const Analysis& job, Shared& shared, Sender& events) {
  const std::filesystem::path& p = job.path;
  events.send(ScanEvent{ScanEvent::Started{p}});
  auto scanned = scan::load_or_scan(p, [&](float fraction) { events.send(ScanEvent{ScanEvent::Progress{p, fraction}}); });
  if (!scanned) return events.send(ScanEvent{ScanEvent::Failed{p, fmt::format("{}", scanned.error())}});

  auto shared_scan = std::make_shared<const scan::Scan>(std::move(*scanned));
  {
    std::lock_guard lock(shared.mutex);
    // Needs no signal, because the only thread that waits is this one and it looks at the queues
    // again before sleeping. Queued ahead of the Scanned event, so a receiver reacting to that
    // event finds the entry there to move or drop.
    shared.queues.loudness.emplace_back(p, shared_scan);
  }
  return events.send(ScanEvent{ScanEvent::Scanned{p, std::move(shared_scan)}});
}

bool run(const Measurement& job, Shared&, Sender& events) {
  auto map = loudness::load_or_analyze(job.path, *job.scan, [](float) {});
  if (!map) {
    std::fputs(fmt::format("velmorin: loudness analysis failed for {}: {}\n", job.path.string(), map.error()).c_str(),
               stderr);
    // A failed measurement sends no event and must not end the thread; false is kept for a failed
    // delivery.
    return true;
  }
  return events.send(
      ScanEvent{ScanEvent::LoudnessReady{job.path, std::make_shared<const LoudnessMap>(std::move(*map))}});
}

void worker(std::shared_ptr<Shared> shared, Sender events) {
  // Without the lower priority the analyses still run, only less politely.
  if (auto lowered = runtime::thread::run_in_background(); !lowered) {
    std::fputs(fmt::format("velmorin: the scanner runs at the interface's priority: {}\n", lowered.error()).c_str(),
               stderr);
  }
  for (;;) {
    const Job job = next_job(*shared);
    const bool delivered = std::visit([&](const auto& j) { return run(j, *shared, events); }, job);
    if (!delivered) return;
  }
}

}  // namespace

// The explicit return type keeps this a reference into the event, valid only as long as the event
// is. Each alternative needs a `path` member.
const std::filesystem::path& ScanEvent::path() const {
  return std::visit([](const auto& e) -> const std::filesystem::path& { return e.path; }, event);
}

Scanner Scanner::spawn() {
  auto shared = std::make_shared<Shared>();
  auto [tx, rx] = runtime::channel::unbounded<ScanEvent>();
  auto started = runtime::thread::spawn_detached(
      "velmorin-scan", [shared, tx = std::move(tx)]() mutable { worker(std::move(shared), std::move(tx)); });
  if (!started) {
    std::fputs(fmt::format("spawn scan thread: {}\n", started.error()).c_str(), stderr);
    std::abort();
  }
  return Scanner(std::move(rx), std::move(shared));
}

std::pair<Scanner, runtime::channel::Sender<ScanEvent>> Scanner::without_thread() {
  auto [tx, rx] = runtime::channel::unbounded<ScanEvent>();
  return {Scanner(std::move(rx), std::make_shared<Shared>()), std::move(tx)};
}

// Leaves out the analysis in progress, which next_job has already removed, and the waiting
// measurements.
std::vector<std::filesystem::path> Scanner::queued() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->queues.scan.begin(), shared_->queues.scan.end()};
}

void Scanner::set_queue(const std::vector<std::filesystem::path>& paths) {
  decltype(Queues::loudness) dropped;  // released outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    // A job already taken runs on: with A running and B waiting, setting {C} leaves only C queued,
    // yet A still reports and adds its measurement.
    shared_->queues.scan.assign(paths.begin(), paths.end());
    dropped.swap(shared_->queues.loudness);
  }
  shared_->wake.notify_one();
}

void Scanner::prioritize(const std::filesystem::path& path) {
  {
    std::lock_guard lock(shared_->mutex);
    auto& q = shared_->queues.scan;
    // Erasing first keeps the path queued once: c in [a, b, c] gives [c, a, b]. A path that wasn't
    // waiting is simply added.
    std::erase(q, path);
    q.push_front(path);
  }
  shared_->wake.notify_one();
}

void Scanner::prioritize_loudness(const std::filesystem::path& path, std::shared_ptr<const scan::Scan> scan) {
  {
    std::lock_guard lock(shared_->mutex);
    auto& q = shared_->queues.loudness;
    // The entry is replaced along with its scan, so the one passed in is measured. It goes ahead
    // of other measurements, but still after the waiting analyses.
    std::erase_if(q, [&](const auto& entry) { return entry.first == path; });
    q.emplace_front(path, std::move(scan));
  }
  shared_->wake.notify_one();
}

std::optional<ScanEvent> Scanner::try_recv() {
  auto got = events_.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace velmorin_audio::scanner
