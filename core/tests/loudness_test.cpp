#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/loudness.hpp"

namespace {

using velmorin_core::loudness::FrameRange;
using velmorin_core::loudness::Level;
using velmorin_core::loudness::LoudnessMap;

constexpr double kSilentPeak = -199.99999988403093;
// What the test works out in double precision the way the map does.
constexpr double kTolerance = 1e-9;
// LUFS of a range: the map keeps its steps' power as floats.
constexpr double kLufsTolerance = 1e-5;
// dB of a peak the map keeps as a float.
constexpr double kFloatPeakToleranceDb = 1e-6;

float power_of(double lufs) { return static_cast<float>(std::pow(10.0, (lufs + 0.691) / 10.0)); }

LoudnessMap steady(size_t steps, double lufs, float peak) {
  return LoudnessMap{100, std::vector<float>(steps, power_of(lufs)), std::vector<float>(steps, peak)};
}

TEST(LoudnessMap, EmptyRequestsAndEmptyMapsGiveTheFloor) {
  const LoudnessMap map = steady(50, -20, 0.5f);
  EXPECT_EQ(map.ranges({}), (Level{std::nullopt, -200.0}));
  const LoudnessMap no_hop{0, {1.0f}, {1.0f}};
  EXPECT_EQ(no_hop.range(0, 1000), (Level{std::nullopt, -200.0}));
}

TEST(LoudnessMap, SteadySignalReadsItsOwnLoudnessAndPeak) {
  const LoudnessMap map = steady(50, -23, 0.5f);
  const Level level = map.range(0, 5000);
  ASSERT_TRUE(level.lufs);
  EXPECT_NEAR(*level.lufs, -23.0, kLufsTolerance);
  EXPECT_NEAR(level.peak_db, 20.0 * std::log10(0.5), kTolerance);
}

TEST(LoudnessMap, ShortRangesHaveAPeakButNoBlock) {
  const LoudnessMap map = steady(50, -20, 0.25f);
  const Level level = map.range(150, 500);  // blocks from ceil(1.5)+3 = 5 to 5: none
  EXPECT_FALSE(level.lufs);
  EXPECT_NEAR(level.peak_db, 20.0 * std::log10(0.25), kTolerance);
  EXPECT_TRUE(map.range(100, 500).lufs);  // one whole window: block 4
}

TEST(LoudnessMap, DigitalSilenceIsNotTheEmptyFloor) {
  const LoudnessMap map{100, std::vector<float>(20, 0.0f), std::vector<float>(20, 0.0f)};
  const Level level = map.range(0, 2000);
  EXPECT_FALSE(level.lufs);
  EXPECT_DOUBLE_EQ(level.peak_db, kSilentPeak);
  // A range past every step measures no step at all, which reads the same.
  EXPECT_DOUBLE_EQ(map.range(5000, 6000).peak_db, kSilentPeak);
}

TEST(LoudnessMap, RangesBeyondTheAnalysisAreCutAtTheLastStep) {
  LoudnessMap map = steady(10, -30, 0.1f);
  map.peak.push_back(0.9f);  // a peak entry without a power entry is still a step of the peak
  const Level level = map.range(0, 1'000'000);
  ASSERT_TRUE(level.lufs);
  EXPECT_NEAR(*level.lufs, -30.0, kLufsTolerance);
  EXPECT_NEAR(level.peak_db, 20.0 * std::log10(0.9f), kFloatPeakToleranceDb);
  EXPECT_NEAR(map.range(0, std::numeric_limits<std::uint64_t>::max()).peak_db, 20.0 * std::log10(0.9f), kFloatPeakToleranceDb);
}

TEST(LoudnessMap, NanPeaksAreIgnored) {
  LoudnessMap map = steady(10, -30, 0.1f);
  map.peak[3] = std::nanf("");
  EXPECT_NEAR(map.range(0, 1000).peak_db, 20.0 * std::log10(0.1f), kFloatPeakToleranceDb);
}

TEST(LoudnessMap, GatesAreStrict) {
  constexpr double gate = 1.1724653045822981e-7;
  float at = static_cast<float>(gate);
  if (static_cast<double>(at) > gate) at = std::nextafter(at, 0.0f);
  const float above = std::nextafter(at, 1.0f);
  const LoudnessMap quiet{100, std::vector<float>(10, at), std::vector<float>(10, 0.0f)};
  EXPECT_FALSE(quiet.range(0, 1000).lufs);
  const LoudnessMap just{100, std::vector<float>(10, above), std::vector<float>(10, 0.0f)};
  EXPECT_TRUE(just.range(0, 1000).lufs);
}

TEST(LoudnessMap, RelativeGateDropsBlocksTenLuBelow) {
  // Blocks 3..9 at -20 LUFS, blocks 10..19 at -35 LUFS (more than 10 LU below).
  LoudnessMap map{100, std::vector<float>(20, power_of(-35)), std::vector<float>(20, 0.1f)};
  for (int i = 0; i < 10; ++i) map.power[static_cast<size_t>(i)] = power_of(-20);
  const Level level = map.range(0, 2000);
  ASSERT_TRUE(level.lufs);
  EXPECT_NEAR(*level.lufs, -20.0, kLufsTolerance);
}

TEST(LoudnessMap, FramesListedTwiceWeighTwice) {
  LoudnessMap map{100, std::vector<float>(20, power_of(-20)), std::vector<float>(20, 0.1f)};
  for (int i = 10; i < 20; ++i) map.power[static_cast<size_t>(i)] = power_of(-26);
  const FrameRange a{0, 1000};     // blocks 3..9: -20
  const FrameRange b{1000, 2000};  // blocks 13..19: -26
  const FrameRange list[] = {a, a, b};
  const double pa = power_of(-20), pb = power_of(-26);
  const double expected = 10.0 * std::log10((14 * pa + 7 * pb) / 21.0) - 0.691;
  const Level level = map.ranges(list);
  ASSERT_TRUE(level.lufs);
  EXPECT_NEAR(*level.lufs, expected, kTolerance);
}

TEST(LoudnessMap, CacheRecordRoundTripsAndRefusesShortInput) {
  const LoudnessMap map{4410, {0.5f, 0.25f, 0.0f}, {1.0f, 0.75f}};
  std::string bytes;
  map.encode(bytes);
  ASSERT_EQ(bytes.size(), 8u + 8 + 12 + 8 + 8);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x3a\x11\0\0\0\0\0\0", 8));
  std::string_view in = bytes;
  auto back = LoudnessMap::decode(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
  EXPECT_TRUE(in.empty());
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::string_view part(bytes.data(), cut);
    EXPECT_FALSE(LoudnessMap::decode(part)) << cut;
  }
  std::string huge;
  LoudnessMap{1, {}, {}}.encode(huge);
  huge[8] = '\xff';  // a power count far beyond the bytes that follow
  std::string_view h = huge;
  EXPECT_FALSE(LoudnessMap::decode(h));
}

}  // namespace
