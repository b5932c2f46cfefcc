#include <array>
#include <set>

#include <gtest/gtest.h>

#include "runtime/random.hpp"

namespace {

TEST(Random, FillsEveryByteAndNeverRepeatsADraw) {
  std::set<std::array<unsigned char, 16>> seen;
  for (int i = 0; i < 64; ++i) {
    std::array<unsigned char, 16> draw{};
    ASSERT_TRUE(runtime::random::fill(draw));
    EXPECT_TRUE(seen.insert(draw).second);
  }
  // Across all draws every byte position took many values, so no part of a
  // draw is left unfilled.
  for (std::size_t at = 0; at < 16; ++at) {
    std::set<unsigned char> values;
    for (const auto& draw : seen) values.insert(draw[at]);
    EXPECT_GT(values.size(), 16u) << "byte " << at;
  }
}

}  // namespace
