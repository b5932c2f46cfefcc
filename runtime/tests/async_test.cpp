/*
 * Exercises the task runtime: scopes own spawned coroutines, sleeps and blocking work suspend
 * them, and a lock and a watch channel coordinate them. Timer tests create a VirtualTime before
 * their scope and move it by hand with advance() or run_ready(), so a day passes without waiting.
 * Tests that involve real threads run the UI main context instead, through block_on() or
 * g_main_context_iteration(). Coroutines report through references to the test's locals, which
 * have to live as long as a task may still touch them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "runtime/watch.hpp"

namespace {

using namespace std::chrono_literals;
namespace async = runtime::async;
using async::Task;

TEST(Async, ATaskSleepingFiveMinutesRunsAfterTheAdvanceAndNotBefore) {
  async::VirtualTime time;
  async::Scope scope;
  bool woke = false;
  // State goes in as a parameter, not a capture: parameters are kept in the coroutine frame, while
  // captures would live in the temporary lambda, which is gone after this statement.
  scope.spawn([](bool& woke) -> Task<> {
    co_await async::sleep(300s);
    woke = true;
  }(woke));
  time.advance(299s);
  EXPECT_FALSE(woke);
  time.advance(999ms);
  EXPECT_FALSE(woke);
  // 299 s + 999 ms leaves the clock 1 ms short of the deadline; this step lands exactly on 300 s,
  // which already counts as due.
  time.advance(1ms);
  EXPECT_TRUE(woke);
  EXPECT_EQ(scope.size(), 0u);  // finished tasks leave their scope
}

TEST(Async, AnHourlyLoopRunsTwentyFourTimesInADay) {
  async::VirtualTime time;
  async::Scope scope;
  std::vector<async::TimePoint> wakes;
  const auto start = time.now();
  scope.spawn([](std::vector<async::TimePoint>& wakes) -> Task<> {
    for (;;) {
      co_await async::sleep(1h);
      wakes.push_back(async::now());
    }
  }(wakes));
  // One large advance has to stop at each deadline on the way: wake i must read start + (i + 1) h,
  // not the final 24 h. The loop never returns, so its task stays in the scope, suspended in its
  // 25th sleep.
  time.advance(24h);
  ASSERT_EQ(wakes.size(), 24u);
  for (std::size_t i = 0; i < wakes.size(); ++i) EXPECT_EQ(wakes[i] - start, std::chrono::hours(i + 1));
  EXPECT_EQ(scope.size(), 1u);
}

TEST(Async, TimersFireInDeadlineOrderWithNestedTasks) {
  async::VirtualTime time;
  async::Scope scope;
  std::vector<std::string> order;
  auto after = [](std::vector<std::string>& order, async::Duration d, std::string name) -> Task<int> {
    co_await async::sleep(d);
    order.push_back(name);
    co_return static_cast<int>(name.size());
  };
  scope.spawn([](auto after, std::vector<std::string>& order) -> Task<> {
    const int n = co_await after(order, 3s, "three");
    order.push_back("got " + std::to_string(n));
  }(after, order));
  scope.spawn([](auto after, std::vector<std::string>& order) -> Task<> {
    co_await after(order, 1s, "one");
    co_await after(order, 1s, "two");
  }(after, order));
  time.advance(10s);
  // The second task sleeps twice in a row, so "two" is due at 1 s + 1 s = 2 s, still ahead of
  // "three" at 3 s. Only then does the first task resume, with the length of "three", 5.
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three", "got 5"}));
}

// Counts how often the task body runs and whether its frame was destroyed.
struct Probe {
  int ticks = 0;
  bool frame_gone = false;
};

// As a local of a coroutine it reports the end of the frame, even when the body never reaches its
// end. The flag must outlive that frame.
struct SetOnDestroy {
  bool* flag;
  ~SetOnDestroy() { *flag = true; }
};

Task<> ticking(Probe& probe) {
  SetOnDestroy guard{&probe.frame_gone};
  for (;;) {
    co_await async::sleep(1s);
    ++probe.ticks;
  }
}

TEST(Async, ATaskOfAnEndedScopeNeverRunsAgain) {
  async::VirtualTime time;
  Probe probe;
  {
    async::Scope scope;
    scope.spawn(ticking(probe));
    time.advance(3s);
    EXPECT_EQ(probe.ticks, 3);
    EXPECT_FALSE(probe.frame_gone);
  }
  EXPECT_TRUE(probe.frame_gone);  // its locals are released with the scope
  // Destroying a sleeping task must also withdraw its timer; one left behind would fire into a
  // freed frame during the advance below.
  EXPECT_EQ(time.pending_timers(), 0u);
  time.advance(10s);
  EXPECT_EQ(probe.ticks, 3);
}

TEST(Async, AScopeEndedBeforeTheFirstTurnNeverStartsItsTask) {
  async::VirtualTime time;
  auto token = std::make_shared<int>(0);
  {
    async::Scope scope;
    // The reference count shows the frame's lifetime even though the body never starts: parameters
    // move into the frame when the coroutine is called, whereas a guard inside the body would not
    // exist yet.
    scope.spawn([](std::shared_ptr<int> token) -> Task<> {
      ++*token;
      co_return;
    }(token));
    EXPECT_EQ(token.use_count(), 2);  // held by the task's frame
  }
  EXPECT_EQ(token.use_count(), 1);  // the frame is gone with the scope
  time.advance(5s);
  EXPECT_EQ(*token, 0);
}

TEST(Async, ATaskMayEndItsOwnScope) {
  async::VirtualTime time;
  auto scope = std::make_unique<async::Scope>();
  Probe probe;
  scope->spawn([](std::unique_ptr<async::Scope>& scope, Probe& probe) -> Task<> {
    SetOnDestroy guard{&probe.frame_gone};
    co_await async::sleep(1s);
    scope.reset();  // the task is running: it goes at its next suspension
    ++probe.ticks;
    // The frame is destroyed at this suspension, so the second increment is never reached and
    // ticks stays 1 although five seconds pass.
    co_await async::sleep(1s);
    ++probe.ticks;
  }(scope, probe));
  time.advance(5s);
  EXPECT_EQ(probe.ticks, 1);
  EXPECT_TRUE(probe.frame_gone);
}

TEST(Async, BlockingWorkRunsOnThePoolAndResumesOnTheUiThread) {
  const auto ui = std::this_thread::get_id();
  struct Seen {
    std::thread::id before, work, after;
    int value = 0;
  } seen;
  async::block_on([](Seen& seen) -> Task<> {
    seen.before = std::this_thread::get_id();
    seen.value = co_await async::spawn_blocking([&seen] {
      seen.work = std::this_thread::get_id();
      return 42;
    });
    seen.after = std::this_thread::get_id();
  }(seen));
  EXPECT_EQ(seen.before, ui);
  EXPECT_NE(seen.work, ui);
  EXPECT_EQ(seen.after, ui);
  EXPECT_EQ(seen.value, 42);

  // Work starts at once, and two pieces run side by side: each waits (bounded)
  // until the other has started.
  const bool side_by_side = async::block_on([]() -> Task<bool> {
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto job = [arrived] {
      ++*arrived;
      // Gives up after 5000 naps of 1 ms. If the pool ran the jobs one after the other, the first
      // would see a count of 1 to the end and return false.
      for (int i = 0; i < 5000 && *arrived < 2; ++i) std::this_thread::sleep_for(1ms);
      return *arrived >= 2;
    };
    // Both jobs are handed over before either is awaited; awaiting the first before creating the
    // second would leave it waiting for a partner that cannot start.
    auto a = async::spawn_blocking(job);
    auto b = async::spawn_blocking(job);
    const bool first = co_await std::move(a);
    const bool second = co_await std::move(b);
    co_return first && second;
  }());
  EXPECT_TRUE(side_by_side);
}

TEST(Async, BlockingWorkOfACancelledTaskIsDroppedWithoutResuming) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool resumed = false;
  {
    async::Scope scope;
    scope.spawn([](std::atomic<bool>& release, std::atomic<bool>& finished, bool& resumed) -> Task<> {
      co_await async::spawn_blocking([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
      });
      resumed = true;
    }(release, finished, resumed));
    // Let the task start and hand its work to the pool.
    g_main_context_iteration(async::ui_context(), FALSE);
  }
  release = true;
  // This also shows that the single iteration above did start the task: otherwise the work would
  // never run and finished would stay false.
  for (int i = 0; i < 5000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(finished);
  // The work's wake-up arrives on the UI context and must find nothing to run.
  for (int i = 0; i < 100; ++i) g_main_context_iteration(async::ui_context(), FALSE);
  EXPECT_FALSE(resumed);
}

// Set when the last live copy of it goes: the pool drops a job's work only
// after the job has queued its wake-up on the UI context.
class DropSignal {
 public:
  explicit DropSignal(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
  // Declaring the move suppresses copying, so one object at a time carries the signal. A
  // moved-from object holds a null pointer, which the destructor skips; without that check every
  // move would signal too early.
  DropSignal(DropSignal&& other) noexcept = default;
  ~DropSignal() {
    if (dropped_) *dropped_ = true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
};

TEST(Async, ABlockingWakeUpQueuedWhenTheScopeEndsFindsNothingToResume) {
  // The wake-up and the end of the scope race only within one turn of the UI
  // context, so the case is made many times over.
  for (int round = 0; round < 200; ++round) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    bool resumed = false;
    {
      async::Scope scope;
      scope.spawn([](std::shared_ptr<std::atomic<bool>> release, DropSignal signal, bool& resumed) -> Task<> {
        // The signal moves out of the frame into the work itself, so it fires when the pool drops
        // the work and not when the scope destroys the frame.
        auto work = async::spawn_blocking([release, signal = std::move(signal)] {
          while (!*release) std::this_thread::sleep_for(100us);
          return 7;
        });
        const int got = co_await std::move(work);
        resumed = got == 7;
      }(release, DropSignal(dropped), resumed));
      g_main_context_iteration(async::ui_context(), FALSE);
      *release = true;
      // Waits without iterating the UI context, so the wake-up is still queued when the scope ends
      // at the brace below. Only the loop after it gives that wake-up a turn.
      for (int i = 0; i < 50000 && !*dropped; ++i) std::this_thread::sleep_for(100us);
      ASSERT_TRUE(*dropped);
    }
    while (g_main_context_iteration(async::ui_context(), FALSE)) {
    }
    ASSERT_FALSE(resumed) << "round " << round;
  }
}

TEST(Async, PostFromAWorkerRunsOnTheUiThread) {
  const auto ui = std::this_thread::get_id();
  std::vector<int> got;
  std::thread::id ran_on;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      // The callback runs after the loop has moved on, so i is copied. The vector needs no lock,
      // since callbacks run on the thread that iterates the context.
      async::post([&, i] {
        got.push_back(i);
        ran_on = std::this_thread::get_id();
      });
    }
  });
  worker.join();
  for (int turns = 0; turns < 10000 && got.size() < 100; ++turns) g_main_context_iteration(async::ui_context(), TRUE);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(ran_on, ui);
}

TEST(Async, RealTimeSleepGoesThroughTheMainContext) {
  const auto start = std::chrono::steady_clock::now();
  async::block_on([]() -> Task<> { co_await async::sleep(20ms); }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// The guard lives in the frame until the coroutine ends, so "out" is logged before the lock passes
// on, and destroying a cancelled holder releases it as well. The name is taken by value to survive
// the suspensions.
Task<> hold(async::Lock& lock, std::vector<std::string>& log, std::string name, async::Duration length) {
  auto guard = co_await lock.acquire();
  log.push_back(name + " in");
  co_await async::sleep(length);
  log.push_back(name + " out");
}

TEST(AsyncLock, OneHolderAtATimeInArrivalOrder) {
  async::VirtualTime time;
  async::Lock lock;
  async::Scope scope;
  std::vector<std::string> log;
  scope.spawn(hold(lock, log, "a", 10s));
  scope.spawn(hold(lock, log, "b", 1s));
  scope.spawn(hold(lock, log, "c", 1s));
  time.run_ready();
  EXPECT_TRUE(lock.is_held());
  EXPECT_FALSE(lock.try_acquire().has_value());
  // The three holds follow each other, 10 s + 1 s + 1 s, so 12 s is exactly enough for the last
  // one to finish.
  time.advance(12s);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(lock.is_held());
  EXPECT_TRUE(lock.try_acquire().has_value());
  EXPECT_FALSE(lock.is_held());  // the guard above was dropped at once
}

TEST(AsyncLock, ACancelledWaiterNeitherRunsNorKeepsThePermit) {
  async::VirtualTime time;
  async::Lock lock;
  async::Scope first, second, third;
  std::vector<std::string> log;
  first.spawn(hold(lock, log, "a", 5s));
  second.spawn(hold(lock, log, "b", 1s));
  third.spawn(hold(lock, log, "c", 1s));
  time.run_ready();
  second.cancel_all();  // b leaves the queue while waiting
  time.advance(10s);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "c in", "c out"}));
  EXPECT_FALSE(lock.is_held());

  // Cancelled after the permit was handed over but before it resumed: the
  // permit moves on to the next waiter.
  log.clear();
  auto held = lock.try_acquire();
  ASSERT_TRUE(held.has_value());
  second.spawn(hold(lock, log, "e", 1s));
  third.spawn(hold(lock, log, "f", 1s));
  // Lets e and f join the queue behind the permit held here. No turn may run between the next two
  // calls, or e would resume before it is cancelled.
  time.run_ready();
  held.reset();         // e is granted the permit, its wake-up queued...
  second.cancel_all();  // ...when its scope ends
  time.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"f in", "f out"}));
  EXPECT_FALSE(lock.is_held());
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSendersEnd) {
  auto [tx, rx] = runtime::watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_TRUE(rx.has_changed());  // borrow alone does not mark it seen
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  // The copy starts from the same place as rx, with 2 already seen, and from then on the two
  // advance separately.
  auto copy = rx;
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(copy.borrow_and_update(), 3);
  EXPECT_TRUE(rx.has_changed());  // each receiver keeps its own place
}

TEST(Watch, ATaskFollowsAWorkersStagesAndEndsWithTheSender) {
  constexpr int kStages = 2000;
  auto [tx, rx] = runtime::watch::channel<int>(0);
  std::thread worker([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kStages; ++i) tx.send(i);
  });
  // Values sent between two turns are overwritten, so only order and the last value can be
  // checked. Repeats are possible: if 6 arrives after changed() returned for 5 but before
  // borrow(), 6 is read now and again on the next round. The loop ends because the worker's lambda
  // owns the only sender and takes it along when the thread finishes.
  auto seen = async::block_on([](runtime::watch::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
  }(std::move(rx)));
  worker.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kStages);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Watch, AWaitingTaskIsCancelledCleanly) {
  async::VirtualTime time;
  auto [tx, rx] = runtime::watch::channel<int>(0);
  bool resumed = false;
  {
    async::Scope scope;
    scope.spawn([](runtime::watch::Receiver<int>& rx, bool& resumed) -> Task<> {
      co_await rx.changed();
      resumed = true;
    }(rx, resumed));
    time.run_ready();
  }
  // The send comes first in the condition, so it happens whatever resumed holds. The run_ready()
  // after it gives any wake-up left for the cancelled waiter a chance to show.
  EXPECT_FALSE(tx.send(1) && resumed);
  time.run_ready();
  EXPECT_FALSE(resumed);
}

}  // namespace
