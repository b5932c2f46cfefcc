#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/loudness.hpp"
#include "audio/scan.hpp"
#include "audio/tests/support/oracle.hpp"
#include "audio/tests/support/samples.hpp"
#include "audio/tests/support/tolerances.hpp"
#include "audio/truepeak.hpp"

namespace {

namespace oracle = velmorin_audio::oracle;
using velmorin_audio::truepeak::TruePeak;
using namespace velmorin_audio::tolerances;

// dB between the meter's reading of a quarter-rate tone of amplitude 0.5 and
// its crest, which lies between the samples.
constexpr double kInterpolatedCrestToleranceDb = 0.05;
// dB between the fine interpolator's peak of a cut and the reference's.
constexpr double kFinePeakToleranceDb = 0.1;
// dB between the fine interpolator's peak of a steady stretch of that tone and its crest.
constexpr double kSteadyCrestToleranceDb = 0.01;

// The reference: sox's best resampler to eight times the rate, then its peak
// (read 6 dB down, since sox holds samples as integers and clips them at full scale).
double sox_true_peak_db(const std::filesystem::path& file, std::uint32_t rate) {
  const oracle::Ran r = oracle::run(
      fmt::format("sox {} -n gain -6 rate -v {} stats", oracle::quote(file), std::uint64_t{rate} * 8), true);
  EXPECT_EQ(r.status, 0) << r.output;
  const auto at = r.output.find("Pk lev dB");
  if (at == std::string::npos) {
    ADD_FAILURE() << r.output;
    return NAN;
  }
  return std::strtod(r.output.c_str() + at + 9, nullptr) + 6.0;
}

double db(double v) { return 20.0 * std::log10(v); }

// The meter's values for a signal fed in blocks of `block` frames.
std::vector<float> steps_of(const std::vector<float>& samples, std::uint32_t rate, std::size_t channels,
                            std::size_t block, std::uint64_t step) {
  TruePeak meter(channels, rate, step);
  std::vector<float> peaks;
  for (std::size_t i = 0; i < samples.size(); i += block * channels) {
    const std::size_t n = std::min(block * channels, samples.size() - i);
    meter.push(std::span<const float>(samples.data() + i, n), peaks);
  }
  meter.finish(peaks);
  return peaks;
}

float largest(const std::vector<float>& v) { return v.empty() ? 0.0f : *std::max_element(v.begin(), v.end()); }

struct Bright {
  const char* name;
  std::uint32_t rate;
  std::size_t channels;
  std::string sox;  // what follows "sox -R -n -r RATE -c CHANNELS -b 16 FILE"
};

// Material with its energy up to the top of the band, where an interpolator
// that rolls off early reads low.
const Bright kBright[] = {
    {"white noise at 48 kHz", 48000, 2, "synth 10 whitenoise gain -10"},
    {"white noise at 44.1 kHz", 44100, 2, "synth 10 whitenoise gain -10"},
    {"5.1 white noise", 48000, 6, "synth 10 whitenoise gain -10"},
    {"clipped pink noise with a 3 kHz tone", 48000, 2, "synth 10 pinknoise synth 10 sine mix 3000 gain 14 gain -2"},
};

// A tone at a quarter of the rate with a 45 degree phase: every sample sits
// 3 dB below the peaks between them. It fades in and out over 2000 frames, as
// an abrupt start would itself ring above the tone's peak.
std::vector<float> quarter_rate_tone(std::size_t frames) {
  const double pi = std::acos(-1.0);
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double edge = static_cast<double>(std::min(i, frames - 1 - i));
    const double fade = edge >= 2000 ? 1.0 : 0.5 - 0.5 * std::cos(pi * edge / 2000.0);
    v[i] = static_cast<float>(0.5 * fade * std::sin(pi / 2.0 * static_cast<double>(i) + pi / 4.0));
  }
  return v;
}

TEST(TruePeak, AgreesWithAnEightTimesOversampledReferenceOnBrightMaterial) {
  if (!oracle::have_all({"sox", "ffmpeg"})) GTEST_SKIP() << "sox or ffmpeg missing";
  oracle::Scratch dir;
  for (const Bright& b : kBright) {
    const auto wav = dir / "bright.wav";
    oracle::must(fmt::format("sox -R -n -r {} -c {} -b 16 {} {}", b.rate, b.channels, oracle::quote(wav), b.sox));
    const std::vector<float> samples = velmorin_audio::testing::ffmpeg_f32(wav);
    ASSERT_FALSE(samples.empty()) << b.name;
    const double got = db(largest(steps_of(samples, b.rate, b.channels, 4800, UINT64_MAX)));
    EXPECT_NEAR(got, sox_true_peak_db(wav, b.rate), kTruePeakToleranceDb) << b.name;
    float sample_peak = 0.0f;
    for (float v : samples) sample_peak = std::max(sample_peak, std::fabs(v));
    EXPECT_GE(got, db(sample_peak)) << b.name;
  }
  // The tone's samples, written as floats so that sox reads what we measure.
  const std::vector<float> tone = quarter_rate_tone(48000 * 5);
  std::vector<std::uint8_t> bytes(tone.size() * 4);
  std::memcpy(bytes.data(), tone.data(), bytes.size());
  velmorin_audio::testing::write_bytes(dir / "tone.f32", bytes);
  oracle::must(fmt::format("sox -t f32 -r 48000 -c 1 {} -e floating-point {}", oracle::quote(dir / "tone.f32"),
                           oracle::quote(dir / "tone.wav")));
  const double got = db(largest(steps_of(tone, 48000, 1, 4800, UINT64_MAX)));
  EXPECT_NEAR(got, sox_true_peak_db(dir / "tone.wav", 48000), kTruePeakToleranceDb);
  EXPECT_NEAR(got, db(0.5), kInterpolatedCrestToleranceDb);
}

TEST(TruePeak, StepsDoNotDependOnHowTheSignalArrives) {
  std::vector<float> stereo;
  for (float v : quarter_rate_tone(48000 * 10)) {
    stereo.push_back(v);
    stereo.push_back(-0.5f * v);
  }
  const std::vector<float> one = steps_of(stereo, 48000, 2, stereo.size(), 4800);
  ASSERT_EQ(one.size(), 100u);  // ten seconds in tenths
  EXPECT_EQ(steps_of(stereo, 48000, 2, 333, 4800), one);
  EXPECT_EQ(steps_of(stereo, 48000, 2, 4799, 4800), one);
  // A partial last step, and signals shorter than the interpolator's reach.
  const std::vector<float> tail(stereo.begin(), stereo.begin() + 2 * 10001);
  EXPECT_EQ(steps_of(tail, 48000, 2, 1000, 4800).size(), 3u);
  const std::vector<float> tiny = steps_of({0.5f, -0.5f, 0.25f, 0.0f}, 48000, 2, 1, 4800);
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_GE(tiny[0], 0.5f);
  EXPECT_TRUE(steps_of({}, 48000, 2, 1, 4800).empty());
  // The rates that need less oversampling still measure the peak between samples.
  for (std::uint32_t rate : {96000u, 192000u}) {
    const std::vector<float> tone = quarter_rate_tone(rate);
    EXPECT_NEAR(db(largest(steps_of(tone, rate, 1, 4096, rate / 10))), db(0.5), kInterpolatedCrestToleranceDb) << rate;
  }
}

// The wide instructions sum the same products in the same order, each rounded
// once where the portable loop rounds twice: the steps' values may differ in
// their last bits, no more.
TEST(TruePeak, TheWideKernelReadsAsThePortableOne) {
  constexpr double kRelativeTolerance = 1e-6;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
  };
  for (const Case c : {Case{44100, 2}, Case{48000, 1}, Case{96000, 2}, Case{192000, 6}}) {
    // White noise with a quarter-rate tone over its second half and a
    // stretch of silence, fed in blocks that are no multiple of a tile.
    std::vector<float> signal(static_cast<std::size_t>(c.rate) * 3 * c.channels);
    const std::vector<float> tone = quarter_rate_tone(signal.size() / c.channels);
    for (std::size_t i = 0; i < signal.size(); ++i) {
      const std::size_t frame = i / c.channels;
      if (frame > tone.size() / 3 && frame < tone.size() / 2) continue;
      signal[i] = frame < tone.size() / 2 ? 0.5f * noise(rng) : tone[frame];
    }
    const auto run = [&](velmorin_audio::truepeak::Kernel kernel) {
      TruePeak meter(c.channels, c.rate, c.rate / 10, kernel);
      std::vector<float> peaks;
      for (std::size_t i = 0; i < signal.size(); i += 1001 * c.channels)
        meter.push(std::span<const float>(signal.data() + i, std::min(1001 * c.channels, signal.size() - i)), peaks);
      meter.finish(peaks);
      return peaks;
    };
    const std::vector<float> wide = run(velmorin_audio::truepeak::Kernel::Widest);
    const std::vector<float> portable = run(velmorin_audio::truepeak::Kernel::Portable);
    ASSERT_EQ(wide.size(), portable.size()) << c.rate;
    for (std::size_t i = 0; i < wide.size(); ++i)
      EXPECT_NEAR(wide[i], portable[i], kRelativeTolerance * portable[i]) << c.rate << " Hz, step " << i;
  }
}

TEST(TruePeak, TheLoudnessMapCarriesItPerStep) {
  if (!oracle::have_all({"sox", "ffmpeg"})) GTEST_SKIP() << "sox or ffmpeg missing";
  oracle::Scratch dir;
  oracle::CacheHome cache(dir / "cache");
  const Bright& b = kBright[3];
  const auto wav = dir / "bright.wav";
  oracle::must(fmt::format("sox -R -n -r {} -c {} -b 16 {} {}", b.rate, b.channels, oracle::quote(wav), b.sox));
  auto scanned = velmorin_audio::scan::scan(wav, {});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().full();
  auto map = velmorin_audio::loudness::analyze(wav, *scanned, {});
  ASSERT_TRUE(map.has_value()) << map.error().full();
  ASSERT_EQ(map->peak.size(), map->power.size());
  EXPECT_NEAR(map->range(0, scanned->info.frames).peak_db, sox_true_peak_db(wav, b.rate), kTruePeakToleranceDb);
  const std::vector<float> samples = velmorin_audio::testing::ffmpeg_f32(wav);
  EXPECT_EQ(map->peak, steps_of(samples, b.rate, b.channels, 4800, map->hop));
}

TEST(FinePeak, SeesTheRingingOfACutThatTheReferenceSees) {
  if (!oracle::have_all({"sox", "ffmpeg"})) GTEST_SKIP() << "sox or ffmpeg missing";
  oracle::Scratch dir;
  // A steady tone at a quarter of the rate cut on a sample at its full level,
  // at both ends: the cut rings above the tone, more than the meter's short
  // interpolator shows.
  const double pi = std::acos(-1.0);
  std::vector<float> tone(4801);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(pi / 2.0 * static_cast<double>(i) + pi / 2.0));
  std::vector<std::uint8_t> bytes(tone.size() * 4);
  std::memcpy(bytes.data(), tone.data(), bytes.size());
  velmorin_audio::testing::write_bytes(dir / "cut.f32", bytes);
  oracle::must(fmt::format("sox -t f32 -r 48000 -c 1 {} -e floating-point {}", oracle::quote(dir / "cut.f32"),
                           oracle::quote(dir / "cut.wav")));
  const double reference = sox_true_peak_db(dir / "cut.wav", 48000);
  const double fine = db(velmorin_audio::truepeak::fine_peak(tone, 1, 48000, 0, tone.size()));
  EXPECT_GT(reference, db(0.5) + 0.1);
  EXPECT_NEAR(fine, reference, kFinePeakToleranceDb);
  EXPECT_GT(fine, db(largest(steps_of(tone, 48000, 1, 4800, UINT64_MAX))));
  // Only the frames asked for count; those beside them lead into them.
  EXPECT_NEAR(db(velmorin_audio::truepeak::fine_peak(tone, 1, 48000, 2000, 2800)), db(0.5), kSteadyCrestToleranceDb);
  EXPECT_EQ(velmorin_audio::truepeak::fine_peak(tone, 1, 48000, 10, 10), 0.0f);
}

}  // namespace
