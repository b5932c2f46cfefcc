#include "runtime/async.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <glib.h>

#include "runtime/thread.hpp"

namespace runtime::async {

namespace detail {

// One spawned task tree: its outermost frame and the scope that owns it.
struct Root {
  std::coroutine_handle<> frame;
  Scope* owner = nullptr;
  bool running = false;
  bool cancelled = false;  // destroy at the next suspension
  // The first resumption, queued by spawn; not part of any frame, so the root
  // stops it itself when it goes before its first turn.
  std::shared_ptr<Waiter> start;

  void destroy() {
    if (owner) std::erase(owner->roots_, this);
    start->cancelled = true;
    frame.destroy();
    delete this;
  }
};

namespace {

thread_local Root* g_current = nullptr;

// Resumes `handle` as part of `root`'s tree and cleans the tree up when it has
// finished or its scope ended meanwhile.
void run(Root* root, std::coroutine_handle<> handle) {
  Root* const outer = std::exchange(g_current, root);
  if (root) root->running = true;
  handle.resume();
  g_current = outer;
  if (!root) return;
  root->running = false;
  if (root->cancelled || root->frame.done()) root->destroy();
}

// Jobs posted to the UI thread. They pass through our own mutex rather than
// through GLib's queues, so the hand-off from a worker thread is ordered by a
// lock every tool can see (GLib's own locks are invisible to
// ThreadSanitizer). One source, made once and never freed, drains them in
// order: a source made per post on a worker thread and freed by GLib on the UI
// thread would be a hand-off that no tool can see either.
struct Posted {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
};

Posted& posted() {
  static Posted* const instance = new Posted;
  return *instance;
}

bool have_posted() {
  std::lock_guard lock(posted().mutex);
  return !posted().jobs.empty();
}

gboolean posted_prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return have_posted();
}

gboolean posted_check(GSource*) { return have_posted(); }

gboolean posted_dispatch(GSource*, GSourceFunc, gpointer) {
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(posted().mutex);
    batch.swap(posted().jobs);
  }
  for (auto& job : batch) {
    job();
    job = nullptr;  // what the job holds is released before the next one runs
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs posted_funcs = {posted_prepare, posted_check, posted_dispatch, nullptr, nullptr, nullptr};

void attach_posted_source(GMainContext* context) {
  static std::once_flag once;
  std::call_once(once, [context] {
    GSource* source = g_source_new(&posted_funcs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // A job that runs a nested main loop (a modal dialog, block_on) still
    // sees the jobs posted meanwhile.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, context);
  });
}

// Threads for blocking work: started when every thread is busy, ended after a
// while without work. Never destroyed, so a thread still running at exit never
// outlives it.
class Pool {
 public:
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kIdleEnd = std::chrono::seconds(10);

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Queued jobs not yet taken are spoken for by the idle threads first.
    if (jobs_.size() <= idle_ || threads_ >= kMaxThreads) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    auto started = runtime::thread::spawn_detached("blocking-pool", [this] { work(); });
    if (!started) {
      std::lock_guard again(mutex_);
      --threads_;
      // With no thread at all the job would wait for ever.
      if (threads_ == 0) std::terminate();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = wake_.wait_for(lock, kIdleEnd, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds is released outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mutex_
  std::size_t threads_ = 0;                           // guarded by mutex_
  std::size_t idle_ = 0;                              // guarded by mutex_
};

Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

Root* current_root() { return g_current; }

std::shared_ptr<Waiter> park(std::coroutine_handle<> handle) {
  auto w = std::make_shared<Waiter>();
  w->handle = handle;
  w->root = g_current;
  return w;
}

void resume(const std::shared_ptr<Waiter>& waiter) {
  if (!waiter || waiter->cancelled) return;
  // A waiter resumes once; its task may wait again with a new one.
  waiter->cancelled = true;
  run(waiter->root, waiter->handle);
}

void wake_later(std::shared_ptr<Waiter> waiter) {
  post([waiter = std::move(waiter)] { resume(waiter); });
}

void run_on_pool(std::move_only_function<void()> job) { pool().submit(std::move(job)); }

void iterate_until(const std::function<bool()>& done) {
  GMainContext* ctx = ui_context();
  while (!done()) g_main_context_iteration(ctx, TRUE);
}

}  // namespace detail

// ---- Scope

Scope::~Scope() { cancel_all(); }

void Scope::spawn(Task<void> task) {
  auto* root = new detail::Root;
  root->frame = task.release();
  root->owner = this;
  roots_.push_back(root);
  root->start = std::make_shared<detail::Waiter>();
  root->start->handle = root->frame;
  root->start->root = root;
  detail::wake_later(root->start);
}

void Scope::cancel_all() {
  for (detail::Root* root : std::exchange(roots_, {})) {
    root->owner = nullptr;
    if (root->running) {
      root->cancelled = true;  // destroyed once it suspends
    } else {
      root->destroy();
    }
  }
}

// ---- UI context

GMainContext* ui_context() { return g_main_context_default(); }

void post(std::move_only_function<void()> job) {
  detail::attach_posted_source(ui_context());
  bool was_empty;
  {
    std::lock_guard lock(detail::posted().mutex);
    was_empty = detail::posted().jobs.empty();
    detail::posted().jobs.push_back(std::move(job));
  }
  // A queue that held jobs already has its wake-up on the way.
  if (was_empty) g_main_context_wakeup(ui_context());
}

// ---- Clocks

namespace {

// The steady clock, with timers as GLib timeouts on the UI context.
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }

  std::uint64_t schedule(TimePoint at, std::shared_ptr<detail::Waiter> waiter) override {
    const auto left = at - now();
    // Round up, so a timer never fires before its deadline.
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                 std::chrono::nanoseconds(1))
               .count());
    GSource* source = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)));
    const std::uint64_t id = next_id_++;
    auto* entry = new Entry{this, id, std::move(waiter)};
    g_source_set_callback(source, fire, entry, [](gpointer p) { delete static_cast<Entry*>(p); });
    g_source_attach(source, ui_context());
    sources_.emplace(id, source);  // keeps the reference from g_timeout_source_new
    return id;
  }

  void cancel(std::uint64_t id) override {
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    GSource* source = it->second;
    sources_.erase(it);
    g_source_destroy(source);
    g_source_unref(source);
  }

 private:
  struct Entry {
    SteadyClock* clock;
    std::uint64_t id;
    std::shared_ptr<detail::Waiter> waiter;
  };

  static gboolean fire(gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    auto waiter = entry->waiter;
    if (auto it = entry->clock->sources_.find(entry->id); it != entry->clock->sources_.end()) {
      g_source_unref(it->second);
      entry->clock->sources_.erase(it);
    }
    detail::resume(waiter);
    return G_SOURCE_REMOVE;
  }

  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, GSource*> sources_;
};

std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> slot = std::make_shared<SteadyClock>();
  return slot;
}

}  // namespace

std::shared_ptr<Clock> clock() { return clock_slot(); }

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> replacement) {
  return std::exchange(clock_slot(), std::move(replacement));
}

Sleep::Sleep(Sleep&& other) noexcept
    : length_(other.length_),
      clock_(std::move(other.clock_)),
      waiter_(std::move(other.waiter_)),
      timer_(std::exchange(other.timer_, 0)) {}

Sleep::~Sleep() {
  if (waiter_ && !waiter_->cancelled) {
    waiter_->cancelled = true;
    clock_->cancel(timer_);
  }
}

void Sleep::await_suspend(std::coroutine_handle<> handle) {
  clock_ = clock();
  waiter_ = detail::park(handle);
  timer_ = clock_->schedule(clock_->now() + length_, waiter_);
}

std::uint64_t VirtualClock::schedule(TimePoint at, std::shared_ptr<detail::Waiter> waiter) {
  const std::uint64_t id = next_id_++;
  timers_.emplace(std::pair(at, id), std::move(waiter));
  return id;
}

void VirtualClock::cancel(std::uint64_t id) {
  std::erase_if(timers_, [&](const auto& entry) { return entry.first.second == id; });
}

void VirtualClock::run_ready() {
  GMainContext* ctx = ui_context();
  // Bounded so that a task that posts itself for ever cannot hang a test.
  for (int turns = 0; turns < 1000000 && g_main_context_iteration(ctx, FALSE); ++turns) {
  }
}

void VirtualClock::advance(Duration length) {
  const TimePoint target = now_ + length;
  run_ready();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto first = timers_.begin();
    now_ = std::max(now_, first->first.first);
    auto waiter = std::move(first->second);
    timers_.erase(first);
    detail::resume(waiter);
    run_ready();
  }
  now_ = std::max(now_, target);
  run_ready();
}

VirtualTime::VirtualTime() : clock_(std::make_shared<VirtualClock>()), previous_(set_clock(clock_)) {}

VirtualTime::~VirtualTime() { set_clock(previous_); }

// ---- Lock

Lock::Guard& Lock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (lock_) lock_->release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

Lock::Guard::~Guard() {
  if (lock_) lock_->release();
}

std::optional<Lock::Guard> Lock::try_acquire() {
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void Lock::release() {
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // The permit passes straight to the first waiter; held_ stays true.
  auto next = std::move(queue_.front());
  queue_.pop_front();
  next->granted = true;
  detail::wake_later(next->waiter);
}

Lock::Acquire::Acquire(Acquire&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), ticket_(std::move(other.ticket_)) {}

Lock::Acquire::~Acquire() {
  if (!ticket_ || !lock_) return;
  // Cancelled while waiting: leave the queue, or pass on a permit granted but
  // not yet taken.
  ticket_->waiter->cancelled = true;
  if (ticket_->granted) {
    lock_->release();
  } else {
    std::erase(lock_->queue_, ticket_);
  }
}

bool Lock::Acquire::await_ready() noexcept {
  if (lock_->held_) return false;
  lock_->held_ = true;
  return true;
}

void Lock::Acquire::await_suspend(std::coroutine_handle<> handle) {
  ticket_ = std::make_shared<LockTicket>();
  ticket_->waiter = detail::park(handle);
  lock_->queue_.push_back(ticket_);
}

Lock::Guard Lock::Acquire::await_resume() {
  ticket_.reset();  // the guard owns the permit from here
  return Guard(lock_);
}

}  // namespace runtime::async
