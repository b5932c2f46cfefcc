#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/loudness.hpp"
#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "audio/stretches.hpp"
#include "audio/tests/support/oracle.hpp"
#include "audio/tests/support/samples.hpp"

namespace velmorin_audio {
namespace {

using testing::Spoil;

bool have_tools() { return oracle::have_all({"sox", "lame"}); }

// Floats compared by their bits: equal values are not enough.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  out.reserve(v.size());
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

struct FixtureCase {
  const char* name;
  Spoil spoil;
};

class ParallelAnalysis : public ::testing::TestWithParam<FixtureCase> {};

// Every stretch border is a seek whose pre-roll must give back exactly the
// samples a single pass decodes there, after damage and a missing tail too:
// stretches of one frame put a border before every frame.
TEST_P(ParallelAnalysis, EqualsTheSequentialPassToTheBit) {
  if (!have_tools()) GTEST_SKIP() << "sox or lame missing";
  oracle::Scratch dir;
  const auto mp3 = dir / "in.mp3";
  testing::make_frame_rule_mp3(mp3, GetParam().spoil);

  auto one = scan::scan(mp3, {}, {}, {.threads = 1});
  ASSERT_TRUE(one) << one.error().full();
  auto one_map = loudness::analyze(mp3, *one, {}, {}, {.threads = 1});
  ASSERT_TRUE(one_map) << one_map.error().full();
  const std::uint64_t frames = one->info.frames;
  ASSERT_GT(one_map->power.size(), 40u);
  const auto one_whole = one_map->range(0, frames);
  ASSERT_TRUE(one_whole.lufs);
  const auto one_middle = one_map->range(frames / 3, 2 * frames / 3);

  const stretches::Parallel plans[] = {{2, 1}, {3, 7}, {4, 50}, {8, 0}};
  for (const auto& plan : plans) {
    const std::string what = std::to_string(plan.threads) + " threads, stretches of " + std::to_string(plan.stretch);
    auto many = scan::scan(mp3, {}, {}, plan);
    ASSERT_TRUE(many) << what << ": " << many.error().full();
    ASSERT_TRUE(many->mp3) << what;
    EXPECT_EQ(*many->mp3, *one->mp3) << what;
    EXPECT_EQ(many->info, one->info) << what;
    EXPECT_EQ(many->peaks, one->peaks) << what;
    EXPECT_EQ(many->loudness.hop, one->loudness.hop) << what;
    EXPECT_EQ(bits(many->loudness.db), bits(one->loudness.db)) << what;

    auto map = loudness::analyze(mp3, *many, {}, {}, plan);
    ASSERT_TRUE(map) << what << ": " << map.error().full();
    EXPECT_EQ(map->hop, one_map->hop) << what;
    EXPECT_EQ(bits(map->power), bits(one_map->power)) << what;
    EXPECT_EQ(bits(map->peak), bits(one_map->peak)) << what;
    const auto whole = map->range(0, frames);
    ASSERT_TRUE(whole.lufs) << what;
    EXPECT_EQ(bits(*whole.lufs), bits(*one_whole.lufs)) << what;
    EXPECT_EQ(bits(whole.peak_db), bits(one_whole.peak_db)) << what;
    const auto middle = map->range(frames / 3, 2 * frames / 3);
    EXPECT_EQ(middle.lufs.has_value(), one_middle.lufs.has_value()) << what;
    if (middle.lufs && one_middle.lufs) {
      EXPECT_EQ(bits(*middle.lufs), bits(*one_middle.lufs)) << what;
    }
    EXPECT_EQ(bits(middle.peak_db), bits(one_middle.peak_db)) << what;
  }
}

TEST(ParallelAnalysisProgress, RisesInStepsAndACancelStopsThePass) {
  if (!have_tools()) GTEST_SKIP() << "sox or lame missing";
  oracle::Scratch dir;
  const auto mp3 = dir / "in.mp3";
  testing::make_frame_rule_mp3(mp3, Spoil::None);
  const stretches::Parallel plan{3, 4};

  std::vector<float> calls;
  auto s = scan::scan(mp3, [&](float p) { calls.push_back(p); }, {}, plan);
  ASSERT_TRUE(s) << s.error().full();
  ASSERT_GE(calls.size(), 10u);
  EXPECT_FLOAT_EQ(calls.front(), 0.02f);
  for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], 0.01f - 1e-6f);
  EXPECT_GT(calls.back(), 0.99f);

  calls.clear();
  auto stopped = scan::scan(mp3, [&](float p) { calls.push_back(p); }, [&] { return calls.size() >= 3; }, plan);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), runtime::cancel::cancelled().message());
  EXPECT_EQ(calls.size(), 3u);
}

// Damage a few frames before a stretch border takes frames out of the index,
// and the bytes between the frames around it are never fed to the decoder, so
// they hold none of its bit reservoir. A quiet tone makes small frames that
// take most of their main data from the frames before them, so a stretch's
// pre-roll that counted those bytes as reservoir would start too late. It
// must start where the single pass gives the same samples, for every kind of
// damage and every frame around the border.
TEST(ParallelAnalysisAfterDamage, StretchesBesideTheDamageEqualTheSinglePass) {
  if (!have_tools()) GTEST_SKIP() << "sox or lame missing";
  oracle::Scratch dir;
  const auto wav = dir / "in.wav", clean = dir / "clean.mp3", mp3 = dir / "in.mp3";
  oracle::must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) +
               " synth 9 sine 440 sine 660 tremolo 0.5 90 gain -12");
  oracle::must("lame --quiet -V2 " + oracle::quote(wav) + " " + oracle::quote(clean));
  auto index = mp3index::Mp3Index::build(clean);
  ASSERT_TRUE(index) << index.error().full();
  constexpr std::size_t kStretch = 64;
  constexpr std::size_t kBorder = 4 * kStretch;
  ASSERT_GT(index->offsets.size(), kBorder + 16);
  const std::vector<std::uint8_t> bytes = testing::read_bytes(clean);
  const std::string noise = oracle::noise_bytes(1500, 7);

  struct Damage {
    const char* name;
    std::size_t length;
    int fill;       // the byte written over the frames; -1: noise
    bool inserted;  // the bytes go in between instead of over what is there
  } damages[] = {
      {"zeros", 700, 0x00, false},
      {"ones", 700, 0xFF, false},
      {"noise", 700, -1, false},
      {"inserted noise", 1500, -1, true},
  };
  const std::size_t frames[] = {kStretch + 10, kBorder - 4, kBorder - 3, kBorder - 2, kBorder - 1, kBorder,
                                kBorder + 1,   kBorder + 2};
  const stretches::Parallel plan{3, kStretch};
  for (const auto& damage : damages) {
    for (const std::size_t frame : frames) {
      const std::string what = std::string(damage.name) + " 50 bytes into frame " + std::to_string(frame);
      std::vector<std::uint8_t> spoiled = bytes;
      const auto at = static_cast<std::ptrdiff_t>(index->offsets[frame] + 50);
      std::vector<std::uint8_t> with(damage.length);
      for (std::size_t i = 0; i < with.size(); ++i)
        with[i] = damage.fill < 0 ? static_cast<std::uint8_t>(noise[i]) : static_cast<std::uint8_t>(damage.fill);
      if (damage.inserted) spoiled.insert(spoiled.begin() + at, with.begin(), with.end());
      else std::copy(with.begin(), with.end(), spoiled.begin() + at);
      testing::write_bytes(mp3, spoiled);

      auto one = scan::scan(mp3, {}, {}, {.threads = 1});
      ASSERT_TRUE(one) << what << ": " << one.error().full();
      auto many = scan::scan(mp3, {}, {}, plan);
      ASSERT_TRUE(many) << what << ": " << many.error().full();
      EXPECT_EQ(many->info, one->info) << what;
      EXPECT_EQ(many->peaks, one->peaks) << what;
      EXPECT_EQ(bits(many->loudness.db), bits(one->loudness.db)) << what;

      auto one_map = loudness::analyze(mp3, *one, {}, {}, {.threads = 1});
      ASSERT_TRUE(one_map) << what << ": " << one_map.error().full();
      auto map = loudness::analyze(mp3, *many, {}, {}, plan);
      ASSERT_TRUE(map) << what << ": " << map.error().full();
      EXPECT_EQ(bits(map->power), bits(one_map->power)) << what;
      const auto whole = map->range(0, one->info.frames), one_whole = one_map->range(0, one->info.frames);
      ASSERT_TRUE(whole.lufs && one_whole.lufs) << what;
      EXPECT_EQ(bits(*whole.lufs), bits(*one_whole.lufs)) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ParallelAnalysis,
                         ::testing::Values(FixtureCase{"vbr", Spoil::None}, FixtureCase{"crc", Spoil::Crc},
                                           FixtureCase{"truncated_tail", Spoil::TruncatedTail},
                                           FixtureCase{"dent", Spoil::Dent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmorin_audio
