// The UI thread's asynchronous runtime: C++20 coroutine tasks that run on the
// GLib main context of the UI thread (the one the window toolkit iterates).
// A task is started into a `Scope`, which owns it: when the scope ends, every
// task it still holds is destroyed at its suspension point and never runs
// again, together with whatever it was awaiting. Tasks wait with `sleep`, run
// blocking work on a pool with `spawn_blocking` (resuming on the UI thread),
// take turns through a one-permit `Lock`, and worker threads hand work to the
// UI thread with `post`.
//
// Time goes through a replaceable `Clock`; `VirtualTime` swaps in a clock that
// only moves when told, so a loop that sleeps 300 s is tested in milliseconds.
//
// Threads: `post` may be called from any thread. Everything else (scopes,
// tasks, sleeping, locks, clocks, `block_on`) belongs to the UI thread.
//
// Inner workings:
// - a `Task` is lazy: it starts when it is awaited or spawned, and a finished
//   task resumes its awaiter directly (symmetric transfer);
// - every spawned task tree has a root record; everything that resumes a task
//   goes through that record, so a task whose scope ended while it was running
//   is destroyed as soon as it next suspends;
// - whatever a suspended task waits for holds a `Waiter`; destroying the task
//   marks it cancelled, and a wake-up of a cancelled waiter does nothing.
//
// With g++ 12, a lambda that owns what it captures must not be created inside
// a co_await expression (`co_await spawn_blocking([s = std::move(s)] {...})`):
// the compiler destroys such a temporary twice. Make the awaitable a named
// local first, then `co_await std::move(it)`.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace runtime::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Scope;

namespace detail {

struct Root;

// A suspended coroutine and the task tree it belongs to (none for a task that
// is driven by hand). Touched only on the UI thread.
struct Waiter {
  std::coroutine_handle<> handle;
  Root* root = nullptr;
  bool cancelled = false;
};

// The task tree being resumed on this thread right now.
Root* current_root();

// Makes a waiter for `handle` in the task tree being resumed.
std::shared_ptr<Waiter> park(std::coroutine_handle<> handle);

// Resumes the waiter on the spot unless it was cancelled (UI thread).
void resume(const std::shared_ptr<Waiter>& waiter);

// Resumes the waiter from the UI context's queue (any thread).
void wake_later(std::shared_ptr<Waiter> waiter);

// Runs `job` on a pool thread.
void run_on_pool(std::move_only_function<void()> job);

}  // namespace detail

// ---- Tasks

template <class T = void>
class [[nodiscard]] Task;

namespace detail {

// A finished task resumes whoever awaited it; a spawned one stops here for its
// root to destroy.
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
    auto next = self.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  // Failures are values here; an exception escaping a UI task is a bug.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  auto operator co_await() && noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> handle;
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
      }
      T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*handle.promise().value);
      }
    };
    return Awaiter{handle_};
  }

 private:
  friend struct detail::Promise<T>;
  friend class Scope;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> release() { return std::exchange(handle_, {}); }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Owns spawned tasks; ending the scope cancels those still running. Not
// movable: its tasks point back at it.
class Scope {
 public:
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  // Starts `task` on the UI context's next turn.
  void spawn(Task<void> task);

  // Cancels every task the scope still holds; the scope stays usable.
  void cancel_all();

  // How many of its tasks have not finished.
  std::size_t size() const { return roots_.size(); }

 private:
  friend struct detail::Root;
  std::vector<detail::Root*> roots_;
};

// ---- The UI context

// The GLib main context of the UI thread: the process's default context.
GMainContext* ui_context();

// Runs `job` on the UI thread on the context's next turn (any thread).
void post(std::move_only_function<void()> job);

// Runs `task` to its end on the calling thread, iterating the UI context
// meanwhile, and gives its result. Only for a UI thread whose context is not
// being iterated already (tests, the assistant-server mode); never from a task.
template <class T>
T block_on(Task<T> task);

// ---- Time

// The source of the runtime's time and timers. Replaced by `VirtualTime` in
// tests. UI thread only.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Resumes `waiter` on the UI thread once `at` has come; the id cancels it.
  virtual std::uint64_t schedule(TimePoint at, std::shared_ptr<detail::Waiter> waiter) = 0;
  virtual void cancel(std::uint64_t id) = 0;
};

// The clock in use (the steady clock with GLib timeouts unless replaced).
std::shared_ptr<Clock> clock();
// Replaces the clock; gives the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> clock);

// The current time of the clock in use.
inline TimePoint now() { return clock()->now(); }

// Awaitable: resumes the task once `length` has passed on the clock (at once
// when it is not positive).
class [[nodiscard]] Sleep {
 public:
  explicit Sleep(Duration length) : length_(length) {}
  Sleep(Sleep&& other) noexcept;
  Sleep(const Sleep&) = delete;
  ~Sleep();

  bool await_ready() const noexcept { return length_ <= Duration::zero(); }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() noexcept {}

 private:
  Duration length_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<detail::Waiter> waiter_;
  std::uint64_t timer_ = 0;
};

template <class Rep, class Period>
Sleep sleep(std::chrono::duration<Rep, Period> length) {
  return Sleep(std::chrono::duration_cast<Duration>(length));
}

// A clock that stands still until `advance`. Timers fire in deadline order,
// each with the clock set to its deadline.
class VirtualClock final : public Clock {
 public:
  TimePoint now() override { return now_; }
  std::uint64_t schedule(TimePoint at, std::shared_ptr<detail::Waiter> waiter) override;
  void cancel(std::uint64_t id) override;

  // Moves time forward by `length`, running every task whose timer falls due
  // meanwhile (and what those tasks start, post or schedule within the span),
  // then everything ready at the end.
  void advance(Duration length);
  // Runs what is ready on the UI context without moving time.
  void run_ready();
  std::size_t pending_timers() const { return timers_.size(); }

 private:
  TimePoint now_ = std::chrono::steady_clock::now();
  std::uint64_t next_id_ = 1;
  // Ordered by deadline, then by scheduling order.
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<detail::Waiter>> timers_;
};

// Installs a `VirtualClock` for its lifetime and puts the previous clock back
// at the end. UI thread; for tests.
class VirtualTime {
 public:
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> length) {
    clock_->advance(std::chrono::duration_cast<Duration>(length));
  }
  void run_ready() { clock_->run_ready(); }
  TimePoint now() const { return clock_->now(); }
  std::size_t pending_timers() const { return clock_->pending_timers(); }

 private:
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<Clock> previous_;
};

// ---- Blocking work

// Runs `work` on the blocking pool at once; awaiting the handle resumes the
// task on the UI thread with the work's result. When the handle is dropped
// (its task cancelled) the work still runs to its end and its result is
// dropped.
//
// The task resumes from the UI context's queue even when the work ended
// before it was awaited, so it never overtakes a job that the work's thread
// posted before the work ended.
template <class R>
class [[nodiscard]] Blocking {
 public:
  template <class F>
  explicit Blocking(F work) : Blocking(std::move(work), detail::run_on_pool) {}
  // Runs `work` through `run`, which hands it to a thread of its own.
  template <class F, class Run>
  Blocking(F work, Run&& run) : state_(std::make_shared<State>()) {
    std::forward<Run>(run)([state = state_, work = std::move(work)]() mutable {
      std::optional<Stored> result;
      if constexpr (std::is_void_v<R>) {
        work();
        result.emplace('\0');
      } else {
        result.emplace(work());
      }
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(result);
        waiter = std::move(state->waiter);
      }
      if (waiter) detail::wake_later(std::move(waiter));
    });
  }
  Blocking(Blocking&&) noexcept = default;
  Blocking(const Blocking&) = delete;
  ~Blocking() {
    // The pool may have taken the waiter out of the shared state already, with
    // its wake-up queued on the UI context: only the handle kept here can still
    // stop that wake-up from resuming a task that is gone.
    if (waiter_) waiter_->cancelled = true;
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiter.reset();
  }

  // Whether the work has ended (a task may look while it does other things).
  bool done() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    waiter_ = detail::park(handle);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->result) {
        state_->waiter = waiter_;
        return;
      }
    }
    detail::wake_later(waiter_);
  }
  R await_resume() {
    waiter_.reset();
    std::lock_guard lock(state_->mutex);
    state_->waiter.reset();
    if constexpr (!std::is_void_v<R>) return std::move(*state_->result);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<R>, char, R>;
  struct State {
    std::mutex mutex;
    std::optional<Stored> result;            // guarded by mutex, written by the pool
    std::shared_ptr<detail::Waiter> waiter;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
  // The same waiter, for the UI thread alone: its flag is never touched elsewhere.
  std::shared_ptr<detail::Waiter> waiter_;
};

template <class F>
Blocking<std::invoke_result_t<std::decay_t<F>&>> spawn_blocking(F&& work) {
  return Blocking<std::invoke_result_t<std::decay_t<F>&>>(std::forward<F>(work));
}

// ---- One-permit lock

// An asynchronous lock with one permit: at most one task holds it, the others
// wait in arrival order. UI thread only. A task cancelled while waiting leaves
// the queue; one cancelled after the permit was handed to it passes it on.
class Lock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class Lock;
    explicit Guard(Lock* lock) : lock_(lock) {}
    Lock* lock_;
  };

  class [[nodiscard]] Acquire {
   public:
    explicit Acquire(Lock& lock) : lock_(&lock) {}
    Acquire(Acquire&& other) noexcept;
    Acquire(const Acquire&) = delete;
    ~Acquire();
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> handle);
    Guard await_resume();

   private:
    Lock* lock_;
    std::shared_ptr<struct LockTicket> ticket_;
  };

  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Awaitable giving the guard that holds the permit.
  Acquire acquire() { return Acquire(*this); }
  // The permit when it is free now.
  std::optional<Guard> try_acquire();
  bool is_held() const { return held_; }

 private:
  void release();
  bool held_ = false;
  std::deque<std::shared_ptr<struct LockTicket>> queue_;
};

struct LockTicket {
  std::shared_ptr<detail::Waiter> waiter;
  bool granted = false;
};

// ---- block_on

namespace detail {
template <class T>
Task<void> store_result(Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, char, T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace('\0');
  } else {
    out.emplace(co_await std::move(task));
  }
}
// Iterates the UI context until `done` says so.
void iterate_until(const std::function<bool()>& done);
}  // namespace detail

template <class T>
T block_on(Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, char, T>> out;
  Scope scope;
  scope.spawn(detail::store_result(std::move(task), out));
  detail::iterate_until([&] { return out.has_value(); });
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace runtime::async
