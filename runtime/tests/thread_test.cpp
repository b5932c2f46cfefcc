#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/thread.hpp"

namespace {

TEST(Thread, NamesAreCutToWhatTheKernelKeeps) {
  struct Case {
    std::string name;
    std::string kept;
  } cases[] = {
      {"velmorin-scan", "velmorin-scan"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"velmorin-download", "velmorin-downlo"},
      // "é" takes bytes 15 and 16: cut before it, not through it.
      {"velmorin-downl\xC3\xA9", "velmorin-downl"},
      {"velmorin-down\xC3\xA9", "velmorin-down\xC3\xA9"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::thread::kernel_name(c.name), c.kept) << c.name;
}

TEST(Thread, ASpawnedThreadCarriesItsNameAndALongNameNeverFailsTheStart) {
  for (const char* name : {"velmorin-export", "velmorin-a-very-long-worker-name"}) {
    std::string seen;
    auto t = runtime::thread::spawn(name, [&] { seen = runtime::thread::current_name(); });
    ASSERT_TRUE(t.has_value()) << fmt::format("{}", t.error());
    t->join();
    EXPECT_EQ(seen, runtime::thread::kernel_name(name));
  }
}

// A process held to fewer processors than the machine has (taskset, a
// container's cpuset) counts only those: threads beyond them cannot run side
// by side. The affinity is the calling thread's, so a thread of the test's own
// is held to one processor, and then to two where the machine has them.
TEST(Thread, CoresAreTheProcessorsThisThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(runtime::thread::cores(), static_cast<unsigned>(CPU_COUNT(&all)));
  for (int wanted : {1, 2}) {
    if (CPU_COUNT(&all) < wanted) continue;
    unsigned seen = 0;
    std::thread held([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      int taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = runtime::thread::cores();
    });
    held.join();
    EXPECT_EQ(seen, static_cast<unsigned>(wanted));
  }
}

}  // namespace

namespace {

// The nice value of thread `tid` as the kernel shows it in /proc (the 19th
// field of its stat line, counted after the command's closing parenthesis).
int nice_in_proc(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
  const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::stoi(field);
}

}  // namespace

// A thread sent to the background, and the thread it then starts, run at the
// background's nice value; the thread that started it keeps its own. A thread
// already lower than that is left where it is.
TEST(Thread, ABackgroundThreadAndTheThreadsItStartsYieldWhileItsStarterKeepsItsPriority) {
  const int before = nice_in_proc(::gettid());
  struct Seen {
    int own = -100, child = -100, child_reported = -100;
  } seen;
  auto t = runtime::thread::spawn("velmorin-bg", [&] {
    ASSERT_TRUE(runtime::thread::run_in_background().has_value());
    seen.own = nice_in_proc(::gettid());
    std::thread child([&] {
      seen.child = nice_in_proc(::gettid());
      seen.child_reported = runtime::thread::current_nice();
    });
    child.join();
  });
  ASSERT_TRUE(t.has_value()) << fmt::format("{}", t.error());
  t->join();
  const int expected = std::max(before, runtime::thread::kBackgroundNice);
  EXPECT_EQ(seen.own, expected);
  EXPECT_EQ(seen.child, expected);
  EXPECT_EQ(seen.child_reported, expected);
  EXPECT_EQ(nice_in_proc(::gettid()), before);
  EXPECT_EQ(runtime::thread::current_nice(), before);

  const int low = std::max(before, runtime::thread::kBackgroundNice + 5);
  int lower = -100, after = -100;
  std::thread already([&] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), low), 0);
    ASSERT_TRUE(runtime::thread::run_in_background().has_value());
    lower = nice_in_proc(::gettid());
    after = runtime::thread::current_nice();
  });
  already.join();
  EXPECT_EQ(lower, low);
  EXPECT_EQ(after, low);
}
