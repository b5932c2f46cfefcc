#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detect.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmorin_core;
using namespace velmorin_core::detect;
using edit::DetectParams;
using edit::Silence;
using edit::Split;
using edit::SplitState;

constexpr float kLoud = -10.0f;
constexpr float kQuiet = -60.0f;

// A series of `n` windows, quiet in the given [start, end) window ranges.
std::vector<float> series(size_t n, std::vector<detect::Run> quiet) {
  std::vector<float> levels(n, kLoud);
  for (const auto& r : quiet) {
    for (auto w = r.start; w < r.end; ++w) levels[w] = kQuiet;
  }
  return levels;
}

// 10 windows per second at rate 1000: hop 100.
constexpr std::uint64_t kHop = 100;
constexpr std::uint32_t kRate = 1000;

DetectParams params(float min_silence, float min_track, float threshold = -45.0f) {
  return DetectParams{threshold, min_silence, min_track};
}

TEST(Detect, QuietRunsNeedTheMinimumLengthAndAStrictlyLowerLevel) {
  // 1.5 s minimum = 15 windows: 14 quiet windows are ignored, 15 are a run.
  const auto levels = series(100, {{10, 24}, {40, 55}});
  EXPECT_EQ(silences(levels, kHop, kRate, params(1.5f, 30)), (std::vector<detect::Run>{{40, 55}}));

  std::vector<float> at_threshold = series(100, {{40, 60}});
  at_threshold[50] = -45.0f;  // a level equal to the threshold breaks the run
  at_threshold[45] = std::nanf("");
  // 0.5 s is 5 windows: the stretch [46, 50) between the two breaks is too short.
  EXPECT_EQ(silences(at_threshold, kHop, kRate, params(0.5f, 30)), (std::vector<detect::Run>{{40, 45}, {51, 60}}));
  // The minimum is computed from the 32-bit value: 0.4f is a little above 0.4, so 5 windows.
  EXPECT_EQ(silences(series(100, {{40, 44}}), kHop, kRate, params(0.4f, 30)), std::vector<detect::Run>{});

  EXPECT_EQ(silences(series(10, {{3, 4}}), kHop, kRate, params(0.0f, 30)), (std::vector<detect::Run>{{3, 4}}));
  EXPECT_TRUE(silences(series(50, {}), kHop, kRate, params(1.5f, 30)).empty());
  EXPECT_TRUE(tag(series(50, {}), kHop, kRate, params(1.5f, 30)).empty());
  EXPECT_TRUE(suggest(series(50, {}), kHop, kRate, params(1.5f, 30)).empty());
}

TEST(Detect, AllQuietIsOneSilenceToTheEndAndNoSplit) {
  const auto levels = series(50, {{0, 50}});
  EXPECT_EQ(silences(levels, kHop, kRate, params(1.5f, 30)), (std::vector<detect::Run>{{0, 50}}));
  EXPECT_EQ(tag(levels, kHop, kRate, params(1.5f, 30)), (std::vector<Silence>{{0, edit::kToTheEnd, false}}));
  EXPECT_TRUE(suggest(levels, kHop, kRate, params(1.5f, 30)).empty());
}

TEST(Detect, TagShrinksInnerEdgesByAQuarterSecond) {
  const auto levels = series(200, {{0, 20}, {50, 70}, {180, 200}});
  EXPECT_EQ(tag(levels, kHop, kRate, params(1.5f, 30)),
            (std::vector<Silence>{{0, 1750, false}, {5250, 6750, false}, {18250, edit::kToTheEnd, false}}));
  // An inner run of half a second shrinks to nothing, yet still gets a split.
  const auto short_run = series(100, {{40, 45}});
  EXPECT_TRUE(tag(short_run, kHop, kRate, params(0.2f, 1)).empty());
  EXPECT_EQ(suggest(short_run, kHop, kRate, params(0.2f, 1)).size(), 1u);
}

TEST(Detect, SuggestionsSitInTheMiddleOfInnerRuns) {
  const auto levels = series(1000, {{0, 30}, {100, 121}, {500, 530}, {980, 1000}});
  const auto splits = suggest(levels, kHop, kRate, params(1.5f, 30));
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0].at, (100 + 121) * kHop / 2);
  EXPECT_EQ(splits[0].state, SplitState::Suggested);
  EXPECT_EQ(splits[0].silence_secs, 2.1f);
  EXPECT_EQ(splits[0].track, edit::TrackMeta{});
  EXPECT_EQ(splits[1].at, 51500u);
  EXPECT_EQ(splits[1].silence_secs, 3.0f);
}

TEST(Detect, CloseRunsCompeteAndTheLongerKeepsTheSplit) {
  // min track 30 s = 300 windows; runs at 100, 200 (longer), 300 (equal length).
  const auto levels = series(2000, {{100, 120}, {200, 230}, {300, 330}, {900, 920}});
  const auto splits = suggest(levels, kHop, kRate, params(1.5f, 30));
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0].at, (200 + 230) * kHop / 2);  // replaced the first; the equal third was dropped
  EXPECT_EQ(splits[1].at, (900 + 920) * kHop / 2);
}

TEST(Detect, SnapMovesToTheQuietestNearbyWindow) {
  std::vector<float> levels = {-10, -12, -30, -11, -10, -30, -10, -5};
  // Own window 4 (frame 450); radius 0.2 s = 2 windows: 2..6, the tie between
  // windows 2 and 5 goes to the nearer one, 5.
  EXPECT_EQ(snap(levels, kHop, kRate, 450, 0.2), 550u);
  EXPECT_EQ(snap(levels, kHop, kRate, 450, 0.0), 450u);
  EXPECT_EQ(snap(levels, kHop, kRate, 520, 0.2), 520u);  // already in the quietest window
  EXPECT_EQ(snap(levels, kHop, kRate, 99999, 0.15), 550u);  // beyond the end: from the last window, 5..7
  std::vector<float> tie = {-30, -10, -10, -10, -30};
  EXPECT_EQ(snap(tie, kHop, kRate, 250, 0.2), 50u);  // equally near: the earlier
  EXPECT_EQ(snap({}, kHop, kRate, 1234, 5.0), 1234u);
}

// ---- a real recording made with sox ----

struct Wav {
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
};

// The 16-bit mono PCM of a WAV file, walking its chunks.
Wav read_wav(const std::string& bytes) {
  Wav wav;
  auto u32 = [&](size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const std::uint32_t size = u32(pos + 4);
    if (id == "fmt ") wav.rate = u32(pos + 12);
    if (id == "data") {
      wav.samples.resize(std::min<size_t>(size, bytes.size() - pos - 8) / 2);
      std::memcpy(wav.samples.data(), bytes.data() + pos + 8, wav.samples.size() * 2);
    }
    pos += 8 + size + (size & 1);
  }
  return wav;
}

// RMS level in dB per twentieth of a second.
std::vector<float> levels_of(const Wav& wav, std::uint64_t hop) {
  std::vector<float> out;
  for (size_t start = 0; start < wav.samples.size(); start += hop) {
    const size_t end = std::min<size_t>(start + hop, wav.samples.size());
    double sum = 0.0;
    for (size_t i = start; i < end; ++i) {
      const double x = wav.samples[i] / 32768.0;
      sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(end - start));
    out.push_back(static_cast<float>(20.0 * std::log10(std::max(rms, 1e-10))));
  }
  return out;
}

TEST(Detect, FindsTheSilencesOfARecordingMadeWithSox) {
  velmorin_core::testing::TempDir dir;
  const std::string d = dir.path().string();
  const std::string sox = "sox -q -n -r 8000 -c 1 -b 16 ";
  const std::string make = sox + d + "/tone.wav synth 2 sine 440 vol 0.5 && " +   //
                           sox + d + "/hush3.wav synth 3 whitenoise vol 0.001 && " +  //
                           sox + d + "/hush05.wav synth 0.5 whitenoise vol 0.001 && " +  //
                           sox + d + "/hush2.wav synth 2 whitenoise vol 0.001 && " +  //
                           "sox -q " + d + "/tone.wav " + d + "/hush3.wav " + d + "/tone.wav " + d + "/hush05.wav " + d +
                           "/tone.wav " + d + "/hush2.wav " + d + "/tone.wav " + d + "/take.wav";
  ASSERT_TRUE(runtime::testing::succeeds(make));
  auto bytes = runtime::fs::read_file(dir.path() / "take.wav");
  ASSERT_TRUE(bytes);
  const Wav wav = read_wav(*bytes);
  ASSERT_EQ(wav.rate, 8000u);
  ASSERT_EQ(wav.samples.size(), 8000u * 13 + 4000);

  const std::uint64_t hop = wav.rate / 20;
  const auto levels = levels_of(wav, hop);
  const DetectParams p{-45.0f, 1.5f, 1.0f};

  // Quiet from 2 s to 5 s and from 9.5 s to 11.5 s; the half-second gap at 7 s is too short.
  EXPECT_EQ(silences(levels, hop, wav.rate, p), (std::vector<detect::Run>{{40, 100}, {190, 230}}));
  EXPECT_EQ(tag(levels, hop, wav.rate, p),
            (std::vector<Silence>{{2 * 8000 + 2000, 5 * 8000 - 2000, false}, {76000 + 2000, 92000 - 2000, false}}));
  const auto splits = suggest(levels, hop, wav.rate, p);
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[0].at, 28000u);  // 3.5 s
  EXPECT_EQ(splits[0].silence_secs, 3.0f);
  EXPECT_EQ(splits[1].at, 84000u);  // 10.5 s
  EXPECT_EQ(splits[1].silence_secs, 2.0f);

  // Snapping a frame in the tone into the neighbouring silence.
  const std::uint64_t snapped = snap(levels, hop, wav.rate, 15900, 0.5);
  EXPECT_GE(snapped, 16000u);
  EXPECT_LT(snapped, 20000u);
}

}  // namespace
