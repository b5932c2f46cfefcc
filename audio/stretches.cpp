#include "audio/stretches.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/source.hpp"
#include "runtime/thread.hpp"

namespace velmorin_audio::stretches {

namespace {

// The state the workers and the join share.
// - `next` is the stretch the next free worker takes; a worker takes one only
//   while fewer than `slots.size()` stretches are taken and not yet joined, so
//   that finished stretches waiting for an earlier one stay few;
// - a worker puts its stretch into slot `number % slots.size()`, which the join
//   has emptied before any worker may take that stretch;
// - `stop` ends the workers: at the end, after a failed join, on cancel.
struct Shared {
  std::mutex mutex;
  std::condition_variable room;  // waited on by workers: a stretch was joined, or stop
  std::condition_variable ready;  // waited on by the join: a stretch was put into its slot
  std::size_t next = 0;             // guarded by mutex
  std::size_t joined = 0;           // guarded by mutex
  std::vector<std::optional<Done>> slots;  // guarded by mutex
  std::atomic<bool> stop = false;
};

struct Plan {
  const std::filesystem::path& path;
  const std::shared_ptr<const mp3index::Mp3Index>& index;
  std::size_t stretch;
  std::size_t count;  // stretches
  const Work& work;
};

Stretch nth(const Plan& plan, std::size_t k) {
  const std::size_t frames = plan.index->offsets.size();
  return Stretch{k, k * plan.stretch, std::min(frames, (k + 1) * plan.stretch)};
}

// Decodes one stretch through `source`, opened on first use.
Done decode_one(const Plan& plan, const Stretch& st, std::unique_ptr<source::Mp3Source>& source,
                std::vector<float>& block, const std::atomic<bool>& stop) {
  Done done{plan.work.start(st), std::nullopt};
  const mp3index::Mp3Index& idx = *plan.index;
  const std::uint64_t spf = idx.samples_per_frame;
  const std::size_t channels = std::max<std::size_t>(idx.channels, 1);
  if (!source) {
    auto opened = source::Mp3Source::create(plan.path, plan.index);
    if (!opened) {
      done.error = std::move(opened.error());
      return done;
    }
    source = std::move(*opened);
  }
  if (auto sought = source->seek(st.first * spf); !sought) {
    done.error = std::move(sought.error());
    return done;
  }
  std::uint64_t left = (st.last - st.first) * spf;
  while (left > 0 && !stop.load(std::memory_order_relaxed)) {
    block.clear();
    auto more = source->read(block);
    if (!more) {
      done.error = std::move(more.error());
      break;
    }
    if (!*more) break;
    const std::uint64_t n = std::min<std::uint64_t>(block.size() / channels, left);
    done.part->add(std::span<const float>(block.data(), static_cast<std::size_t>(n) * channels));
    left -= n;
  }
  return done;
}

void worker(const Plan& plan, Shared& shared) {
  std::unique_ptr<source::Mp3Source> source;
  std::vector<float> block;
  for (;;) {
    std::size_t k = 0;
    {
      std::unique_lock lock(shared.mutex);
      shared.room.wait(lock, [&] {
        return shared.stop.load() || shared.next >= plan.count || shared.next < shared.joined + shared.slots.size();
      });
      if (shared.stop.load() || shared.next >= plan.count) return;
      k = shared.next++;
    }
    Done done = decode_one(plan, nth(plan, k), source, block, shared.stop);
    {
      std::lock_guard lock(shared.mutex);
      shared.slots[k % shared.slots.size()] = std::move(done);
    }
    shared.ready.notify_one();
  }
}

}  // namespace

unsigned threads_for(unsigned wanted) {
  const unsigned cores = runtime::thread::cores();
  const unsigned want = wanted == 0 ? cores : wanted;
  return std::clamp(std::min(want, cores), 1u, kMaxThreads);
}

runtime::Result<void> decode(const std::filesystem::path& path, std::shared_ptr<const mp3index::Mp3Index> index,
                             unsigned threads, std::size_t stretch, const Work& work,
                             const runtime::cancel::Stopped& stopped) {
  const std::size_t frames = index->offsets.size();
  stretch = std::max<std::size_t>(stretch, 1);
  const Plan plan{path, index, stretch, (frames + stretch - 1) / stretch, work};
  const std::size_t workers = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(plan.count, 1));

  Shared shared;
  shared.slots.resize(2 * workers);
  std::vector<std::thread> started;
  // The workers end before `shared` and `plan` go away, whichever way this returns.
  struct Ending {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Ending() {
      {
        std::lock_guard lock(shared.mutex);
        shared.stop.store(true);
      }
      shared.room.notify_all();
      for (auto& t : threads) t.join();
    }
  } ending{shared, started};
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = runtime::thread::spawn("velmorin-mp3dec", [&plan, &shared] { worker(plan, shared); });
    if (!t) return runtime::fail(std::move(t.error()));
    started.push_back(std::move(*t));
  }

  for (std::size_t k = 0; k < plan.count; ++k) {
    if (runtime::cancel::now(stopped)) return runtime::fail(runtime::cancel::cancelled());
    Done done;
    {
      std::unique_lock lock(shared.mutex);
      auto& slot = shared.slots[k % shared.slots.size()];
      while (!slot) {
        if (!stopped) {
          shared.ready.wait(lock);
          continue;
        }
        // The cancel predicate is the caller's and is asked without the lock.
        lock.unlock();
        if (stopped()) return runtime::fail(runtime::cancel::cancelled());
        lock.lock();
        if (!slot) shared.ready.wait_for(lock, std::chrono::milliseconds(20));
      }
      done = std::move(*slot);
      slot.reset();
      shared.joined = k + 1;
    }
    shared.room.notify_all();
    auto more = work.join(std::move(done));
    if (!more) return runtime::fail(std::move(more.error()));
    if (!*more) break;
  }
  return {};
}

}  // namespace velmorin_audio::stretches
