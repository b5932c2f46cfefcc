#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "audio/denoise.hpp"
#include "audio/tests/support/samples.hpp"

namespace velmorin_audio::denoise {
namespace {

using velmorin_audio::testing::VecSource;
using Strength = velmorin_core::export_::Denoise;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kHop = 2205;  // the level window of a 44.1 kHz recording
constexpr double kLevelTolerance = 1.0;  // dB, for the programme that must stay
// dB between the learned noise print of steady noise and its power: an
// average over 990 bins of an estimate.
constexpr double kNoiseFloorToleranceDb = 0.5;
// How far Strong brings steady white noise down. The floor alone would allow
// 20 dB, but a bin's power is exponentially distributed around the print, so
// about 5 % of bins per hop exceed 3 × the print and pass (with gain
// sqrt(1 - 3 P / |X|²)); the three-bin mean spreads each such bin to its
// neighbours and the slow fall holds it for a few hops. With the exact print
// of the noise that leaves 14.98 dB on average (14.9 to 15.05 dB per gap here;
// a simulation of the same rule over minutes of noise gives the same), so
// steady white noise never quite falls by 15 dB. A print learned from the 41
// quietest windows of this 41 s programme sits about 0.1 dB low and scatters
// per bin, which gives 14.4 to 14.5 dB.
constexpr double kExactPrintReduction = 14.8;
constexpr double kNoiseReduction = 14.0;

peaks::Loudness series(std::uint64_t hop, std::vector<float> db) {
  peaks::Loudness l;
  l.hop = hop;
  l.db = std::move(db);
  return l;
}

// The RMS level series of interleaved samples, as the analysis pass makes it.
peaks::Loudness levels_of(const std::vector<float>& x, std::size_t channels, std::uint64_t hop) {
  std::vector<float> db;
  const std::size_t frames = x.size() / channels;
  for (std::size_t f = 0; f < frames; f += hop) {
    double sum = 0;
    const std::size_t end = std::min<std::size_t>(f + hop, frames);
    for (std::size_t i = f; i < end; ++i)
      for (std::size_t c = 0; c < channels; ++c) sum += double(x[i * channels + c]) * x[i * channels + c] / channels;
    db.push_back(static_cast<float>(20 * std::log10(std::max(std::sqrt(sum / double(end - f)), 1e-9))));
  }
  return series(hop, std::move(db));
}

double rms_db(const std::vector<float>& x, std::size_t channels, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from * channels; i < to * channels; ++i) sum += double(x[i]) * x[i];
  return 10 * std::log10(sum / double((to - from) * channels));
}

std::vector<float> read_frames(source::PcmSource& s, std::uint64_t frames) {
  std::vector<float> out;
  const std::size_t want = frames * s.channels();
  while (out.size() < want) {
    auto more = s.read(out);
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
  }
  if (out.size() > want) out.resize(want);
  return out;
}

// White noise at -50 dBFS RMS with one-second 1 kHz bursts at -10 dBFS RMS
// every four seconds, starting at 1 s.
struct Programme {
  std::vector<float> samples;
  std::size_t channels;
  std::uint64_t frames;
  bool burst_at(std::uint64_t f) const { return f >= kRate && (f - kRate) % (4 * kRate) < kRate; }
};

Programme programme(std::size_t channels, double seconds) {
  Programme p{{}, channels, static_cast<std::uint64_t>(seconds * kRate)};
  std::mt19937 rng(7);
  const float a = static_cast<float>(std::pow(10.0, -50.0 / 20.0) * std::sqrt(3.0));
  std::uniform_real_distribution<float> noise(-a, a);
  const double amp = std::pow(10.0, -10.0 / 20.0) * std::numbers::sqrt2;
  p.samples.resize(p.frames * channels);
  for (std::uint64_t f = 0; f < p.frames; ++f) {
    const double tone = p.burst_at(f) ? amp * std::sin(2 * std::numbers::pi * 1000.0 * double(f) / kRate) : 0.0;
    for (std::size_t c = 0; c < channels; ++c) p.samples[f * channels + c] = static_cast<float>(tone) + noise(rng);
  }
  return p;
}

NoisePrint learned(const Programme& p) {
  VecSource src(p.samples, p.channels, kRate);
  auto print = noise_print(src, levels_of(p.samples, p.channels, kHop));
  EXPECT_TRUE(print.has_value());
  EXPECT_TRUE(print->has_value());
  return print && *print ? **print : NoisePrint{};
}

TEST(QuietWindows, NeedsTenQuietCandidates) {
  std::vector<float> nine(9, -60.0f);
  nine.insert(nine.end(), 5, -95.0f);  // at or below -90 dB: not candidates
  nine.push_back(std::nanf(""));
  EXPECT_FALSE(quiet_windows(series(kHop, nine)).has_value());

  std::vector<float> loud(50, -29.0f);  // nothing quieter than -30 dB
  EXPECT_FALSE(quiet_windows(series(kHop, loud)).has_value());

  std::vector<float> ten(10, -60.0f);
  auto got = quiet_windows(series(kHop, ten));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 10u);
}

TEST(QuietWindows, TakesOneTwentiethBetweenTenAndFourHundred) {
  struct Case {
    std::size_t windows;
    std::size_t taken;
  } cases[] = {{10000, 400}, {300, 15}, {100, 10}, {8100, 400}, {2000, 100}};
  for (const auto& c : cases) {
    std::vector<float> db(c.windows);
    // All within 6 dB of the quietest, quietest at the back, so the order of
    // the answer is not the order of levels.
    for (std::size_t i = 0; i < c.windows; ++i) db[i] = -40.0f - 5.0f * float(i) / float(c.windows);
    auto got = quiet_windows(series(kHop, db));
    ASSERT_TRUE(got.has_value()) << c.windows;
    ASSERT_EQ(got->size(), c.taken) << c.windows;
    EXPECT_TRUE(std::is_sorted(got->begin(), got->end()));
    EXPECT_EQ(got->back(), c.windows - 1);
    EXPECT_EQ(got->front(), c.windows - c.taken);
  }
}

TEST(QuietWindows, NeverUsesWindowsMoreThanSixDecibelsAboveTheQuietest) {
  std::vector<float> db(1000, -20.0f);
  for (std::size_t i = 0; i < 12; ++i) db[i * 50] = -60.0f;
  db[3] = -54.5f;  // within 6 dB: taken
  db[7] = -53.5f;  // beyond: never taken, though k = 50 leaves room
  auto got = quiet_windows(series(kHop, db));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 13u);
  EXPECT_NE(std::find(got->begin(), got->end(), 3u), got->end());
  EXPECT_EQ(std::find(got->begin(), got->end(), 7u), got->end());

  std::vector<float> few(1000, -20.0f);
  for (std::size_t i = 0; i < 9; ++i) few[i * 50] = -60.0f;
  few[1] = -50.0f;  // tenth candidate, 10 dB above the quietest
  EXPECT_FALSE(quiet_windows(series(kHop, few)).has_value());
}

TEST(NoisePrint, TransformLengthFollowsTheLevelWindow) {
  struct Case {
    std::uint64_t hop;
    std::size_t fft;
  } cases[] = {{2205, 2048}, {2400, 2048}, {400, 256}, {511, 256}, {512, 512}, {8192, 8192}, {5000, 4096}};
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  for (const auto& c : cases) {
    std::vector<float> x(c.hop * 40);
    for (auto& s : x) s = noise(rng);
    VecSource src(x, 1, kRate);
    auto print = noise_print(src, levels_of(x, 1, c.hop));
    ASSERT_TRUE(print.has_value());
    ASSERT_TRUE(print->has_value()) << c.hop;
    EXPECT_EQ((*print)->fft_size, c.fft);
    ASSERT_EQ((*print)->spectra.size(), 1u);
    EXPECT_EQ((*print)->spectra[0].size(), c.fft / 2 + 1);
  }
}

TEST(NoisePrint, PowerIsTheWindowedSpectrumOfTheNoise) {
  // White noise of variance s² windowed by w has an expected power of
  // s² × Σw² = s² × N / 2 per bin (sqrt-Hann squared is Hann, mean 1/2).
  const Programme p = programme(1, 12);
  const NoisePrint print = learned(p);
  ASSERT_EQ(print.fft_size, 2048u);
  const double s2 = std::pow(10.0, -50.0 / 10.0);
  double mean = 0;
  for (std::size_t k = 10; k < 1000; ++k) mean += print.spectra[0][k];
  mean /= 990;
  EXPECT_NEAR(10 * std::log10(mean / (s2 * 1024)), 0.0, kNoiseFloorToleranceDb);
}

TEST(NoisePrint, SkipsQuietWindowsThatRunPastTheEnd) {
  std::vector<float> db(30, -20.0f);
  for (std::size_t i = 18; i < 30; ++i) db[i] = -60.0f;  // 12 quiet windows at the end
  std::mt19937 rng(2);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  std::vector<float> x(kHop * 30);
  for (auto& s : x) s = noise(rng);
  VecSource whole(x, 1, kRate);
  auto full = noise_print(whole, series(kHop, db));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->has_value());

  // The source is shorter than the series says: only windows 18..20 can be
  // read whole, too few to learn from.
  x.resize(kHop * 21 + 100);
  VecSource cut(x, 1, kRate);
  auto none = noise_print(cut, series(kHop, db));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Denoising, StrongRemovesSteadyNoiseAndKeepsTheProgramme) {
  const Programme p = programme(2, 41);
  const NoisePrint print = learned(p);
  VecSource src(p.samples, 2, kRate);
  Denoising d(src, print, Strength::Strong);
  const std::vector<float> out = read_frames(d, p.frames);
  ASSERT_EQ(out.size(), p.samples.size());

  // Gaps between bursts, keeping 0.2 s away from the edges of the bursts.
  const std::uint64_t margin = kRate / 5;
  for (std::uint64_t gap = 2 * kRate; gap + 3 * kRate <= p.frames; gap += 4 * kRate) {
    const double before = rms_db(p.samples, 2, gap + margin, gap + 3 * kRate - margin);
    const double after = rms_db(out, 2, gap + margin, gap + 3 * kRate - margin);
    EXPECT_LE(after, before - kNoiseReduction) << "gap at " << gap;
  }
  for (std::uint64_t burst = kRate; burst + kRate <= p.frames; burst += 4 * kRate) {
    const double before = rms_db(p.samples, 2, burst + margin, burst + kRate - margin);
    const double after = rms_db(out, 2, burst + margin, burst + kRate - margin);
    EXPECT_NEAR(after, before, kLevelTolerance) << "burst at " << burst;
  }

  // With the print the noise really has (variance × Σw² = s² × N / 2 per bin),
  // the reduction is what the gain rule itself achieves.
  NoisePrint exact = print;
  for (auto& spectrum : exact.spectra)
    std::fill(spectrum.begin(), spectrum.end(), static_cast<float>(std::pow(10.0, -50.0 / 10.0) * 1024));
  VecSource exact_src(p.samples, 2, kRate);
  Denoising exact_d(exact_src, exact, Strength::Strong);
  const std::vector<float> exact_out = read_frames(exact_d, p.frames);
  ASSERT_EQ(exact_out.size(), p.samples.size());
  for (std::uint64_t gap = 2 * kRate; gap + 3 * kRate <= p.frames; gap += 4 * kRate) {
    const double before = rms_db(p.samples, 2, gap + margin, gap + 3 * kRate - margin);
    const double after = rms_db(exact_out, 2, gap + margin, gap + 3 * kRate - margin);
    EXPECT_LE(after, before - kExactPrintReduction) << "gap at " << gap;
  }

  // Not delayed: over the first burst, input and output line up best at lag 0.
  auto correlation = [&](int lag) {
    double sum = 0;
    for (std::uint64_t f = kRate + margin; f < 2 * kRate - margin; ++f)
      sum += double(p.samples[f * 2]) * out[(f + static_cast<std::uint64_t>(lag)) * 2];
    return sum;
  };
  int best = 0;
  for (int lag = -40; lag <= 40; ++lag)
    if (correlation(lag) > correlation(best)) best = lag;
  EXPECT_EQ(best, 0);
}

TEST(Denoising, ReadingAfterASeekMatchesReadingFromTheStart) {
  const Programme p = programme(2, 9);
  const NoisePrint print = learned(p);
  const std::uint64_t n = print.fft_size;
  VecSource whole_src(p.samples, 2, kRate);
  Denoising whole(whole_src, print, Strength::Medium);
  const std::vector<float> reference = read_frames(whole, p.frames);
  auto after_seek = [&](std::uint64_t at) {
    VecSource src(p.samples, 2, kRate);
    Denoising d(src, print, Strength::Medium);
    EXPECT_TRUE(d.seek(at).has_value());
    return read_frames(d, kRate / 2);
  };

  // The pre-roll starts on the hop grid of a read from the start, so the
  // settled state is the same and so is the output, wherever the seek lands.
  constexpr double kSettled = 1e-6;
  for (const std::uint64_t at : {std::uint64_t{100}, 10 * n, std::uint64_t{5 * kRate / 512 * 512} + 8 * n,
                                 std::uint64_t{5 * kRate + 12345},
                                 9 * n + n / 4 + 1, std::uint64_t{3 * kRate} + 3 * n / 8}) {
    const std::vector<float> got = after_seek(at);
    ASSERT_EQ(got.size(), kRate);
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - reference[at * 2 + i])));
    EXPECT_LT(worst, kSettled) << "after a seek to " << at;
  }
}

TEST(Denoising, SeekPrerollsAtMostEightTransformLengths) {
  const Programme p = programme(1, 2);
  const NoisePrint print = learned(p);
  const std::uint64_t n = print.fft_size;
  VecSource src(p.samples, 1, kRate);
  Denoising d(src, print, Strength::Light);
  ASSERT_TRUE(d.seek(100).has_value());
  ASSERT_TRUE(d.seek(10 * n).has_value());
  ASSERT_TRUE(d.seek(10 * n + n / 4 + 5).has_value());  // a little more, back to the hop grid
  EXPECT_EQ(src.seeks, (std::vector<std::uint64_t>{0, 2 * n, 2 * n + n / 4}));
}

TEST(Denoising, OffPassesTheInputThroughAlignedAndComplete) {
  const Programme p = programme(1, 3);
  const NoisePrint print = learned(p);
  VecSource src(p.samples, 1, kRate, 333);
  Denoising d(src, print, Strength::Off);
  std::vector<float> out;
  for (;;) {
    auto more = d.read(out);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
  }
  ASSERT_GE(out.size(), p.samples.size());
  constexpr double kRounding = 1e-5;
  double worst = 0;
  for (std::size_t i = 0; i < p.samples.size(); ++i) worst = std::max(worst, double(std::abs(out[i] - p.samples[i])));
  EXPECT_LT(worst, kRounding);
  auto again = d.read(out);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(Denoising, ExtraChannelsUseThePrintsLastChannel) {
  const Programme mono = programme(1, 6);
  const NoisePrint print = learned(mono);
  std::vector<float> three(mono.samples.size() * 3);
  for (std::size_t f = 0; f < mono.frames; ++f)
    for (std::size_t c = 0; c < 3; ++c) three[f * 3 + c] = mono.samples[f];
  VecSource src(three, 3, kRate);
  Denoising d(src, print, Strength::Strong);
  const std::vector<float> out = read_frames(d, mono.frames);
  ASSERT_EQ(out.size(), three.size());
  for (std::size_t f = 0; f < mono.frames; f += 97) {
    ASSERT_EQ(out[f * 3 + 1], out[f * 3]);
    ASSERT_EQ(out[f * 3 + 2], out[f * 3]);
  }
}

}  // namespace
}  // namespace velmorin_audio::denoise
