// The advisory lock that writers of one shared document take around their
// read, merge and rename: checked against util-linux's flock(1), an
// independent holder and prober of the same kernel lock.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/shell.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::fs::lock_exclusive;
using runtime::testing::ScratchDir;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Whether flock(1) finds the lock of `path` free.
bool free_for_flock(const fs::path& path) {
  auto probe = runtime::testing::shell("flock -n " + quoted(path) + " true");
  EXPECT_TRUE(probe) << (probe ? "" : probe.error().full());
  return probe && probe->status.success();
}

TEST(FileLock, HoldersExcludeEachOtherInThisAndOtherProcesses) {
  ScratchDir dir;
  const fs::path path = dir / ".doc.lock";
  {
    auto held = lock_exclusive(path, 5s);
    ASSERT_TRUE(held) << held.error().full();
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_FALSE(free_for_flock(path));
    // Another holder in this process, with a descriptor of its own, waits too.
    auto second = lock_exclusive(path, 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "timed out after 50 ms waiting for another writer's lock on " + path.string());
    // Moved, the lock stays held by its new owner.
    std::optional<runtime::fs::FileLock> moved(std::move(*held));
    EXPECT_FALSE(free_for_flock(path));
  }
  EXPECT_TRUE(free_for_flock(path));
  // The file stays for the next holder, who locks that same file.
  EXPECT_TRUE(fs::exists(path));
  auto again = lock_exclusive(path, 5s);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_FALSE(free_for_flock(path));
}

TEST(FileLock, AWaiterGetsTheLockOnceAnotherProcessLetsGo) {
  ScratchDir dir;
  const fs::path path = dir / ".doc.lock";
  // flock(1) holds the lock until its standard input ends.
  runtime::process::Command holder("flock");
  holder.args({path.string(), "-c", "echo held; read line || true"})
      .in(runtime::process::Stdio::Pipe)
      .out(runtime::process::Stdio::Pipe)
      .err(runtime::process::Stdio::Inherit);
  auto child = holder.spawn();
  ASSERT_TRUE(child) << child.error().full();
  auto in = child->take_stdin();
  runtime::process::LineReader out(std::move(*child->take_stdout()));
  auto line = out.next();
  ASSERT_TRUE(line && *line);
  ASSERT_EQ(**line, "held");

  auto refused = lock_exclusive(path, 20ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("timed out after 20 ms")) << refused.error().message();

  in->close();  // the holder ends, and lets go; the waiter is already waiting or finds it free
  auto taken = lock_exclusive(path, 60s);
  ASSERT_TRUE(taken) << taken.error().full();
  EXPECT_FALSE(free_for_flock(path));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();
}

// flock(1) holding the lock of `path` until its standard input ends.
struct FlockHolder {
  std::optional<runtime::process::Child> child;
  std::optional<runtime::process::Pipe> in;

  explicit FlockHolder(const fs::path& path) {
    runtime::process::Command holder("flock");
    holder.args({path.string(), "-c", "echo held; read line || true"})
        .in(runtime::process::Stdio::Pipe)
        .out(runtime::process::Stdio::Pipe)
        .err(runtime::process::Stdio::Inherit);
    auto spawned = holder.spawn();
    if (!spawned) {
      ADD_FAILURE() << spawned.error().full();
      return;
    }
    child.emplace(std::move(*spawned));
    in = child->take_stdin();
    runtime::process::LineReader out(std::move(*child->take_stdout()));
    auto line = out.next();
    EXPECT_TRUE(line && *line && **line == "held");
  }
  void let_go() {
    if (!child) return;
    in->close();
    auto status = child->wait();
    EXPECT_TRUE(status && status->success());
    child.reset();
  }
  ~FlockHolder() { let_go(); }
};

// Work already done waits for the lock as long as its holder keeps it: only
// its own stop ends the wait, and a stopped waiter holds nothing.
TEST(FileLock, AWaiterWithoutADeadlineEndsOnlyWhenTheLockComesFreeOrItIsStopped) {
  ScratchDir dir;
  const fs::path path = dir / ".doc.lock";
  FlockHolder holder(path);

  runtime::cancel::Token stop;
  std::optional<runtime::Result<runtime::fs::FileLock>> stopped;
  std::thread waiter([&] { stopped.emplace(lock_exclusive(path, stop.predicate())); });
  stop.stop();
  waiter.join();
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_EQ(stopped->error().message(), "cancelled");
  EXPECT_FALSE(free_for_flock(path));  // still flock(1)'s

  std::optional<runtime::Result<runtime::fs::FileLock>> taken;
  std::thread patient([&] { taken.emplace(lock_exclusive(path, runtime::cancel::Stopped{})); });
  holder.let_go();
  patient.join();
  ASSERT_TRUE(taken && *taken) << (taken && !*taken ? taken->error().full() : "");
  EXPECT_FALSE(free_for_flock(path));
  taken.reset();
  EXPECT_TRUE(free_for_flock(path));
}

// The name may hold what the program did not make: it is locked as it is or
// refused, never written, never followed, never waited on.
TEST(FileLock, WhatAnswersToTheNameIsNeverWrittenNorFollowed) {
  ScratchDir dir;
  const fs::path victim = dir.write("victim.txt", "the user's words");
  const auto victim_time = fs::last_write_time(victim);

  const fs::path own = dir.write("own.lock", "kept as it is");
  const auto own_time = fs::last_write_time(own);
  {
    auto held = lock_exclusive(own, 5s);
    ASSERT_TRUE(held) << held.error().full();
    EXPECT_FALSE(free_for_flock(own));
  }
  EXPECT_EQ(runtime::fs::read_file(own).value_or(""), "kept as it is");
  EXPECT_EQ(fs::last_write_time(own), own_time);

  fs::create_symlink(victim, dir / "link.lock");
  fs::create_symlink(dir / "nowhere.txt", dir / "dangling.lock");
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.lock");
  for (const char* name : {"link.lock", "dangling.lock", "fifo.lock", "folder.lock"}) {
    auto held = lock_exclusive(dir / name, 5s);
    EXPECT_FALSE(held) << name;
  }
  EXPECT_EQ(runtime::fs::read_file(victim).value_or(""), "the user's words");
  EXPECT_EQ(fs::last_write_time(victim), victim_time);
  EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
}

}  // namespace
