/*
 * Checks that read_range seeks to the start of a frame range and hands its samples on block by
 * block, cutting the last block at the range's end. Positions are counted in frames while blocks
 * hold interleaved samples, so stereo figures double. A source that ends early or stalls, and a
 * callback that fails, must each stop the reading with an error.
 */
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "audio/source.hpp"
#include "audio/tests/support/samples.hpp"

namespace velmorin_audio::source {
namespace {

using testing::VecSource;

// Claims more after its first block without ever giving any.
class StallingSource final : public PcmSource {
 public:
  std::size_t channels() const override { return 2; }
  std::uint32_t sample_rate() const override { return 44100; }
  runtime::Result<void> seek(std::uint64_t) override { return {}; }
  // The first call yields 200 samples, or 100 stereo frames. The limit of 1000 calls lets a reader
  // that fails to notice the stall finish and fail the test rather than hang.
  runtime::Result<bool> read(std::vector<float>& out) override {
    if (reads++ == 0) out.resize(out.size() + 200, 0.5f);
    return reads < 1000;
  }
  int reads = 0;
};

// Each sample equals its index, so a dropped, repeated or shifted sample shows in the comparison.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
  return out;
}

TEST(ReadRange, GivesExactlyTheRangeCutAtItsEnd) {
  const std::vector<float> all = ramp(2 * 5000);
  VecSource src(all, 2, 44100, 1024);
  std::vector<float> got;
  std::vector<std::size_t> blocks;
  auto ok = read_range(src, 100, 2150, [&](std::span<const float> block) -> runtime::Result<void> {
    got.insert(got.end(), block.begin(), block.end());
    blocks.push_back(block.size());
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(src.seeks, std::vector<std::uint64_t>{100});
  // 2050 frames arrive as 1024 + 1024 + 2, twice that in samples. The source's third block is
  // longer and must be cut.
  EXPECT_EQ(blocks, (std::vector<std::size_t>{2048, 2048, 4}));
  EXPECT_EQ(got, std::vector<float>(all.begin() + 200, all.begin() + 4300));

  int calls = 0;
  VecSource empty(ramp(20), 2, 44100);
  ASSERT_TRUE(read_range(empty, 7, 7, [&](std::span<const float>) -> runtime::Result<void> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(empty.seeks, std::vector<std::uint64_t>{7}) << "the source stands at the range's start even when it is empty";
}

TEST(ReadRange, EndingEarlyStallingOrAFailingStepStopsIt) {
  auto keep = [](std::span<const float>) -> runtime::Result<void> { return {}; };

  VecSource short_one(ramp(2 * 1000), 2, 44100);
  EXPECT_EQ(read_range(short_one, 0, 1300, keep).error().full(), "the recording ended 300 samples early");

  // A source that keeps saying "more" but gives nothing must not hold the reader.
  StallingSource stalling;
  EXPECT_EQ(read_range(stalling, 0, 1000, keep).error().full(), "the recording ended 900 samples early");
  // The first read gives data and the second nothing; one empty read is enough to give up.
  EXPECT_EQ(stalling.reads, 2);

  VecSource src(ramp(2 * 5000), 2, 44100, 1024);
  int calls = 0;
  auto failing = read_range(src, 0, 5000, [&](std::span<const float>) -> runtime::Result<void> {
    if (++calls == 2) return runtime::fail("No space left on device");
    return {};
  });
  // The callback's own error comes back unchanged, and no block follows the one that failed.
  EXPECT_EQ(failing.error().full(), "No space left on device");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace velmorin_audio::source
