#include <gtest/gtest.h>
#include <sched.h>

#include <string>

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
