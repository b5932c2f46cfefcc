#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/thread.hpp"
#include "runtime/writer.hpp"

namespace {

// What the jobs did, in the order they did it.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// A first job that holds the writer until the test lets it go, so that what
// the test gives next is queued, not started.
struct Gate {
  std::promise<void> started;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  void hold(runtime::writer::Writer& writer, Log& log, std::optional<std::string> slot = std::nullopt) {
    writer.submit(std::move(slot), [this, &log, opened = opened] {
      started.set_value();
      opened.wait();
      log.add("gate");
    });
    started.get_future().wait();
  }
};

TEST(Writer, JobsRunInOrderAndTheLatestOfASlotReplacesAQueuedOne) {
  runtime::writer::Writer writer("test-writer");
  Log log;
  Gate gate;
  gate.hold(writer, log, "a");
  // The gate's job has started: a job of its slot is queued behind it, not
  // dropped for it.
  writer.submit("a", [&] { log.add("a1"); });
  writer.submit(std::nullopt, [&] { log.add("plain"); });
  writer.submit("b", [&] { log.add("b1"); });
  writer.submit("a", [&] { log.add("a2"); });
  writer.submit("a", [&] { log.add("a3"); });
  writer.submit(std::nullopt, [&] { log.add("plain2"); });
  EXPECT_EQ(log.taken(), std::vector<std::string>{});  // the callers never waited
  gate.open.set_value();
  writer.wait();
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"gate", "a3", "plain", "b1", "plain2"}));
}

TEST(Writer, AWaitReturnsOnlyOnceWhatWasGivenBeforeItHasRun) {
  runtime::writer::Writer writer("test-writer");
  Log log;
  Gate gate;
  gate.hold(writer, log);
  writer.submit("doc", [&] { log.add("first"); });
  std::atomic<bool> waited{false};
  auto waiter = std::async(std::launch::async, [&] {
    writer.wait();
    waited = true;
    return log.taken();
  });
  // Replaced while the waiter waits: the replacement is what it waits for.
  writer.submit("doc", [&] { log.add("second"); });
  EXPECT_FALSE(waited.load());
  gate.open.set_value();
  const auto seen = waiter.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"gate", "second"}));
}

TEST(Writer, EndingTheWriterRunsWhatIsStillQueued) {
  Log log;
  {
    runtime::writer::Writer writer("test-writer");
    Gate gate;
    gate.hold(writer, log);
    for (int i = 0; i < 3; ++i) writer.submit(std::nullopt, [&log, i] { log.add(std::to_string(i)); });
    gate.open.set_value();
  }
  EXPECT_EQ(log.taken(), (std::vector<std::string>{"gate", "0", "1", "2"}));
}

TEST(Writer, JobsRunOnTheWritersOwnThread) {
  runtime::writer::Writer writer("test-writer");
  std::string name;
  writer.submit(std::nullopt, [&] { name = runtime::thread::current_name(); });
  writer.wait();
  EXPECT_EQ(name, "test-writer");
}

// Quick writes of one file through the process's writer: the file ends as
// the last text given, whichever of them were dropped on the way.
TEST(Writer, QuickWritesOfOneFileEndAsTheLastOne) {
  runtime::testing::ScratchDir scratch;
  const auto file = scratch / "width";
  auto& writer = runtime::writer::documents();
  for (int i = 0; i < 200; ++i) {
    writer.submit(file.string(), [file, i] { ASSERT_TRUE(runtime::fs::write_atomic(file, std::to_string(i))); });
  }
  writer.wait();
  auto text = runtime::fs::read_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "199");
}

TEST(AfterWriting, TheWorkRunsOnTheWriterAndItsOutcomesComeBackToTheUiThreadInOrder) {
  runtime::async::VirtualTime time;
  runtime::writer::Writer writer("test-writer");
  // The writer is busy until the test lets it go: the calls below return
  // before their work has run.
  std::promise<void> go;
  writer.submit(std::nullopt, [until = go.get_future()] { until.wait(); });
  const auto ui = std::this_thread::get_id();
  std::vector<std::thread::id> workers;  // written by the writer, read once it is idle
  std::vector<std::string> order;
  for (std::string name : {"first", "second", "third"}) {
    runtime::writer::after_writing(
        writer,
        [name, &workers] {
          workers.push_back(std::this_thread::get_id());
          return name;
        },
        [&order, ui](std::string done) {
          EXPECT_EQ(std::this_thread::get_id(), ui);
          order.push_back(std::move(done));
        });
  }
  bool void_work_answered = false;
  runtime::writer::after_writing(writer, [] {}, [&void_work_answered] { void_work_answered = true; });
  time.run_ready();
  EXPECT_TRUE(order.empty());
  go.set_value();
  writer.wait();
  ASSERT_EQ(workers.size(), 3u);
  for (const auto& worker : workers) EXPECT_NE(worker, ui);
  // Written, but the outcomes wait for the UI context's next turn.
  EXPECT_TRUE(order.empty());
  time.run_ready();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(void_work_answered);
}

TEST(Behind, AReadSeesTheChangesGivenBeforeItAndResumesAfterTheirOutcomes) {
  runtime::writer::Writer writer("test-writer");
  std::vector<std::string> order;  // UI thread only
  std::string file;                // the writer's "document"
  const std::string read = runtime::async::block_on([&]() -> runtime::async::Task<std::string> {
    runtime::writer::after_writing(
        writer, [&file] { file = "changed"; }, [&order] { order.push_back("change landed"); });
    auto reading = runtime::writer::behind(writer, [&file] { return file; });
    // Both have run before the read is awaited: its result still waits for
    // the change's outcome to reach the UI thread first.
    writer.wait();
    std::string seen = co_await std::move(reading);
    order.push_back("read resumed");
    co_return seen;
  }());
  EXPECT_EQ(read, "changed");
  EXPECT_EQ(order, (std::vector<std::string>{"change landed", "read resumed"}));
}

}  // namespace
