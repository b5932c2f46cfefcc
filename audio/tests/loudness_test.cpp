#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/export.hpp"
#include "audio/loudness.hpp"
#include "audio/scan.hpp"
#include "audio/tests/support/oracle.hpp"
#include "audio/tests/support/tolerances.hpp"
#include "core/export.hpp"
#include "core/frames.hpp"
#include "core/loudness.hpp"

namespace {

namespace fs = std::filesystem;
namespace loudness = velmorin_audio::loudness;
namespace scan = velmorin_audio::scan;
namespace oracle = velmorin_audio::oracle;
using velmorin_audio::export_::ExportJob;
using velmorin_core::export_::Normalize;
using velmorin_core::loudness::LoudnessMap;

using namespace velmorin_audio::tolerances;

// A step's sample peak of a sine of amplitude 0.5: its samples may miss the crest.
constexpr double kSampledCrestTolerance = 0.01;
// dB of a gain worked out from the map's single-precision levels.
constexpr double kGainToleranceDb = 1e-5;
// dB of a track's ReplayGain value, measured over the map's blocks in single precision.
constexpr double kMeasuredGainToleranceDb = 1e-4;
// A ReplayGain peak, a ratio, from a single-precision gain.
constexpr double kPeakRatioTolerance = 1e-6;
// A value worked out the same way, in double precision, by the test and the code.
constexpr double kSameArithmeticTolerance = 1e-9;

bool have_tools() { return oracle::have_all({"sox", "lame", "ffmpeg", "python3"}); }

using velmorin_audio::oracle::must;

using velmorin_audio::oracle::CacheHome;

struct Recorded {
  std::vector<float> calls;
  loudness::Progress fn() {
    return [this](float p) { calls.push_back(p); };
  }
};

scan::Scan scanned(const fs::path& file) {
  auto s = scan::load_or_scan(file);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().full());
  return s ? std::move(*s) : scan::Scan{};
}

// Tone and noise at a steady level, then a much quieter stretch that the relative
// gate must leave out.
void make_tone_and_noise(const fs::path& dir, const fs::path& out) {
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(dir / "loud.wav") + " synth 12 sine 440 synth 12 brownnoise mix vol 0.6");
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(dir / "quiet.wav") + " synth 4 pinknoise vol 0.01");
  must("sox " + oracle::quote(dir / "loud.wav") + " " + oracle::quote(dir / "quiet.wav") + " " + oracle::quote(out));
}

struct Reference {
  double integrated = NAN;
  double true_peak = NAN;
};

// FFmpeg's own meter: the summary's integrated loudness and true peak.
Reference ffmpeg_ebur128(const fs::path& file) {
  const oracle::Ran ran =
      oracle::run("ffmpeg -hide_banner -nostats -i " + oracle::quote(file) + " -af ebur128=peak=true -f null -", true);
  EXPECT_EQ(ran.status, 0) << ran.output;
  auto after = [&](const std::string& label) {
    const size_t at = ran.output.rfind(label);
    return at == std::string::npos ? NAN : std::strtod(ran.output.c_str() + at + label.size(), nullptr);
  };
  return {after("I:"), after("Peak:")};
}

TEST(LoudnessAnalysis, StepsAreATenthOfASecondAndTheLastOneIsShorter) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t hop;
  };
  for (const Case c : {Case{44100, 4410}, Case{48000, 4800}, Case{8000, 800}, Case{9, 1}, Case{0, 1}})
    EXPECT_EQ(loudness::hop_for(c.rate), c.hop) << c.rate;

  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  const fs::path wav = dir / "short.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 10000s sine 997 vol 0.5");
  auto map = loudness::analyze(wav, scanned(wav), nullptr);
  ASSERT_TRUE(map) << map.error().full();
  EXPECT_EQ(map->hop, 4410u);
  ASSERT_EQ(map->power.size(), 3u);  // 4410, 4410 and 1180 frames
  ASSERT_EQ(map->peak.size(), 3u);
  for (float p : map->peak) EXPECT_NEAR(p, 0.5, kSampledCrestTolerance);
  // A full-scale-relative sine of amplitude 0.5 measures about -9 LUFS once the
  // meter's 400 ms window is full; the earlier steps still see its zeros.
  EXPECT_GT(map->power[0], 0.0f);
  EXPECT_LT(map->power[0], map->power[2]);
}

TEST(LoudnessAnalysis, AgreesWithFfmpegsMeterOnAWavAndAnMp3) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  const fs::path wav = dir / "tone and noise.wav";
  const fs::path mp3 = dir / "tone and noise.mp3";
  make_tone_and_noise(dir.path(), wav);
  must("lame --quiet -V2 " + oracle::quote(wav) + " " + oracle::quote(mp3));

  for (const fs::path& file : {wav, mp3}) {
    const scan::Scan s = scanned(file);
    auto map = loudness::analyze(file, s, nullptr);
    ASSERT_TRUE(map) << map.error().full();
    const velmorin_core::loudness::FrameRange whole{0, s.info.frames};
    const auto level = map->ranges(std::span(&whole, 1));
    const Reference ref = ffmpeg_ebur128(file);
    ASSERT_TRUE(level.lufs.has_value());
    EXPECT_NEAR(*level.lufs, ref.integrated, kLoudnessToleranceLu) << file;
    EXPECT_NEAR(level.peak_db, ref.true_peak, kTruePeakToleranceDb) << file;
  }
}

TEST(LoudnessAnalysis, ReportsWholePercentsInOrder) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  const fs::path wav = dir / "a.wav";
  must("sox -n -r 48000 -c 1 -b 16 " + oracle::quote(wav) + " synth 30 pinknoise vol 0.3");
  Recorded progress;
  ASSERT_TRUE(loudness::analyze(wav, scanned(wav), progress.fn()));
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_LE(progress.calls.size(), 100u);
  for (size_t i = 0; i < progress.calls.size(); ++i) {
    const float p = progress.calls[i];
    EXPECT_FLOAT_EQ(p * 100.0f, std::round(p * 100.0f)) << "not a whole percent: " << p;
    if (i > 0) {
      EXPECT_GT(p, progress.calls[i - 1]);
    }
  }
  EXPECT_FLOAT_EQ(progress.calls.back(), 1.0f);
}

TEST(LoudnessAnalysis, VideoWithoutSoundGivesAnEmptyMapWithoutOpeningTheFile) {
  scan::Scan s;
  s.info.no_sound = true;
  s.info.sample_rate = 48000;
  s.info.frames = 480000;
  auto map = loudness::analyze("/nonexistent/film.mp4", s, nullptr);
  ASSERT_TRUE(map) << map.error().full();
  EXPECT_EQ(*map, (LoudnessMap{4800, {}, {}}));

  std::vector<ExportJob> jobs(2);
  jobs[0].range = {0, 240000};
  jobs[1].range = {240000, 480000};
  loudness::apply_to_jobs(jobs, *map, Normalize::album(-14.0f), true);
  for (const ExportJob& job : jobs) {
    EXPECT_FALSE(job.replay_gain.has_value());
    EXPECT_EQ(job.gain, 0.0);
  }
}

TEST(LoudnessAnalysis, FailsWithTheSourceOrMeterError) {
  oracle::Scratch dir;
  scan::Scan s;
  s.info.sample_rate = 44100;
  auto missing = loudness::analyze(dir / "gone.wav", s, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening " + (dir / "gone.wav").string());

  std::ofstream(dir / "noise.wav", std::ios::binary) << std::string(4096, '\x5a');
  auto garbage = loudness::analyze(dir / "noise.wav", s, nullptr);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "unsupported or corrupt audio file");

  if (!oracle::have("python3")) GTEST_SKIP() << "python3 missing";
  // The meter refuses sample rates below 16 Hz.
  must("python3 -c \"import wave; w = wave.open('" + (dir / "slow.wav").string() +
       "', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8); w.writeframes(b'\\x00\\x10' * 100); w.close()\"");
  auto slow = loudness::analyze(dir / "slow.wav", s, nullptr);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().full(), "NoMem");
}

// A python reader of the "loud" cache layout, independent of our codec.
constexpr const char* kLoudReader = R"PY(
import json, struct, sys
d = open(sys.argv[1], 'rb').read()
pos = 0
def take(n):
    global pos
    b = d[pos:pos + n]; assert len(b) == n; pos += n; return b
magic = take(8).decode()
plen, = struct.unpack('<Q', take(8)); path = take(plen).decode()
size, = struct.unpack('<Q', take(8))
lo, hi = struct.unpack('<QQ', take(16))
hop, = struct.unpack('<Q', take(8))
n, = struct.unpack('<Q', take(8)); power = struct.unpack('<%df' % n, take(4 * n))
m, = struct.unpack('<Q', take(8)); peak = struct.unpack('<%df' % m, take(4 * m))
print(json.dumps({'magic': magic, 'path': path, 'size': size, 'mtime_ns': str(lo | (hi << 64)),
                  'hop': hop, 'power': power, 'peak': peak, 'rest': len(d) - pos}))
)PY";

TEST(LoudnessCache, SecondMeasurementComesFromTheCacheUntilTheFileIsTouched) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  const fs::path wav = dir / "set.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 3 sine 440 vol 0.4");
  const scan::Scan s = scanned(wav);

  Recorded first;
  auto fresh = loudness::load_or_analyze(wav, s, first.fn());
  ASSERT_TRUE(fresh) << fresh.error().full();
  EXPECT_FALSE(first.calls.empty());

  const auto file = scan::cache_file(wav, "loud");
  ASSERT_TRUE(file);
  std::ofstream(dir / "reader.py") << kLoudReader;
  const oracle::Ran ran = oracle::run("python3 " + oracle::quote(dir / "reader.py") + " " + oracle::quote(*file), true);
  ASSERT_EQ(ran.status, 0) << ran.output;
  const nlohmann::json stored = nlohmann::json::parse(ran.output);
  EXPECT_EQ(stored["magic"], "CRVLLUD1");
  EXPECT_EQ(stored["path"], wav.string());
  EXPECT_EQ(stored["size"], fs::file_size(wav));
  EXPECT_EQ(stored["hop"], 4410);
  EXPECT_EQ(stored["power"].size(), fresh->power.size());
  EXPECT_EQ(stored["peak"].size(), fresh->peak.size());
  EXPECT_EQ(stored["rest"], 0);
  for (size_t i = 0; i < fresh->peak.size(); ++i) EXPECT_EQ(stored["peak"][i].get<float>(), fresh->peak[i]);

  Recorded second;
  auto cached = loudness::load_or_analyze(wav, s, second.fn());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *fresh);
  EXPECT_TRUE(second.calls.empty());

  fs::last_write_time(wav, fs::last_write_time(wav) + std::chrono::seconds(5));
  Recorded third;
  ASSERT_TRUE(loudness::load_or_analyze(wav, s, third.fn()));
  EXPECT_FALSE(third.calls.empty());
}

TEST(LoudnessCache, FailedWriteIsReportedAndTheMapStillReturned) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  const fs::path wav = dir / "set.wav";
  must("sox -n -r 44100 -c 1 -b 16 " + oracle::quote(wav) + " synth 1 sine 440");
  const scan::Scan s = [&] {
    CacheHome cache(dir / "cache");
    return scanned(wav);
  }();
  // A cache "folder" that is a plain file cannot hold the cache.
  std::ofstream(dir / "blocked") << "x";
  CacheHome cache(dir / "blocked");
  testing::internal::CaptureStderr();
  auto map = loudness::load_or_analyze(wav, s, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(map) << map.error().full();
  EXPECT_EQ(map->power.size(), 10u);
  const std::string prefix = "velmorin: could not cache loudness for " + wav.string() + ": ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// Regression: the scanner and an export worker may cache one recording's loudness
// at the same moment. Each write goes through a temporary name of its own, so
// neither a leftover file at the old fixed name nor a second writer can spoil it.
TEST(LoudnessCache, WritersNeverShareATemporaryName) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  const fs::path wav = dir / "set.wav";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 4 pinknoise vol 0.3");
  const scan::Scan s = scanned(wav);
  const fs::path file = *scan::cache_file(wav, "loud");
  fs::path fixed = file;
  fixed.replace_extension("loud.tmp");
  fs::create_directories(fixed);  // something in the way at the fixed name

  std::vector<std::optional<LoudnessMap>> maps(4);
  std::vector<std::thread> writers;
  for (auto& slot : maps)
    writers.emplace_back([&] {
      auto m = loudness::load_or_analyze(wav, s, nullptr);
      if (m) slot = std::move(*m);
    });
  for (std::thread& t : writers) t.join();
  for (const auto& m : maps) {
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, *maps[0]);
  }
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_TRUE(entry.path() == file || entry.path() == fixed || entry.path().extension() == ".idx")
        << "left behind: " << entry.path();
  Recorded again;
  auto cached = loudness::load_or_analyze(wav, s, again.fn());
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *maps[0]);
  EXPECT_TRUE(again.calls.empty());
}

// --- gains and ReplayGain values over hand-made maps -------------------------

constexpr std::uint64_t kHop = 100;

double power_of(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

// A map whose steps [first, end) hold a steady loudness and peak.
void fill(LoudnessMap& map, size_t first, size_t end, double lufs, double peak_db) {
  if (map.power.size() < end) {
    map.power.resize(end, 0.0f);
    map.peak.resize(end, 0.0f);
  }
  for (size_t i = first; i < end; ++i) {
    map.power[i] = static_cast<float>(power_of(lufs));
    map.peak[i] = static_cast<float>(std::pow(10.0, peak_db / 20.0));
  }
}

ExportJob job_over(size_t first_step, size_t end_step) {
  ExportJob job;
  job.range = {first_step * kHop, end_step * kHop};
  return job;
}

std::vector<std::pair<std::string, std::string>> texts(const ExportJob& job) {
  return job.replay_gain ? job.replay_gain->fields() : std::vector<std::pair<std::string, std::string>>{};
}

TEST(ApplyToJobs, TrackModeHoldsThePeakBelowMinusOneDb) {
  LoudnessMap map{kHop, {}, {}};
  fill(map, 0, 50, -20.0, -3.0);   // room 6 LU to the target, 2 dB to the peak ceiling less the meter's 0.5
  fill(map, 50, 100, -30.0, -20.0);  // room 16 LU, 19 dB
  std::vector<ExportJob> jobs{job_over(0, 50), job_over(50, 100)};
  loudness::apply_to_jobs(jobs, map, Normalize::track(-14.0f), true);

  EXPECT_NEAR(jobs[0].gain, 1.5, kGainToleranceDb);
  EXPECT_EQ(texts(jobs[0]), (std::vector<std::pair<std::string, std::string>>{
                                {"REPLAYGAIN_TRACK_GAIN", "+0.50 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.841395"}}));
  EXPECT_FALSE(jobs[0].replay_gain->album.has_value());

  EXPECT_NEAR(jobs[1].gain, 16.0, kGainToleranceDb);
  EXPECT_NEAR(jobs[1].replay_gain->track_gain, -18.0 - (-30.0 + 16.0), kGainToleranceDb);
  EXPECT_NEAR(jobs[1].replay_gain->track_peak, std::pow(10.0, (-20.0 + 16.0) / 20.0), kPeakRatioTolerance);
  EXPECT_FALSE(jobs[1].replay_gain->album.has_value());
}

TEST(ApplyToJobs, CutEdgesAboveTheMapsPeakDecideTheCeiling) {
  LoudnessMap map{kHop, {}, {}};
  fill(map, 0, 50, -20.0, -6.0);
  fill(map, 50, 100, -20.0, -6.0);
  const auto linear = [](double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); };
  // The first track's edges ring to -4 dB, the second's stay under the map's peak.
  const std::vector<float> edges{linear(-4.0), linear(-9.0)};
  struct Case {
    Normalize normalize;
    double first, second;  // the gains
  };
  // The map's peaks keep the meter's 0.5 dB of room, the finer edges 0.3 dB.
  const double by_edge = -1.0 - (-4.0 + 0.3), by_map = -1.0 - (-6.0 + 0.5);
  for (const Case c : {Case{Normalize::track(-14.0f), by_edge, by_map}, Case{Normalize::album(-14.0f), by_edge, by_edge}}) {
    std::vector<ExportJob> jobs{job_over(0, 50), job_over(50, 100)};
    loudness::apply_to_jobs(jobs, map, c.normalize, true, edges);
    EXPECT_NEAR(jobs[0].gain, c.first, kGainToleranceDb);
    EXPECT_NEAR(jobs[1].gain, c.second, kGainToleranceDb);
    // The peaks told are those measured, without the ceiling's room.
    ASSERT_TRUE(jobs[0].replay_gain && jobs[1].replay_gain);
    EXPECT_NEAR(jobs[0].replay_gain->track_peak, std::pow(10.0, (-4.0 + c.first) / 20.0), kPeakRatioTolerance);
    EXPECT_NEAR(jobs[1].replay_gain->track_peak, std::pow(10.0, (-6.0 + c.second) / 20.0), kPeakRatioTolerance);
    if (c.normalize.kind == Normalize::Kind::Album) {
      ASSERT_TRUE(jobs[1].replay_gain->album);
      EXPECT_NEAR(jobs[1].replay_gain->album->second, std::pow(10.0, (-4.0 + c.second) / 20.0), kPeakRatioTolerance);
    }
  }
}

TEST(ApplyToJobs, AlbumModeGivesEveryJobTheAlbumGain) {
  LoudnessMap map{kHop, {}, {}};
  fill(map, 0, 40, -20.0, -10.0);
  fill(map, 40, 80, -26.0, -12.0);
  map.power.resize(120, 0.0f);  // the last job is digital silence
  map.peak.resize(120, 0.0f);
  std::vector<ExportJob> jobs{job_over(0, 40), job_over(40, 80), job_over(80, 120)};
  const velmorin_core::loudness::Level album = [&] {
    std::vector<velmorin_core::loudness::FrameRange> all;
    for (const ExportJob& j : jobs) all.push_back(j.range);
    return map.ranges(all);
  }();
  ASSERT_TRUE(album.lufs);
  const double want_gain = std::min(-16.0 - *album.lufs, -1.0 - album.peak_db);

  loudness::apply_to_jobs(jobs, map, Normalize::album(-16.0f), true);
  for (const ExportJob& j : jobs) EXPECT_DOUBLE_EQ(j.gain, want_gain);
  ASSERT_TRUE(jobs[0].replay_gain && jobs[1].replay_gain);
  // Each track's own gain differs by its own loudness, the album pair is shared.
  EXPECT_NEAR(jobs[1].replay_gain->track_gain - jobs[0].replay_gain->track_gain, 6.0, kMeasuredGainToleranceDb);
  ASSERT_TRUE(jobs[0].replay_gain->album && jobs[1].replay_gain->album);
  EXPECT_EQ(*jobs[0].replay_gain->album, *jobs[1].replay_gain->album);
  EXPECT_NEAR(jobs[0].replay_gain->album->first, -18.0 - (*album.lufs + want_gain), kSameArithmeticTolerance);
  EXPECT_NEAR(jobs[0].replay_gain->album->second, std::pow(10.0, (album.peak_db + want_gain) / 20.0), kSameArithmeticTolerance);
  EXPECT_FALSE(jobs[2].replay_gain.has_value());  // silence has no measure, but the gain
}

TEST(ApplyToJobs, ByteCopiesAndModeOffKeepTheLevelAndDescribeItAsItIs) {
  LoudnessMap map{kHop, {}, {}};
  fill(map, 0, 30, -12.0, -1.5);
  fill(map, 30, 60, -15.0, -4.0);
  struct Case {
    Normalize normalize;
    bool encoded;
  };
  for (const Case c : {Case{Normalize::album(-14.0f), false}, Case{Normalize::track(-14.0f), false},
                       Case{Normalize::off(), true}, Case{Normalize::off(), false}}) {
    std::vector<ExportJob> jobs{job_over(0, 30), job_over(30, 60)};
    loudness::apply_to_jobs(jobs, map, c.normalize, c.encoded);
    for (const ExportJob& j : jobs) {
      EXPECT_EQ(j.gain, 0.0);
      ASSERT_TRUE(j.replay_gain);
      // Only the per-track mode leaves the album pair out.
      EXPECT_EQ(j.replay_gain->album.has_value(), c.normalize.kind != Normalize::Kind::Track);
    }
    EXPECT_NEAR(jobs[0].replay_gain->track_gain, -6.0, kMeasuredGainToleranceDb);
    EXPECT_NEAR(jobs[1].replay_gain->track_gain, -3.0, kMeasuredGainToleranceDb);
    EXPECT_NEAR(jobs[0].replay_gain->track_peak, std::pow(10.0, -1.5 / 20.0), kPeakRatioTolerance);
  }
}

TEST(ApplyToJobs, TrackWithoutMeasureGetsNoGainAndNoReplayGain) {
  LoudnessMap map{kHop, {}, {}};
  fill(map, 0, 20, -20.0, -6.0);
  std::vector<ExportJob> jobs{job_over(0, 2), job_over(0, 20)};  // the first is too short for one block
  jobs[0].replay_gain = velmorin_audio::export_::ReplayGain{};  // stale values are cleared
  loudness::apply_to_jobs(jobs, map, Normalize::track(-14.0f), true);
  EXPECT_EQ(jobs[0].gain, 0.0);
  EXPECT_FALSE(jobs[0].replay_gain.has_value());
  EXPECT_NEAR(jobs[1].gain, 4.5, kGainToleranceDb);
}

// The true peak of a written file by an independent reference: sox's best
// resampler to 384 kHz, then its peak level as sox prints it (two decimals).
double reference_true_peak_db(const fs::path& file) {
  const oracle::Ran ran = oracle::run("sox " + oracle::quote(file) + " -n rate -v 384000 stats", true);
  EXPECT_EQ(ran.status, 0) << ran.output;
  const size_t at = ran.output.find("Pk lev dB");
  if (at == std::string::npos) {
    ADD_FAILURE() << ran.output;
    return NAN;
  }
  return std::strtod(ran.output.c_str() + at + 9, nullptr);
}

struct CapFixture {
  const char* name;
  std::uint32_t rate;
  std::string sox;  // what follows "sox -R -n -r RATE -c 2 -b 16 FILE"
};

// Broadband material, where the meter reads lowest, and a steady tone whose
// tracks begin and end mid-cycle: each cut edge rings above the tone's peak.
const CapFixture kCapFixtures[] = {
    {"white noise at 44.1 kHz", 44100, "synth 4 whitenoise gain -12"},
    {"white noise at 48 kHz", 48000, "synth 4 whitenoise gain -12"},
    {"clipped noise", 44100, "synth 4 whitenoise gain 8 gain -14"},
    {"a tone at a quarter of the rate", 48000, "synth 4 sine 12000 gain -12"},
};

TEST(PeakCeiling, WrittenTracksStayAtOrBelowMinusOneDbtpWhereTheCeilingDecides) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  constexpr float kTarget = 6.0f;  // far above what the peaks leave room for
  for (const CapFixture& f : kCapFixtures) {
    const fs::path wav = dir / "source.wav";
    must(fmt::format("sox -R -n -r {} -c 2 -b 16 {} {}", f.rate, oracle::quote(wav), f.sox));
    const scan::Scan s = scanned(wav);
    auto map = loudness::analyze(wav, s, nullptr);
    ASSERT_TRUE(map) << map.error().full();
    // Cuts at odd and even frames, so that the tone's tracks start and end
    // on a sample at its full level as well as between.
    const std::uint64_t a = f.rate * 13 / 10 + 1, b = f.rate * 27 / 10 + 2;
    const std::vector<velmorin_core::FrameRange> ranges{{0, a}, {a, b}, {b, s.info.frames}};
    for (const Normalize normalize : {Normalize::track(kTarget), Normalize::album(kTarget)}) {
      std::vector<ExportJob> jobs(ranges.size());
      for (size_t i = 0; i < jobs.size(); ++i) jobs[i].range = ranges[i];
      auto edges = loudness::edge_peaks(wav, s, jobs, nullptr, velmorin_core::export_::Denoise::Off);
      ASSERT_TRUE(edges) << edges.error().full();
      loudness::apply_to_jobs(jobs, *map, normalize, true, *edges);
      for (const ExportJob& job : jobs) {
        const auto level = map->range(job.range.first, job.range.second);
        ASSERT_TRUE(level.lufs);
        ASSERT_LT(job.gain, kTarget - *level.lufs - 1.0) << f.name << ": the ceiling must decide";
      }
      for (const velmorin_core::export_::Profile profile :
           {velmorin_core::export_::Profile::wav16(), velmorin_core::export_::Profile::flac()}) {
        const char* ext = profile.kind == velmorin_core::export_::Profile::Kind::Flac ? "flac" : "wav";
        for (size_t i = 0; i < jobs.size(); ++i) jobs[i].path = dir / "out" / fmt::format("{}.{}", i + 1, ext);
        auto written = velmorin_audio::export_::export_with(wav, s, jobs, profile, nullptr,
                                                            velmorin_core::export_::Denoise::Off, {});
        ASSERT_TRUE(written) << written.error().full();
        for (const ExportJob& job : jobs) {
          EXPECT_LE(reference_true_peak_db(job.path), -1.0)
              << f.name << ", " << (normalize.kind == Normalize::Kind::Album ? "album" : "track") << ", " << ext
              << ", frames " << job.range.first << ".." << job.range.second;
        }
      }
    }
  }
}

}  // namespace
