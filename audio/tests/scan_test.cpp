/*
 * Checks the analysis of a recording from the bottom up: the builder that folds samples into peak
 * pairs and window levels, the scan that decodes a file into them, and the cache that stores the
 * result on disk. Expected values come from sox, lame, ffmpeg and small Python scripts, so the
 * code isn't measured against itself; tests that need a missing tool are skipped. Cache tests
 * redirect the cache folder before the first load, and tell a hit from a new analysis by whether
 * progress was reported. The damage tests rely on the exact byte layout of an entry, which one of
 * the scripts spells out.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/loudness.hpp"
#include "audio/peaks.hpp"
#include "audio/scan.hpp"
#include "audio/tests/support/oracle.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/home.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

namespace scan = velmorin_audio::scan;
namespace peaks = velmorin_audio::peaks;
namespace oracle = velmorin_audio::oracle;

// dB between a level the scan stores and the one Python works out from the same file.
constexpr double kLevelToleranceDb = 1e-4;
// dB of a window's level worked out here against the one the analysis keeps as a float.
constexpr double kWindowLevelToleranceDb = 1e-5;
// Frames between the analysis's length of a video without sound and ffprobe's
// duration: a millisecond at 48 kHz, as ffprobe's figure rounds it.
constexpr double kProbedFramesTolerance = 48;
// kb/s that AAC's average strays from the rate asked of the encoder.
constexpr double kAverageBitrateToleranceKbps = 15;

bool have_tools() { return oracle::have_all({"sox", "lame", "ffmpeg", "python3"}); }

using velmorin_audio::oracle::must;

// Points the user's cache folder at a scratch folder for the test's lifetime.
using velmorin_audio::oracle::CacheHome;

// Collects progress reports. A scan that decodes reports some, a result read from the cache none,
// so an empty list stands for a cache hit.
struct Recorded {
  std::vector<float> calls;
  // The callback holds a pointer to this object, which must stay in place until the scan returns.
  scan::Progress fn() {
    return [this](float p) { calls.push_back(p); };
  }
};

TEST(PathHash, MatchesTheKnownVectors) {
  // Doubled slashes, a trailing dot and the root slash don't change the hash, but a leading "./"
  // does. Entry file names are made from these values, so a changed hash would orphan the entries
  // already on disk.
  struct Case {
    const char* path;
    std::uint64_t hash;
  } cases[] = {
      {"/home/u/Music/set.mp3", 0x913bc32602358bafull},
      {"abc", 0xfcf027d6dad579ddull},
      {"./a/b", 0x688796aecf15b483ull},
      {"a/b", 0xe5f5d81d1bcc96f1ull},
      {"a//b", 0xe5f5d81d1bcc96f1ull},
      {"/a/b/.", 0xe5f5d81d1bcc96f1ull},
  };
  for (const auto& c : cases) EXPECT_EQ(scan::path_hash(c.path), c.hash) << c.path;
}

TEST(AnalysisBuilder, PairsWindowsAndTheirRounding) {
  // A window is a twentieth of a second: 44100 / 20 = 2205. At a rate of 19 the division gives 0,
  // which is raised to 1 so that windows still advance.
  EXPECT_EQ(peaks::hop_for(44100), 2205u);
  EXPECT_EQ(peaks::hop_for(8000), 400u);
  EXPECT_EQ(peaks::hop_for(19), 1u);

  // 300 mono frames: one full pair and one of 44 frames on every level.
  peaks::AnalysisBuilder b(1, 100);
  std::vector<float> s(300);
  // The step from 0.5 to -2 falls at frame 256, where the second level 0 pair begins, but inside
  // the third window, which covers frames 200 to 299.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = i < 256 ? 0.5f : -2.0f;
  s[10] = std::numeric_limits<float>::quiet_NaN();
  b.push(s);
  auto [pk, loud] = b.finish();
  ASSERT_EQ(pk.levels.size(), 5u);
  ASSERT_EQ(pk.levels[0].size(), 2u);
  EXPECT_EQ(pk.levels[0][0], (peaks::Pair{16383, 16383}));   // 0.5 × 32767 truncated; NaN left out
  EXPECT_EQ(pk.levels[0][1], (peaks::Pair{-32767, -32767}));  // clamped to -1
  // A pair on level 1 spans 1024 frames, four times as many as on level 0, so from there up the
  // 300 frames fit into one pair holding both extremes.
  for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(pk.levels[k], (std::vector<peaks::Pair>{{-32767, 16383}}));
  // Levels aren't clamped as pairs are: the last window's mean energy is (14 + 176) / 100 = 1.9,
  // or about +2.8 dB.
  ASSERT_EQ(loud.db.size(), 3u);
  EXPECT_FLOAT_EQ(loud.db[0], -180.0f);  // the window holding the NaN sample reads as the floor
  EXPECT_NEAR(loud.db[1], 20 * std::log10(0.5), kWindowLevelToleranceDb);
  // The last window, 100 frames of which 44 at -2 and 56 at 0.5.
  EXPECT_NEAR(loud.db[2], 10 * std::log10((56 * 0.25 + 44 * 4.0) / 100), kWindowLevelToleranceDb);

  // A full-scale square wave in stereo is 0 dB; digital silence the floor; a
  // trailing partial frame is ignored.
  peaks::AnalysisBuilder sq(2, 4);
  // 17 values make eight stereo frames and one stray sample. With a hop of 4, the first window is
  // all full scale and the second all zero.
  sq.push(std::vector<float>{1, -1, -1, 1, 1, -1, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto [pk2, loud2] = sq.finish();
  EXPECT_EQ(loud2.db, (std::vector<float>{0.0f, -180.0f}));
  // The eight frames share one pair, which takes its extremes across both channels.
  EXPECT_EQ(pk2.levels[0], (std::vector<peaks::Pair>{{-32767, 32767}}));
}

// A pass folded in stretches, one builder each, joined in order: the same
// pairs and levels to the bit as one builder, wherever the stretches begin
// (on a pair or window boundary or inside them, the stretch shorter than a
// pair or longer than many windows), with NaN, -0 and +0 among the samples.
TEST(AnalysisBuilder, StretchesJoinedInOrderGiveTheOnePassValues) {
  // The cases place the joins differently. 490 blocks of 1152 are 564480 frames, exactly 256
  // windows of 2205 and also a whole number of pairs; one block of 7 frames is far shorter than a
  // pair or a window of 100.
  struct Case {
    std::size_t channels;
    std::uint64_t hop;
    std::size_t block;    // frames per push, as the decoder delivers them
    std::size_t stretch;  // blocks per stretch
  } cases[] = {
      {2, 2205, 1152, 1}, {2, 2205, 1152, 3}, {2, 2205, 1152, 490}, {2, 2205, 576, 7},
      {1, 100, 7, 1},     {1, 100, 7, 13},    {3, 256, 256, 1},     {2, 4800, 1152, 2},
  };
  // A fixed seed gives the same samples on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // Reading the 32 bits as signed and dividing by 2^31 gives values from -1 to 1.
    return static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
  };
  for (const auto& c : cases) {
    const std::size_t blocks = 1300;
    std::vector<float> samples(blocks * c.block * c.channels);
    for (auto& v : samples) v = next() * 0.9f;
    samples[5] = std::numeric_limits<float>::quiet_NaN();
    samples[c.block * c.channels * 2 + 1] = -0.0f;
    samples[c.block * c.channels * 2 + 3] = 0.0f;
    // A view into samples, not a copy; both passes read the very same values.
    auto block = [&](std::size_t b) {
      return std::span<const float>(samples.data() + b * c.block * c.channels, c.block * c.channels);
    };

    peaks::AnalysisBuilder one(c.channels, c.hop);
    for (std::size_t b = 0; b < blocks; ++b) one.push(block(b));
    auto [one_peaks, one_db] = one.finish();

    peaks::AnalysisBuilder joined(c.channels, c.hop);
    for (std::size_t first = 0; first < blocks; first += c.stretch) {
      // The third argument is the stretch's first frame in the whole recording. The part needs it
      // to lay its pairs and windows on the recording's grid instead of starting a new one at its
      // own beginning.
      peaks::AnalysisBuilder part(c.channels, c.hop, first * c.block);
      for (std::size_t b = first; b < std::min(blocks, first + c.stretch); ++b) part.push(block(b));
      // Stretches must be appended in playing order, since a pair or window cut by a join is
      // completed from the part that follows.
      joined.append(std::move(part));
    }
    EXPECT_EQ(joined.end_frame(), blocks * c.block);
    auto [peaks_of_parts, db_of_parts] = joined.finish();
    const std::string what = std::to_string(c.channels) + " channels, hop " + std::to_string(c.hop) + ", blocks of " +
                             std::to_string(c.block) + ", stretches of " + std::to_string(c.stretch);
    EXPECT_EQ(peaks_of_parts, one_peaks) << what;
    ASSERT_EQ(db_of_parts.db.size(), one_db.db.size()) << what;
    // Compares bit patterns because == takes -0 and +0 as equal, and because a tolerance would
    // hide sums added up in another order.
    for (std::size_t i = 0; i < one_db.db.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(db_of_parts.db[i]), std::bit_cast<std::uint32_t>(one_db.db[i])) << what << ", value " << i;
  }
}

TEST(Peaks, ColumnsComeFromTheCoarsestLevelThatResolvesThem) {
  peaks::Peaks p;
  // Level k pairs carry k in their maximum, so the chosen level shows in the result.
  const std::size_t base = 300000;
  for (std::size_t k = 0; k < 5; ++k) {
    // Each level holds a quarter of the pairs of the one below, from 300001 on level 0 down to
    // 1172 on level 4.
    const std::size_t n = (base >> (2 * k)) + 1;
    p.levels.push_back(std::vector<peaks::Pair>(n, peaks::Pair{-1000, static_cast<std::int16_t>(1000 * (k + 1))}));
  }
  // Undoes the marking: a maximum of 3000 comes back as 3000 / 32767, which scales to 3 and so
  // means level 2.
  auto level_of = [](std::pair<float, float> c) { return static_cast<int>(std::lround(c.second * 32767 / 1000)) - 1; };
  // 256000 frames over 1000 columns is 256 a column, just one level 0 pair. The next request has
  // 65536 a column, one level 4 pair. The third has 2048, which level 1 with 1024 resolves and
  // level 2 with 4096 doesn't.
  EXPECT_EQ(level_of(p.columns(0, 256000, 1000)[0]), 0);
  EXPECT_EQ(level_of(p.columns(0, 65536000, 1000)[500]), 4);
  EXPECT_EQ(level_of(p.columns(0, 1024000 * 2, 1000)[3]), 1);
  EXPECT_EQ(level_of(p.columns(0, 100, 10)[0]), 0);  // finer than level 0: still level 0
  // Columns past the data are empty; so is a request without columns or range.
  auto beyond = p.columns(0, 256ull * 1000000, 1000);
  // The last column starts near frame 255.7 million, while the data ends near 76.8 million.
  EXPECT_EQ(beyond.back(), (std::pair<float, float>{0, 0}));
  // No columns asked for gives an empty vector, but an empty range or missing levels still give
  // the number of columns asked for, filled with zeros.
  EXPECT_TRUE(p.columns(0, 100, 0).empty());
  EXPECT_EQ(p.columns(50, 50, 3), (std::vector<std::pair<float, float>>(3, {0, 0})));
  EXPECT_EQ(peaks::Peaks{}.columns(0, 1000, 2), (std::vector<std::pair<float, float>>(2, {0, 0})));
}

TEST(ScanPass, SoxWavMatchesSoxiAndPythonsLevelsAndPeaks) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  const auto wav = dir / "take.wav";
  // -D turns dither off. With it on, the 0.7 s of padding would hold faint noise and the last
  // window would not reach the floor.
  must("sox -D -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) +
       " synth 3.3 sine 440 sine 660 tremolo 3 80 pad 0 0.7 gain -3");
  Recorded rec;
  auto s = scan::scan(wav, rec.fn());
  ASSERT_TRUE(s) << s.error().full();
  auto soxi = oracle::run("soxi -s " + oracle::quote(wav));
  EXPECT_EQ(s->info.frames, std::stoull(soxi.output));
  EXPECT_EQ(s->info.codec, "PCM 16-bit");
  // 44100 × 2 × 16 bits is 1411.2 kb/s, stored as a whole number.
  EXPECT_EQ(s->info.bitrate, (scan::Bitrate{scan::Bitrate::Pcm{16, 1411}}));
  EXPECT_EQ(s->info.sample_rate, 44100u);
  EXPECT_EQ(s->info.channels, 2u);
  EXPECT_EQ(s->info.bytes, std::filesystem::file_size(wav));
  EXPECT_FALSE(s->mp3);
  EXPECT_EQ(s->loudness.hop, 2205u);

  // Works out the same values from the raw samples. A window's energy is averaged over channels
  // and frames, a short last window is divided by its own length, and the root is floored at 1e-9,
  // which is -180 dB. Pairs cover 256 frames and are cut toward zero by int(), as the builder
  // does.
  const std::string script = R"PY(
import math, struct, sys, wave
w = wave.open(sys.argv[1], 'rb')
ch, n = w.getnchannels(), w.getnframes()
raw = struct.unpack('<%dh' % (n * ch), w.readframes(n))
x = [v / 32768.0 for v in raw]
hop = 2205
for start in range(0, n, hop):
    end = min(start + hop, n)
    e = sum(sum(x[i*ch + c] ** 2 for c in range(ch)) / ch for i in range(start, end))
    print('L', 20 * math.log10(max(math.sqrt(e / (end - start)), 1e-9)))
for start in range(0, n, 256):
    seg = x[start*ch:min(start + 256, n)*ch]
    q = lambda v: int(max(-1.0, min(1.0, v)) * 32767)
    print('P', q(min(seg)), q(max(seg)))
)PY";
  ASSERT_TRUE(runtime::fs::write_file(dir / "levels.py", script));
  auto r = oracle::run("python3 " + oracle::quote(dir / "levels.py") + " " + oracle::quote(wav));
  ASSERT_EQ(r.status, 0);
  std::istringstream in(r.output);
  std::vector<double> levels;
  std::vector<peaks::Pair> pairs;
  std::string tag;
  // The tag says what follows: one number after L, a minimum and a maximum after P. Both kinds
  // keep the order of the recording.
  while (in >> tag) {
    if (tag == "L") {
      double v;
      in >> v;
      levels.push_back(v);
    } else {
      int a, b;
      in >> a >> b;
      pairs.emplace_back(static_cast<std::int16_t>(a), static_cast<std::int16_t>(b));
    }
  }
  // Asserted, not just expected, because the loop below indexes both lists by the same position.
  ASSERT_EQ(s->loudness.db.size(), levels.size());
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(s->loudness.db[i], levels[i], kLevelToleranceDb) << i;
  EXPECT_FLOAT_EQ(s->loudness.db.back(), -180.0f);  // the padded silence
  // Pairs are whole numbers and must match exactly, unlike the levels, which pass through
  // floating-point sums.
  EXPECT_EQ(s->peaks.levels.at(0), pairs);

  // Progress starts at 0.02 and rises in steps of at least 0.01 to near 1.
  ASSERT_GE(rec.calls.size(), 2u);
  EXPECT_FLOAT_EQ(rec.calls.front(), 0.02f);
  // Starts at 2 to leave out the step from the opening 0.02 to the first measured value. The 1e-6
  // allows for float rounding.
  for (std::size_t i = 2; i < rec.calls.size(); ++i) EXPECT_GE(rec.calls[i] - rec.calls[i - 1], 0.01f - 1e-6f);
  EXPECT_GT(rec.calls.back(), 0.99f);
  // Steps of 0.01 bound the number of reports whatever the length of the recording.
  EXPECT_LE(rec.calls.size(), 101u);
}

TEST(ScanPass, Mp3HasItsIndexAndDecodesEveryIndexedFrame) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  const auto wav = dir / "src.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 5 pinknoise gain -8");
  struct Case {
    // The upper-case extension checks that the file is still handled as an MP3.
    const char* name;
    const char* lame;
  } cases[] = {{"vbr.MP3", "-V2"}, {"cbr.mp3", "-b 128"}};
  for (const auto& c : cases) {
    const auto mp3 = dir / c.name;
    must(std::string("lame --silent ") + c.lame + " " + oracle::quote(wav) + " " + oracle::quote(mp3));
    auto s = scan::scan(mp3, {});
    ASSERT_TRUE(s) << s.error().full();
    ASSERT_TRUE(s->mp3) << c.name;
    // The index kept in the scan must be the one that building it directly from the file gives.
    EXPECT_EQ(*s->mp3, *velmorin_audio::mp3index::Mp3Index::build(mp3));
    // An MPEG-1 Layer III frame holds 1152 samples per channel, so the length follows from the
    // number of indexed frames.
    EXPECT_EQ(s->info.frames, s->mp3->offsets.size() * 1152);
    EXPECT_EQ(s->info.codec, "MP3");
    // skip_manual stops ffmpeg from trimming the encoder's delay and padding. Without it the count
    // would fall short of the indexed frames.
    auto samples = oracle::run("ffmpeg -v error -flags2 +skip_manual -i " + oracle::quote(mp3) + " -f s16le - | wc -c");
    // wc counts bytes: two channels of 16 bits are 4 bytes a frame.
    EXPECT_EQ(std::stoull(samples.output), s->info.frames * 4) << c.name;
    if (std::string(c.name) == "cbr.mp3") {
      EXPECT_EQ(s->info.bitrate, (scan::Bitrate{scan::Bitrate::Cbr{128}}));
    } else {
      const auto& m = *s->mp3;
      // The three rates are taken from the index; that the lowest lies below the highest shows
      // that the file really varies.
      EXPECT_EQ(s->info.bitrate, (scan::Bitrate{scan::Bitrate::Vbr{m.min_kbps, m.avg_kbps, m.max_kbps}}));
      EXPECT_LT(m.min_kbps, m.max_kbps);
    }
  }
}

TEST(ScanPass, SilentVideoAndCompressedAudio) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  const auto pic = dir / "pic.mov", m4a = dir / "a.m4a";
  // A picture track of 1.5 s and no audio stream.
  must("ffmpeg -v error -y -f lavfi -i color=c=green:s=32x32:r=25:d=1.5 -c:v mpeg4 " + oracle::quote(pic));
  must("ffmpeg -v error -y -f lavfi -i sine=frequency=300:duration=4:sample_rate=44100 -c:a aac -b:a 96k " +
       oracle::quote(m4a));
  Recorded rec;
  auto v = scan::scan(pic, rec.fn());
  ASSERT_TRUE(v) << v.error().full();
  EXPECT_EQ(v->info.codec, "No sound");
  auto probe = oracle::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + oracle::quote(pic));
  // Without a sample rate of its own, a silent video is measured at 48 kHz: 1.5 s is 72000 frames.
  // The hop of 2400 below follows from the same rate.
  EXPECT_NEAR(static_cast<double>(v->info.frames), std::stod(probe.output) * 48000, kProbedFramesTolerance);
  EXPECT_TRUE(v->info.no_sound);
  EXPECT_EQ(v->info.bitrate, (scan::Bitrate{scan::Bitrate::NoSound{}}));
  EXPECT_TRUE(v->peaks.levels.empty());
  EXPECT_EQ(v->loudness.hop, 2400u);
  EXPECT_TRUE(v->loudness.db.empty());
  // With no sound to decode, the scan has no progress to report.
  EXPECT_TRUE(rec.calls.empty());

  auto a = scan::scan(m4a, {});
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_EQ(a->info.codec, "AAC");
  // Null when the bit rate is of another kind, so the assertion has to come before the value is
  // read.
  auto kbps = std::get_if<scan::Bitrate::Average>(&a->info.bitrate.value);
  ASSERT_TRUE(kbps);
  EXPECT_NEAR(kbps->kbps, 96, kAverageBitrateToleranceKbps);
  // An M4A's edit list hides the encoder's lead-in. Both flags make ffmpeg count those samples as
  // well, as the scan does.
  auto samples = oracle::run("ffmpeg -v error -flags2 +skip_manual -ignore_editlist 1 -i " + oracle::quote(m4a) +
                             " -f s16le - | wc -c");
  // The sine is mono, so a frame is 2 bytes here.
  EXPECT_EQ(std::stoull(samples.output), a->info.frames * 2);
}

TEST(ScanPass, BadInputFailsWithItsMessageAndDamageIsSkippedQuietly) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  const std::string noise = oracle::noise_bytes(50000, 99);
  ASSERT_TRUE(runtime::fs::write_file(dir / "noise.mp3", noise));
  auto bad = scan::scan(dir / "noise.mp3", {});
  ASSERT_FALSE(bad);
  // The same noise gives another message under a .wav name below, so the extension decides which
  // reader is tried.
  EXPECT_EQ(bad.error().message(), "no MPEG Layer III frames found");
  ASSERT_TRUE(runtime::fs::write_file(dir / "noise.wav", noise));
  auto bad_wav = scan::scan(dir / "noise.wav", {});
  ASSERT_FALSE(bad_wav);
  EXPECT_EQ(bad_wav.error().message(), "unsupported or corrupt audio file");
  // A missing file must be recognisable as such and not be reported as a corrupt one.
  EXPECT_TRUE(scan::scan(dir / "missing.wav", {}).error().is_not_found());

  const auto wav = dir / "src.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 20 pinknoise gain -8");
  for (const char* name : {"hurt.mp3", "hurt.wav", "hurt.m4a"}) {
    const auto path = dir / name;
    if (std::string(name).ends_with(".mp3")) {
      must("lame --silent -V2 " + oracle::quote(wav) + " " + oracle::quote(path));
    } else if (std::string(name).ends_with(".m4a")) {
      must("ffmpeg -v error -y -i " + oracle::quote(wav) + " -c:a aac -b:a 256k " + oracle::quote(path));
    } else {
      std::filesystem::copy_file(wav, path);
    }
    auto bytes = runtime::fs::read_file(path).value();
    // The damage goes in the middle and replaces bytes without changing the file's length, so the
    // headers at the start stay whole.
    const std::size_t mid = bytes.size() / 2;
    for (std::size_t i = 0; i < 4096; ++i) bytes[mid + i] = noise[i];
    ASSERT_TRUE(runtime::fs::write_file(path, bytes));
    // The output has to be collected before the first assertion that may leave the loop, or the
    // capture would still be running.
    testing::internal::CaptureStderr();
    auto s = scan::scan(path, {});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << name << ": " << s.error().full();
    // At most one of the 20 seconds may be lost to 4096 bad bytes.
    EXPECT_GT(s->info.frames, 44100u * 19) << name;
    EXPECT_EQ(err, "") << name;
  }
}

TEST(AnalysisCache, PythonReadsTheLayoutAndASecondPassComesFromIt) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  // Must stand before the first load_or_scan, or the test would read and write the user's own
  // cache.
  CacheHome home(dir / "cache");
  const auto wav = dir / "src.wav", mp3 = dir / "set.mp3";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 3 pinknoise gain -8");
  must("lame --silent -V2 " + oracle::quote(wav) + " " + oracle::quote(mp3));

  Recorded first;
  auto a = scan::load_or_scan(mp3, first.fn());
  ASSERT_TRUE(a) << a.error().full();
  EXPECT_FALSE(first.calls.empty());
  auto file = scan::cache_file(mp3, "idx");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), dir / "cache" / "velmorin");
  // The name is the path's hash as 16 hexadecimal digits, with leading zeros so that the length is
  // fixed.
  EXPECT_EQ(file->filename().string(), fmt::format("{:016x}.idx", scan::path_hash(mp3.native())));
  ASSERT_TRUE(std::filesystem::exists(*file));

  // Walks the entry field by field in little-endian order without padding. The header is the
  // magic, the path with its length, the file size and the modification time in nanoseconds as 128
  // bits, low half first. The record follows; its bit-rate variant decides how many bytes to skip,
  // for instance 12 for the three rates of variant 1. A field added, moved or resized in the C++
  // code breaks the asserts or the printed values.
  const std::string script = R"PY(
import os, struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'CRVLIDX2', d[:8]
p = 8
n, = struct.unpack_from('<Q', d, p); p += 8
path = d[p:p+n].decode(); p += n
size, = struct.unpack_from('<Q', d, p); p += 8
lo, hi = struct.unpack_from('<QQ', d, p); p += 16
st = os.stat(sys.argv[2])
assert path == sys.argv[2] and size == st.st_size and lo + (hi << 64) == st.st_mtime_ns
n, = struct.unpack_from('<Q', d, p); p += 8 + n          # codec
p += 4 + 2                                               # rate, channels
frames, nbytes, variant = struct.unpack_from('<QQI', d, p); p += 20
p += {0: 4, 1: 12, 2: 8, 3: 0, 4: 4, 5: 0}[variant]
no_sound, has_mp3 = d[p], d[p+1]; p += 2
assert has_mp3 == 1
count, = struct.unpack_from('<Q', d, p); p += 8
offsets = struct.unpack_from('<%dQ' % count, d, p); p += 8 * count
spf, rate, ch, lo_k, hi_k, avg_k, end = struct.unpack_from('<IIHIIIQ', d, p)
print(variant, frames, count, offsets[0], offsets[-1], spf, end)
)PY";
  ASSERT_TRUE(runtime::fs::write_file(dir / "cache.py", script));
  // 2>&1 puts a failed Python assert into the output that the next check prints.
  auto r = oracle::run("python3 " + oracle::quote(dir / "cache.py") + " " + oracle::quote(*file) + " " + oracle::quote(mp3) +
                       " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  const auto& m = *a->mp3;
  // The leading 1 is the variant number of a variable bit rate.
  EXPECT_EQ(r.output, fmt::format("1 {} {} {} {} 1152 {}\n", a->info.frames, m.offsets.size(), m.offsets.front(),
                                  m.offsets.back(), m.end));

  Recorded second;
  auto b = scan::load_or_scan(mp3, second.fn());
  ASSERT_TRUE(b);
  // No progress means that nothing was decoded, and the comparison below shows that storing and
  // reading back loses nothing.
  EXPECT_TRUE(second.calls.empty());
  EXPECT_EQ(*a, *b);

  // A touched recording is analysed again and its cache rewritten.
  struct utimbuf t{1000000000, 1000000000};
  // Only the times change, not the contents, so the modification time alone must make the entry
  // stale.
  ASSERT_EQ(::utime(mp3.c_str(), &t), 0);
  Recorded third;
  ASSERT_TRUE(scan::load_or_scan(mp3, third.fn()));
  EXPECT_FALSE(third.calls.empty());
  Recorded fourth;
  ASSERT_TRUE(scan::load_or_scan(mp3, fourth.fn()));
  EXPECT_TRUE(fourth.calls.empty());
  // Other spellings of the same path find the same entry and leave it as it is.
  const std::string entry = runtime::fs::read_file(*file).value();
  // The bytes are saved before this loop because the entry holds the path as text: a lookup that
  // stored the new spelling would give the same analysis but a different file.
  for (const std::filesystem::path& spelled : {dir / "." / "set.mp3", std::filesystem::path(dir.path().string() + "//./set.mp3")}) {
    Recorded again;
    auto c = scan::load_or_scan(spelled, again.fn());
    ASSERT_TRUE(c) << spelled;
    EXPECT_TRUE(again.calls.empty()) << spelled;
    EXPECT_EQ(*c, *a);
    EXPECT_EQ(scan::cache_file(spelled, "idx"), file);
  }
  // Compared inside EXPECT_TRUE so that a failure doesn't print two binary files.
  EXPECT_TRUE(runtime::fs::read_file(*file).value() == entry) << "the entry was rewritten";
  // No temporary file is left behind.
  std::size_t files = 0;
  // A bool adds 0 or 1, so this counts regular files. The WAV hasn't been loaded yet, which leaves
  // the MP3's entry alone in the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir / "cache" / "velmorin")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // A WAV's record stores the option byte 0 where an MP3's index would be.
  auto w = scan::load_or_scan(wav);
  ASSERT_TRUE(w);
  // Returns the bytes after the header, so the offset below counts from the codec's length field.
  // The last argument is the size limit for this kind of entry.
  auto rec = scan::read_cached_bytes(wav, "idx", "CRVLIDX2", scan::CacheKey::of(wav).value(),
                                    scan::Codec<scan::Scan>::kMaxFileBytes)
                 .value();
  // Codec length and text, sample rate, channels, frames, file bytes, variant, two 32-bit PCM
  // values and the no-sound byte. With the ten letters of "PCM 16-bit" that comes to 53.
  const std::size_t option_at = 8 + w->info.codec.size() + 4 + 2 + 8 + 8 + 4 + 8 + 1;
  EXPECT_EQ(rec.at(option_at - 1), 0);  // no_sound
  EXPECT_EQ(rec.at(option_at), 0);
}

TEST(AnalysisCache, DamagedCacheFilesAreMissesNeverCrashes) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  CacheHome home(dir / "cache");
  const auto wav = dir / "src.wav";
  must("sox -n -r 8000 -c 1 -b 16 " + oracle::quote(wav) + " synth 1 sine 300");
  auto fresh = scan::load_or_scan(wav);
  ASSERT_TRUE(fresh);
  const auto file = *scan::cache_file(wav, "idx");
  const std::string good = runtime::fs::read_file(file).value();
  const auto key = scan::CacheKey::of(wav).value();
  // The intact entry must be readable first, or the misses below would prove nothing.
  ASSERT_TRUE(scan::read_cached<scan::Scan>(wav, "idx", "CRVLIDX2", key));

  // Overwrites eight bytes in place, lowest first as the cache stores them. The caller keeps at +
  // 8 within the string.
  auto put_u64 = [](std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  const std::size_t path_len = wav.native().size();
  // Skips the magic, the path's length, the path, the file size and the 16-byte time, and so
  // points at the codec's length.
  const std::size_t codec_at = 8 + 8 + path_len + 8 + 16;
  std::vector<std::pair<std::string, std::string>> damaged;
  // The cuts fall in an empty file, inside the magic, inside the path's length, inside the codec's
  // length, halfway, and one byte before the end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{12}, codec_at + 3, good.size() / 2, good.size() - 1})
    damaged.emplace_back("cut at " + std::to_string(cut), good.substr(0, cut));
  std::string magic = good;
  magic[7] = '1';
  damaged.emplace_back("other magic", magic);
  std::string huge_text = good;
  // A length this large has to be checked against the bytes left before anything is allocated or
  // added to an offset.
  put_u64(huge_text, codec_at, UINT64_MAX / 2);
  damaged.emplace_back("codec length beyond the file", huge_text);
  std::string variant = good;
  // The codec's length and text, rate, channels, frames and file bytes lie between codec_at and
  // the variant.
  const std::size_t variant_at = codec_at + 8 + std::string("PCM 16-bit").size() + 4 + 2 + 8 + 8;
  // The layout script lists the variants 0 to 5; 9 lies outside them.
  variant[variant_at] = 9;
  damaged.emplace_back("unknown bit-rate variant", variant);
  std::string option = good;
  option[variant_at + 4 + 8 + 1] = 7;  // after Pcm's two u32 and the no-sound byte
  damaged.emplace_back("option byte 7", option);
  std::string levels = good;
  // The count follows the option byte. 2^61 items of eight bytes are 2^64 bytes, which wraps to 0
  // in 64 bits, so a check that multiplies first would let it pass.
  put_u64(levels, variant_at + 4 + 8 + 2, 1ull << 61);
  damaged.emplace_back("level count beyond the file", levels);
  std::string utf8 = good;
  // The byte FF can't occur in UTF-8.
  utf8[codec_at + 8] = '\xFF';
  damaged.emplace_back("codec not UTF-8", utf8);
  std::string other_size = good;
  // The entry is well formed here but belongs to a file one byte longer, as if the recording had
  // changed since.
  put_u64(other_size, 8 + 8 + path_len, key.size + 1);
  damaged.emplace_back("other size", other_size);

  // Each damaged entry goes through the same cycle: a direct read misses, a load analyses again
  // and gives the first result, and the file ends up byte for byte as it was. That leaves a good
  // entry behind, which the next round overwrites.
  for (const auto& [what, bytes] : damaged) {
    ASSERT_TRUE(runtime::fs::write_file(file, bytes));
    EXPECT_FALSE(scan::read_cached<scan::Scan>(wav, "idx", "CRVLIDX2", key)) << what;
    Recorded rec;
    auto again = scan::load_or_scan(wav, rec.fn());
    ASSERT_TRUE(again) << what;
    EXPECT_FALSE(rec.calls.empty()) << what << ": must have been a miss";
    EXPECT_EQ(*again, *fresh) << what;
    EXPECT_EQ(runtime::fs::read_file(file).value(), good) << what << ": rewritten whole";
  }
  // Bytes after the record are ignored.
  ASSERT_TRUE(runtime::fs::write_file(file, good + "trailing"));
  EXPECT_TRUE(scan::read_cached<scan::Scan>(wav, "idx", "CRVLIDX2", key));
}

// A cache file replaced by a sparse file far larger than memory (a damaged
// disk, another program's file under the name) is a miss like any damaged one:
// the analysis is made again and the file replaced, never allocated for.
TEST(AnalysisCache, ACacheFileLargerThanItsKindAllowsIsMadeAgain) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  CacheHome home(dir / "cache");
  const auto wav = dir / "src.wav";
  must("sox -n -r 8000 -c 1 -b 16 " + oracle::quote(wav) + " synth 1 sine 300");
  const auto fresh = scan::load_or_scan(wav);
  ASSERT_TRUE(fresh);
  // The loudness map is made from the finished scan and cached under its own kind, so both entries
  // exist before the loop enlarges them.
  const auto map = velmorin_audio::loudness::load_or_analyze(wav, *fresh, {});
  ASSERT_TRUE(map);
  struct Case {
    const char* kind;
    std::function<bool()> made_again;  // the analysis through the cache gives what it gave at first
  } cases[] = {
      {"idx", [&] { auto again = scan::load_or_scan(wav); return again && *again == *fresh; }},
      {"loud", [&] { auto again = velmorin_audio::loudness::load_or_analyze(wav, *fresh, {}); return again && *again == *map; }},
  };
  for (const auto& c : cases) {
    const auto file = *scan::cache_file(wav, c.kind);
    const std::string good = runtime::fs::read_file(file).value();
    // Growing a file this way leaves a hole that takes no disk space, and keeps the good record at
    // the front. Since bytes after a record are ignored, it is the size limit of the kind that has
    // to turn this file down.
    must("truncate -s 300G " + oracle::quote(file));
    EXPECT_TRUE(c.made_again()) << c.kind;
    // The size shows that the huge file was replaced, not just passed over.
    EXPECT_EQ(std::filesystem::file_size(file), good.size()) << c.kind << ": written again";
    EXPECT_EQ(runtime::fs::read_file(file).value(), good) << c.kind;
  }
}

TEST(AnalysisCache, AnUnwritableCacheCostsOneLineAndNotTheResult) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  // A file where the cache folder should be: creating the folder fails for root too.
  ASSERT_TRUE(runtime::fs::write_file(dir / "cache", "x"));
  CacheHome home(dir / "cache");
  const auto wav = dir / "src.wav";
  // Half a second at 8000 Hz is the 4000 frames expected below, so the analysis is complete
  // although it can't be stored.
  must("sox -n -r 8000 -c 1 -b 16 " + oracle::quote(wav) + " synth 0.5 sine 300");
  testing::internal::CaptureStderr();
  auto s = scan::load_or_scan(wav);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info.frames, 4000u);
  EXPECT_TRUE(err.starts_with("velmorin: could not cache scan for " + wav.string() + ": creating ")) << err;
  // One newline: the failure is reported once, without a second message from a lower layer.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // Unsets both variables until the test ends, which overrides the folder set by CacheHome. The
  // lookup then has to fall back on the account's entry.
  const runtime::testing::EnvScope no_cache("XDG_CACHE_HOME", std::nullopt);
  const runtime::testing::EnvScope no_home("HOME", std::nullopt);
  // Without HOME the account's home folder holds the cache.
  const auto account = runtime::testing::account_home();
  ASSERT_TRUE(account);
  const auto file = scan::cache_file(wav, "idx");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), *account / ".cache" / "velmorin");
  // Without any home folder there is no cache, which the write says.
  if (::geteuid() != 0) GTEST_SKIP() << "taking on a user id without an account needs root";
  // Read here: the other user id may not look into this test's folder.
  const auto key = scan::CacheKey::of(wav).value();
  // The callback reports by its return value: true only if no cache path can be formed and the
  // write fails with the expected message.
  runtime::testing::expect_without_any_home([&] {
    if (scan::cache_file(wav, "idx")) return false;
    auto none = scan::write_cached(wav, "idx", "CRVLIDX2", key, *s);
    return !none && none.error().message() == "no cache dir";
  });
}

TEST(AnalysisCache, LoudnessMapsUseTheirOwnKindAndMagic) {
  if (!oracle::have("python3")) GTEST_SKIP() << "python3 missing";
  oracle::Scratch dir;
  CacheHome home(dir / "cache");
  const auto rec = dir / "rec.wav";
  // The cache needs only the file's path, size and time for its key, so the contents don't have to
  // be audio.
  ASSERT_TRUE(runtime::fs::write_file(rec, "not even audio"));
  const auto key = scan::CacheKey::of(rec).value();
  // 1e-3 has no exact float form, which is why Python prints 0.0010000000474974513 for it below;
  // the other values are exact.
  velmorin_core::loudness::LoudnessMap map{4410, {0.0f, 0.25f, 1e-3f}, {0.5f, 0.125f, 1.0f}};
  ASSERT_TRUE(scan::write_cached(rec, "loud", "CRVLLUD1", key, map));
  const auto file = *scan::cache_file(rec, "loud");
  EXPECT_EQ(file.extension(), ".loud");
  auto back = scan::read_cached<velmorin_core::loudness::LoudnessMap>(rec, "loud", "CRVLLUD1", key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, map);
  // The analysis kind and magic do not read it.
  EXPECT_FALSE(scan::read_cached<velmorin_core::loudness::LoudnessMap>(rec, "loud", "CRVLIDX2", key));
  // The other kind has a file name of its own, so this read finds no file at all, whereas the one
  // above finds none under the magic asked for.
  EXPECT_FALSE(scan::read_cached<scan::Scan>(rec, "idx", "CRVLIDX2", key));
  // Skips the header shared with the other kind: 16 bytes plus the path, 8 for the size and 16 for
  // the time. Then come the hop and two float lists, each with its count, and the final assert
  // rules out surplus bytes.
  const std::string script = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'CRVLLUD1'
n, = struct.unpack_from('<Q', d, 8); p = 16 + n + 8 + 16
hop, = struct.unpack_from('<Q', d, p); p += 8
out = [hop]
for _ in range(2):
    c, = struct.unpack_from('<Q', d, p); p += 8
    out.append(list(struct.unpack_from('<%df' % c, d, p))); p += 4 * c
assert p == len(d)
print(out)
)PY";
  ASSERT_TRUE(runtime::fs::write_file(dir / "loud.py", script));
  auto r = oracle::run("python3 " + oracle::quote(dir / "loud.py") + " " + oracle::quote(file) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "[4410, [0.0, 0.25, 0.0010000000474974513], [0.5, 0.125, 1.0]]\n");
  // A short record is a miss.
  auto bytes = runtime::fs::read_file(file).value();
  // Two bytes fewer cut the last float in half, so every count is still plausible and only the end
  // is missing.
  ASSERT_TRUE(runtime::fs::write_file(file, bytes.substr(0, bytes.size() - 2)));
  EXPECT_FALSE(scan::read_cached<velmorin_core::loudness::LoudnessMap>(rec, "loud", "CRVLLUD1", key));

  // The same bytes in memory read by the same rules: whole, cut, under another magic or key.
  using velmorin_core::loudness::LoudnessMap;
  EXPECT_EQ(scan::decode_cached<LoudnessMap>(bytes, "CRVLLUD1", key), map);
  EXPECT_FALSE(scan::decode_cached<LoudnessMap>(std::string_view(bytes).substr(0, bytes.size() - 2), "CRVLLUD1", key));
  EXPECT_FALSE(scan::decode_cached<LoudnessMap>(bytes, "CRVLIDX2", key));
  // A copy with another size stands for a recording that changed after its entry was written.
  auto other = key;
  other.size += 1;
  EXPECT_FALSE(scan::decode_cached<LoudnessMap>(bytes, "CRVLLUD1", other));
}

TEST(AnalysisCache, ConcurrentWritersNeverShowAReaderAPartialFile) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg, sox, lame or python3 missing";
  oracle::Scratch dir;
  CacheHome home(dir / "cache");
  const auto wav = dir / "src.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 2 pinknoise");
  auto s = scan::scan(wav, {});
  ASSERT_TRUE(s);
  const auto key = scan::CacheKey::of(wav).value();
  // Written once before the threads start, so the reader's first attempt already finds an entry
  // and any miss counts as an error.
  ASSERT_TRUE(scan::write_cached(wav, "idx", "CRVLIDX2", key, *s));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, bad_reads{0};
  std::vector<std::thread> writers;
  // Three writers of 15 rounds replace the same entry with the same contents, so whichever write a
  // reader meets, only one result is right.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        // Failures are counted in atomics and checked after the joins, on the test's own thread.
        if (!scan::write_cached(wav, "idx", "CRVLIDX2", key, *s)) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto got = scan::read_cached<scan::Scan>(wav, "idx", "CRVLIDX2", key);
      // Counts both a miss and a wrong result; a half-written or briefly absent file would show as
      // one of them.
      if (!got || !(*got == *s)) ++bad_reads;
    }
  });
  // The writers are joined before stop is set, so the reader keeps reading during all of their
  // writes. It is joined before the counters are checked.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0);
  std::size_t files = 0;
  // A temporary file left by any of the writers would raise the count above one.
  for (const auto& e : std::filesystem::directory_iterator(dir / "cache" / "velmorin")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
