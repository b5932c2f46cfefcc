/*
 * Runs stretches of short recordings through transcode::preview and checks the samples that come
 * back, without playing anything. Recordings come either from sox, written into a scratch folder
 * and opened as a PcmSource, or from samples held in memory. Lossy results are compared with the
 * source by error energy, lossless ones sample by sample against a rounding rule worked out here.
 * A preview moves its source's read position, so the MP3 comparison opens the recording a second
 * time.
 */
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "audio/source.hpp"
#include "audio/transcode.hpp"
#include "core/export.hpp"
#include "support/playback_fixtures.hpp"

namespace {

using namespace velmorin_audio;
using playback_test::run;
using playback_test::ScratchDir;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Profile;

// Returns null after recording a failure, since a gtest ASSERT can't be used in a function that
// returns a value; the caller has to stop on null itself.
std::unique_ptr<source::PcmSource> open(const std::filesystem::path& path) {
  auto s = source::open_source(path, nullptr);
  EXPECT_TRUE(s) << s.error().full();
  return s ? std::move(*s) : nullptr;
}

// sox gives one wave to each channel in turn, so the six waves keep up to six channels distinct
// and a swapped channel would show.
std::filesystem::path sox_wav(const ScratchDir& dir, const std::string& name, int rate, int channels, int bits,
                              double secs) {
  const auto path = dir / name;
  run(fmt::format("sox -n -r {} -c {} -b {} '{}' synth {} sine 300-2000 sine 440 sine 550 sine 660 sine 770 sine 880 vol 0.5",
                  rate, channels, bits, path.string(), secs));
  return path;
}

// Energy of (a - b) against the energy of a, in dB, with b shifted by `lag`
// frames: how well the round trip lines up with the source.
double error_db(const std::vector<float>& a, const std::vector<float>& b, std::size_t channels, long lag) {
  // Both sums run over the same samples, so the result doesn't depend on loudness: an error with a
  // hundredth of the signal's energy is -20 dB.
  double signal = 0, error = 0;
  const long frames = static_cast<long>(a.size() / channels);
  // Leaving out 2000 frames at either end keeps f + lag inside b for small lags, and keeps edge
  // effects of the encoder out of the figure.
  for (long f = 2000; f < frames - 2000; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      const double x = a[f * channels + c];
      const double y = b[(f + lag) * channels + c];
      signal += x * x;
      error += (x - y) * (x - y);
    }
  }
  return 10 * std::log10(error / signal);
}

TEST(Preview, AnMp3RoundTripIsAsLongAsTheStretchAndLinesUp) {
  ScratchDir dir;
  const auto wav = sox_wav(dir, "a.wav", 44100, 2, 16, 15);
  auto src = open(wav);
  ASSERT_TRUE(src);
  // Starts one second in, so a preview that ignored the start would not line up. 12 s of stereo is
  // 12 × 44100 × 2 = 1058400 samples.
  const std::uint64_t start = 44100, end = start + 12 * 44100;
  auto b = transcode::preview(Profile::mp3_vbr(2), *src, start, end, true, 16, nullptr, Denoise::Off);
  ASSERT_TRUE(b) << b.error().full();
  EXPECT_EQ(b->size(), 1058400u);

  // The encoder's delay and padding are gone: the round trip matches the source
  // at lag 0 and not a few frames off.
  auto again = open(wav);
  ASSERT_TRUE(again->seek(start));
  // read appends whole blocks, so the loop may overshoot; the resize cuts the surplus. A source
  // that ends too early fails the assertion instead of looping.
  std::vector<float> a;
  while (a.size() < b->size()) ASSERT_TRUE(*again->read(a));
  a.resize(b->size());
  EXPECT_LT(error_db(a, *b, 2, 0), -20.0);
  EXPECT_GT(error_db(a, *b, 2, 0), -200.0) << "lossy, so not identical";
  // A shift of three frames must be at least 6 dB worse, which shows the test signal is sensitive
  // enough to reveal a misalignment.
  EXPECT_GT(error_db(a, *b, 2, 3), error_db(a, *b, 2, 0) + 6);

  auto mono = open(sox_wav(dir, "m.wav", 44100, 1, 16, 3));
  auto m = transcode::preview(Profile::mp3_cbr(128), *mono, 0, 2 * 44100, true, 16, nullptr, Denoise::Off);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->size(), 2u * 44100);
}

TEST(Preview, RefusesMp3ForWhatItCannotRoundTrip) {
  ScratchDir dir;
  // MP3 has no 96 kHz mode, so the decoded stretch can't have the source's frame count.
  auto hires = open(sox_wav(dir, "hi.wav", 96000, 2, 16, 1));
  auto r = transcode::preview(Profile::mp3_vbr(2), *hires, 0, 48000, true, 16, nullptr, Denoise::Off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the encoded preview doesn't line up with the source (resampled?)");

  auto six = open(sox_wav(dir, "six.wav", 44100, 6, 16, 1));
  auto s = transcode::preview(Profile::mp3_cbr(192), *six, 0, 44100, true, 16, nullptr, Denoise::Off);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "A/B needs a mono or stereo source");

  // The source just refused for MP3 works as WAV with its six channels: 11000 - 1000 = 10000
  // frames.
  auto w = transcode::preview(Profile::wav16(), *six, 1000, 11000, true, 16, nullptr, Denoise::Off);
  ASSERT_TRUE(w) << w.error().full();
  EXPECT_EQ(w->size(), 6u * 10000);
}

// What the WAV and FLAC encoders would store, read back: 16 bits for Wav16
// and for FLAC of anything but deep PCM, 24 bits for FLAC of 24-bit PCM.
TEST(Preview, LosslessFormatsQuantiseAsTheirEncodersWould) {
  // Four stereo frames. The tiny negative value separates the depths: times 32768 it rounds to
  // zero, times 8388608 it is -0.84 and rounds to -1.
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>{
      0.5f, 0.3f, -1.0f, 1.0f, 1.5f, -0.0000001f, 0.123456789f, std::nanf("")});
  auto run_with = [&](const Profile& p, bool pcm, std::uint32_t bits) {
    source::MemPcm src(samples, 2, 0, 48000);
    auto r = transcode::preview(p, src, 0, 4, pcm, bits, nullptr, Denoise::Off);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<float>{};
  };
  // The range is lopsided as in two's complement: -1.0 is kept, while 1.0 and 1.5 both end at (s -
  // 1) / s. NaN becomes 0.
  auto q = [](float x, double s) {
    if (x != x) return 0.0f;
    double v = std::round(static_cast<double>(x) * s);
    return static_cast<float>(std::clamp(v, -s, s - 1) / s);
  };
  struct Case {
    const char* name;
    Profile profile;
    bool pcm;
    std::uint32_t bits;
    double scale;
  };
  // 17 bits is the smallest depth that needs the 24-bit scale. The MP3 row shows that a depth of
  // 24 counts for nothing unless the source is PCM.
  const std::vector<Case> cases = {
      {"Wav16", Profile::wav16(), true, 24, 32768.0},
      {"Flac of 24-bit PCM", Profile::flac(), true, 24, 8388608.0},
      {"Flac of 17-bit PCM", Profile::flac(), true, 17, 8388608.0},
      {"Flac of 16-bit PCM", Profile::flac(), true, 16, 32768.0},
      {"Flac of an MP3", Profile::flac(), false, 24, 32768.0},
      {"Original", Profile::original(), false, 16, 8388608.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run_with(c.profile, c.pcm, c.bits);
    ASSERT_EQ(got.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], q((*samples)[i], c.scale)) << "sample " << i;
  }
  // Written out without q, so an error in that helper can't hide one in the preview: 0.3 × 32768 =
  // 9830.4 is stored as 9830.
  const auto w = run_with(Profile::wav16(), true, 16);
  EXPECT_EQ(w[0], 0.5f);
  EXPECT_EQ(w[1], static_cast<float>(std::round(0.3 * 32768) / 32768));
  EXPECT_EQ(w[3], 32767.0f / 32768.0f);
  EXPECT_EQ(w[2], -1.0f);
}

TEST(Preview, ReadsTheStretchItselfAndFailsWhenTheRecordingIsShorter) {
  // 1000 frames, so a stretch ending at 1500 lacks 500. The value 0.25 is exactly 8192 / 32768 and
  // survives 16 bits unchanged.
  auto samples = std::make_shared<const std::vector<float>>(std::vector<float>(2 * 1000, 0.25f));
  source::MemPcm src(samples, 2, 0, 44100);
  auto r = transcode::preview(Profile::wav16(), src, 100, 1500, true, 16, nullptr, Denoise::Medium);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the recording ended 500 samples early");

  source::MemPcm again(samples, 2, 0, 44100);
  auto ok = transcode::preview(Profile::wav16(), again, 100, 900, true, 16, nullptr, Denoise::Strong);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::vector<float>(2 * 800, 0.25f)) << "without a print the source is read unprocessed";
}

}  // namespace
