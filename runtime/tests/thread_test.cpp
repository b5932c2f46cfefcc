#include <gtest/gtest.h>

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

}  // namespace
