#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "audio/output.hpp"
#include "audio/player.hpp"
#include "support/playback_fixtures.hpp"

namespace {

using namespace velmorin_audio;
using playback_test::ScratchDir;
using playback_test::run;

constexpr int kWaitMs = 10000;
// Frames the resampled output's length may miss the ratio's by: the
// resampler's ends round to whole frames.
constexpr double kResampledLengthToleranceFrames = 2.0;

bool wait_until(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A recording made by sox and what ffmpeg decodes from it.
struct Fixture {
  std::filesystem::path path;
  std::size_t channels;
  std::vector<float> samples;
  std::uint64_t frames() const { return samples.size() / channels; }
  // Samples of frames [a, b).
  std::vector<float> frames_of(std::uint64_t a, std::uint64_t b) const {
    return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(a * channels),
                              samples.begin() + static_cast<std::ptrdiff_t>(b * channels));
  }
};

Fixture make_wav(const ScratchDir& dir, const std::string& name, int rate, int channels, double secs,
                 const std::string& synth = "sine 300-3000 sine 500 sine 700 sine 900 sine 1100 sine 1300") {
  Fixture f{dir / name, static_cast<std::size_t>(channels), {}};
  run(fmt::format("sox -n -r {} -c {} -b 16 '{}' synth {} {} vol 0.4 dcshift 0.5", rate, channels, f.path.string(),
                  secs, synth));
  f.samples = playback_test::decode_with_ffmpeg(f.path);
  return f;
}

// The test thread plays the sound card: every pull runs the player's output
// callback once, and only the part that held audio is kept.
class Listener {
 public:
  Listener(output::TestHost& host, std::size_t frames_per_pull = 441) : host_(host), frames_(frames_per_pull) {}

  // Sleeps this long after every pull: a sound card's pace, for behaviour the
  // engine checks once per cycle (loops).
  std::chrono::microseconds pace{0};

  std::shared_ptr<output::TestStream> stream() {
    if (!stream_ || !stream_->running()) stream_ = host_.wait_for_stream(nullptr, kWaitMs);
    return stream_;
  }
  // Pulls until `done` holds (checked between pulls); false on a time-out.
  bool listen_until(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pull_once();
    }
    return true;
  }
  // Pulls until at least `frames` more frames of audio were heard.
  bool listen_for(std::size_t frames) {
    const std::size_t want = heard.size() + frames * channels();
    return listen_until([&] { return heard.size() >= want; });
  }
  void pull_once() {
    auto s = stream();
    if (!s) return;
    const auto got = s->pull(frames_);
    heard.insert(heard.end(), got.samples.begin(), got.samples.begin() + static_cast<std::ptrdiff_t>(got.audio));
    if (got.audio == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  std::size_t channels() { return stream() ? stream()->config().channels : 2; }

  std::vector<float> heard;

 private:
  output::TestHost& host_;
  std::size_t frames_;
  std::shared_ptr<output::TestStream> stream_;
};

struct Rig;
bool play_out(Rig& rig, std::uint64_t end);

struct Rig {
  explicit Rig(std::optional<output::TestDeviceSpec> device = output::TestDeviceSpec{})
      : host(std::make_shared<output::TestHost>(std::move(device))), player(player::Player::spawn(host)), ear(*host) {}

  bool load(const Fixture& f) {
    player.load(f.path, nullptr, f.frames());
    return wait_until([&] { return player.is_loaded(); });
  }

  std::shared_ptr<output::TestHost> host;
  player::Player player;
  Listener ear;
};

// With the listener paused, gives the engine time to take the last command
// and raise its flush (it waits for the listener at most 250 ms and then
// leaves the flush raised): the next pull drops whatever was buffered before.
void let_engine_take_it() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Listens until playback has stopped at `end`.
bool play_out(Rig& rig, std::uint64_t end) {
  return rig.ear.listen_until([&] { return !rig.player.is_playing() && rig.player.position() == end; });
}

TEST(Player, PositionIsZeroUntilSomethingIsLoaded) {
  ScratchDir dir;
  Rig rig;
  EXPECT_EQ(rig.player.position(), 0u);
  EXPECT_FALSE(rig.player.is_loaded());

  rig.player.load(dir / "missing.wav", nullptr, 1000);
  ASSERT_TRUE(wait_until([&] { return rig.player.take_error().has_value(); }));
  EXPECT_FALSE(rig.player.is_loaded());
  EXPECT_EQ(rig.player.position(), 0u);

  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.5);
  ASSERT_TRUE(rig.load(f));
  rig.player.seek(5000);
  ASSERT_TRUE(wait_until([&] { return rig.player.position() == 5000; }));
  rig.player.unload();
  ASSERT_TRUE(wait_until([&] { return !rig.player.is_loaded() && rig.player.position() == 0; }));
  EXPECT_FALSE(rig.player.take_error());
}

TEST(Player, APlayRangeGivesExactlyItsFramesAndStopsAtItsEnd) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 2.0);
  Rig rig;
  ASSERT_TRUE(rig.load(f));
  rig.player.play_range(10000, 30017);
  ASSERT_TRUE(play_out(rig, 30017));
  EXPECT_EQ(rig.player.position(), 30017u);
  EXPECT_EQ(rig.ear.heard, f.frames_of(10000, 30017));

  // Play goes on from the range end, to the end of the recording.
  rig.ear.heard.clear();
  rig.player.play();
  ASSERT_TRUE(play_out(rig, f.frames()));
  EXPECT_EQ(rig.ear.heard, f.frames_of(30017, f.frames()));
  EXPECT_EQ(rig.player.position(), f.frames());

  // Play after the end starts again from the beginning.
  rig.ear.heard.clear();
  rig.player.play();
  ASSERT_TRUE(rig.ear.listen_for(5000));
  EXPECT_EQ(std::vector<float>(rig.ear.heard.begin(), rig.ear.heard.begin() + 10000), f.frames_of(0, 5000));
}

TEST(Player, SeekingBeyondTheEndLandsOnTheLength) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.5);
  Rig rig;
  ASSERT_TRUE(rig.load(f));
  rig.player.seek(f.frames() + 12345);
  ASSERT_TRUE(rig.ear.listen_until([&] { return rig.player.position() == f.frames(); }));
}

TEST(Player, SkipsAreJumpedOverWithoutAGap) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 4.0);
  Rig rig;
  ASSERT_TRUE(rig.load(f));
  rig.player.set_skips({{0, 1000}, {44100, 88200}, {150000, f.frames() + 500}});
  rig.player.play();
  ASSERT_TRUE(play_out(rig, f.frames()));
  auto expected = f.frames_of(1000, 44100);
  const auto second = f.frames_of(88200, 150000);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(rig.ear.heard, expected);
  EXPECT_EQ(rig.player.position(), f.frames()) << "a skip over the rest ends playback";
}

// With the listener paused the position stands still, so the frame at which
// the new skips arrive is known exactly; the audio already buffered beyond it
// must be dropped, and a pending range end must survive.
TEST(Player, NewSkipsTakeEffectAtOnceWithoutStoppingARange) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 3.0);
  Rig rig;
  ASSERT_TRUE(rig.load(f));
  rig.player.play_range(0, 100000);
  ASSERT_TRUE(rig.ear.listen_for(20000));
  const std::uint64_t at = rig.player.position();
  ASSERT_EQ(rig.ear.heard.size(), at * 2);
  rig.player.set_skips({{at + 300, at + 30000}});
  let_engine_take_it();
  ASSERT_TRUE(play_out(rig, 100000));
  auto expected = f.frames_of(0, at + 300);
  const auto rest = f.frames_of(at + 30000, 100000);
  expected.insert(expected.end(), rest.begin(), rest.end());
  ASSERT_EQ(rig.ear.heard.size(), expected.size());
  const auto diff = std::mismatch(rig.ear.heard.begin(), rig.ear.heard.end(), expected.begin());
  EXPECT_EQ(diff.first, rig.ear.heard.end()) << "first difference at frame " << (diff.first - rig.ear.heard.begin()) / 2 << " skip at " << at;
  EXPECT_EQ(rig.player.position(), 100000u);
}

TEST(Player, MapsChannelsOntoAStereoOutput) {
  ScratchDir dir;
  const auto mono = make_wav(dir, "mono.wav", 44100, 1, 0.5, "sine 440");
  const auto six = make_wav(dir, "six.wav", 44100, 6, 0.5);
  Rig rig;

  ASSERT_TRUE(rig.load(mono));
  EXPECT_EQ(rig.ear.channels(), 2u);
  rig.player.play_range(0, mono.frames());
  ASSERT_TRUE(play_out(rig, mono.frames()));
  std::vector<float> both;
  for (float s : mono.samples) both.insert(both.end(), {s, s});
  EXPECT_EQ(rig.ear.heard, both);

  rig.ear.heard.clear();
  const auto before = rig.host->stream();
  ASSERT_TRUE(rig.load(six));
  ASSERT_TRUE(wait_until([&] { auto s = rig.host->stream(); return s && s != before; }));
  rig.player.play_range(0, six.frames());
  ASSERT_TRUE(play_out(rig, six.frames()));
  std::vector<float> first_two;
  for (std::size_t i = 0; i < six.samples.size(); i += 6) first_two.insert(first_two.end(), {six.samples[i], six.samples[i + 1]});
  EXPECT_EQ(rig.ear.heard, first_two);
}

TEST(Player, PicksTheFloatRangeNearestToStereoAtTheSourceRate) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.2);
  output::TestDeviceSpec device_spec;
  device_spec.ranges = {{1, 8000, 96000, output::SampleFormat::F32},
                 {2, 8000, 96000, output::SampleFormat::I16},
                 {4, 8000, 96000, output::SampleFormat::F32},
                 {3, 8000, 96000, output::SampleFormat::F32},
                 {6, 8000, 32000, output::SampleFormat::F32}};
  Rig rig(device_spec);
  ASSERT_TRUE(rig.load(f));
  ASSERT_NE(rig.ear.stream(), nullptr);
  EXPECT_EQ(rig.ear.stream()->config(), (output::Config{1, 44100, output::SampleFormat::F32}))
      << "1 and 3 are equally near to 2; the device's first wins";
}

// On a device whose float ranges all exclude 44.1 kHz the default
// configuration's rate is used, reached by linear interpolation.
TEST(Player, ResamplesLinearlyToTheDefaultRateWhenNoRangeFits) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.5);
  output::TestDeviceSpec device_spec;
  device_spec.ranges = {{2, 48000, 48000, output::SampleFormat::F32}};
  device_spec.default_config = output::Config{2, 48000, output::SampleFormat::F32};
  Rig rig(device_spec);
  ASSERT_TRUE(rig.load(f));
  ASSERT_EQ(rig.ear.stream()->config().rate, 48000u);
  rig.player.play();
  ASSERT_TRUE(rig.ear.listen_until([&] { return !rig.player.is_playing() && rig.player.position() + 1 >= f.frames(); }));

  // Output frame j sits at source position j x 44100 / 48000.
  const double ratio = 44100.0 / 48000.0;
  const std::size_t out_frames = rig.ear.heard.size() / 2;
  EXPECT_NEAR(static_cast<double>(out_frames), static_cast<double>(f.frames()) / ratio, kResampledLengthToleranceFrames);
  constexpr float kTolerance = 1e-5f;
  std::size_t checked = 0;
  for (std::size_t j = 0; j < out_frames; ++j) {
    const double p = static_cast<double>(j) * ratio;
    const auto i = static_cast<std::size_t>(p);
    if (i + 1 >= f.frames()) break;
    const double t = p - static_cast<double>(i);
    for (std::size_t c = 0; c < 2; ++c) {
      const double want = f.samples[i * 2 + c] * (1 - t) + f.samples[(i + 1) * 2 + c] * t;
      ASSERT_NEAR(rig.ear.heard[j * 2 + c], want, kTolerance) << "output frame " << j;
    }
    ++checked;
  }
  EXPECT_GT(checked, out_frames - 3);
}

TEST(Player, LoadingReportsWhyTheOutputCannotBeOpened) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.2);
  struct Case {
    const char* name;
    std::optional<output::TestDeviceSpec> device;
    std::string error;
  };
  output::TestDeviceSpec no_float;
  no_float.ranges = {{2, 8000, 96000, output::SampleFormat::I16}};
  no_float.default_config = output::Config{2, 48000, output::SampleFormat::I16};
  output::TestDeviceSpec bad_query;
  bad_query.ranges_error = runtime::Error("device busy");
  output::TestDeviceSpec no_default;
  no_default.ranges = {};
  no_default.default_config = std::unexpected(runtime::Error("nothing"));
  output::TestDeviceSpec bad_build;
  bad_build.build_error = runtime::Error("refused");
  output::TestDeviceSpec bad_start;
  bad_start.start_error = runtime::Error("stuck");
  const std::vector<Case> cases = {
      {"no device", std::nullopt, "no audio output device"},
      {"no float", no_float, "output device has no f32 format"},
      {"query fails", bad_query, "querying output configs: device busy"},
      {"no default", no_default, "no default output config: nothing"},
      {"build fails", bad_build, "opening audio output: refused"},
      {"start fails", bad_start, "starting audio output: stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.device);
    testing::internal::CaptureStderr();
    rig.player.load(f.path, nullptr, f.frames());
    std::optional<std::string> error;
    ASSERT_TRUE(wait_until([&] { return (error = rig.player.take_error()).has_value(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*error, c.error);
    EXPECT_EQ(err, "velmorin audio: " + c.error + "\n");
    EXPECT_FALSE(rig.player.take_error()) << "taken once";
    EXPECT_FALSE(rig.player.is_loaded());
    EXPECT_EQ(rig.player.position(), 0u);
  }
}

TEST(Player, StreamErrorsGoToStandardErrorOnly) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 1.0);
  Rig rig;
  ASSERT_TRUE(rig.load(f));
  rig.player.play();
  ASSERT_TRUE(rig.ear.listen_for(1000));
  testing::internal::CaptureStderr();
  rig.ear.stream()->fail(runtime::Error("device unplugged"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "velmorin audio: stream error: device unplugged\n");
  EXPECT_FALSE(rig.player.take_error());
  EXPECT_TRUE(rig.player.is_playing());
}

// A loop (s, e): once the position passes e playback seeks back to s; a loop
// whose end lies beyond the recording restarts when the recording played out.
TEST(Player, LoopsReturnToTheirStart) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 2.0);
  const std::uint64_t s = 20000, e = 50000;
  const auto head = f.frames_of(s, s + 2000);
  auto restarts = [&](const std::vector<float>& heard, std::size_t from) {
    for (std::size_t i = from; i + head.size() <= heard.size(); i += 2) {
      if (std::equal(head.begin(), head.end(), heard.begin() + static_cast<std::ptrdiff_t>(i))) return i / 2;
    }
    return std::size_t{0};
  };
  {
    Rig rig;
    rig.ear.pace = std::chrono::microseconds(2000);  // 10 ms of audio every 2 ms
    ASSERT_TRUE(rig.load(f));
    rig.player.set_loop(std::pair{s, e});
    rig.player.seek(s);
    rig.player.play();
    ASSERT_TRUE(rig.ear.listen_for(2 * (e - s) + 20000));
    EXPECT_EQ(std::vector<float>(rig.ear.heard.begin(), rig.ear.heard.begin() + 2 * (e - s)), f.frames_of(s, e));
    const std::size_t again = restarts(rig.ear.heard, 2 * (e - s));
    EXPECT_GE(again, e - s);
    // The engine looks at the position once per cycle of at most 5 ms; at the
    // listener's pace that is well within two ring's worth (600 ms of audio).
    EXPECT_LT(again, e - s + 26460) << "back at the start soon after passing the end";
    EXPECT_TRUE(rig.player.is_playing());
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.load(f));
    rig.player.set_loop(std::pair{s, f.frames() + 44100});
    rig.player.seek(s);
    rig.player.play();
    ASSERT_TRUE(rig.ear.listen_for(f.frames() - s + 5000));
    EXPECT_EQ(restarts(rig.ear.heard, 2), f.frames() - s) << "restarts right after the recording's end";
  }
}

TEST(Player, SwitchesBetweenTheRecordingAndItsAlternativeAtTheSamePlace) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 2.0);
  const std::uint64_t alt_start = 10000;
  auto alt = std::make_shared<std::vector<float>>(2 * 40000);
  for (std::size_t i = 0; i < alt->size(); ++i) (*alt)[i] = -0.25f - static_cast<float>(i % 1000) / 10000.0f;
  Rig rig;
  ASSERT_TRUE(rig.load(f));

  rig.player.use_alt(false);  // nothing plays as the alternative: nothing happens
  rig.player.use_alt(true);   // no alternative yet: nothing happens
  rig.player.set_alt(alt, alt_start);
  rig.player.seek(alt_start);
  rig.player.use_alt(true);
  rig.player.use_alt(true);
  rig.player.play();
  ASSERT_TRUE(rig.ear.listen_for(8000));
  const std::uint64_t at = rig.player.position();
  ASSERT_EQ(rig.ear.heard.size(), 2 * (at - alt_start));
  EXPECT_EQ(rig.ear.heard, std::vector<float>(alt->begin(), alt->begin() + static_cast<std::ptrdiff_t>(rig.ear.heard.size())));

  // Taking the alternative away switches back to the recording where it was.
  rig.ear.heard.clear();
  rig.player.set_alt(nullptr, 0);
  let_engine_take_it();
  ASSERT_TRUE(rig.ear.listen_for(5000));
  EXPECT_EQ(std::vector<float>(rig.ear.heard.begin(), rig.ear.heard.begin() + 10000), f.frames_of(at, at + 5000));
}

// A stalled output never acknowledges the flush of a seek: the engine gives up
// after its wait, but nothing stale or skipped may be heard once the output
// runs again, and the position follows the last seek.
TEST(Player, SeeksDuringAStalledOutputResumeExactlyAtTheLastTarget) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 3.0);
  Rig rig;
  ASSERT_TRUE(rig.load(f));
  rig.player.play();
  ASSERT_TRUE(rig.ear.listen_for(3000));
  rig.player.seek(60000);
  rig.player.seek(90000);
  ASSERT_TRUE(wait_until([&] { return rig.player.position() == 90000; }));
  let_engine_take_it();
  EXPECT_EQ(rig.player.position(), 90000u);
  rig.ear.heard.clear();
  ASSERT_TRUE(rig.ear.listen_for(20000));
  EXPECT_EQ(std::vector<float>(rig.ear.heard.begin(), rig.ear.heard.begin() + 40000), f.frames_of(90000, 110000));
}

TEST(Player, DroppingTheLastHandleEndsTheThread) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.5);
  auto host = std::make_shared<output::TestHost>();
  {
    auto player = player::Player::spawn(host);
    auto copy = player;
    copy.load(f.path, nullptr, f.frames());
    ASSERT_TRUE(wait_until([&] { return player.is_loaded(); }));
    ASSERT_NE(host->stream(), nullptr);
  }
  // The engine holds the host until its thread ends; the stream goes with it.
  EXPECT_TRUE(wait_until([&] { return host.use_count() == 1; }, 2000));
  EXPECT_EQ(host->stream(), nullptr);
}

}  // namespace

namespace {

using playback_test::AlsaHome;

// The real output path: ALSA's file plugin records what the stream writes.
// The null device behind it takes samples as fast as they come, so silence of
// under-runs lies between the blocks; the fixture never holds a silent frame.
TEST(PlayerOnAlsa, APlayRangeReachesTheDeviceExactly) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 2.0);
  const auto capture = dir / "capture.raw";
  AlsaHome home(dir / "home",
                fmt::format("pcm.!default {{ type file slave.pcm \"null\" file \"{}\" format \"raw\" }}",
                            capture.string()));
  auto host = output::alsa_host();
  {
    auto player = player::Player::spawn(host);
    player.load(f.path, nullptr, f.frames());
    ASSERT_TRUE(wait_until([&] { return player.is_loaded(); }));
    player.play_range(12345, 54321);
    ASSERT_TRUE(wait_until([&] { return !player.is_playing() && player.position() == 54321; }));
    EXPECT_FALSE(player.take_error());
  }
  ASSERT_TRUE(wait_until([&] { return host.use_count() == 1; })) << "the engine and its stream are gone";

  const auto raw = playback_test::read_f32(capture);
  std::vector<float> heard;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    if (raw[i] != 0.0f || raw[i + 1] != 0.0f) heard.insert(heard.end(), {raw[i], raw[i + 1]});
  }
  EXPECT_EQ(heard, f.frames_of(12345, 54321));
}

TEST(PlayerOnAlsa, ReportsAMissingDeviceAndOneWithoutFloat) {
  ScratchDir dir;
  const auto f = make_wav(dir, "a.wav", 44100, 2, 0.2);
  struct Case {
    const char* config;
    const char* error;
  };
  const Case cases[] = {
      {"pcm.!default { type hw card 31 device 0 }", "no audio output device"},
      {"pcm.!default { type linear slave { pcm \"null\" format S16_LE } }", "output device has no f32 format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    AlsaHome home(dir / "home", c.config);
    auto player = player::Player::spawn();
    testing::internal::CaptureStderr();
    player.load(f.path, nullptr, f.frames());
    std::optional<std::string> error;
    ASSERT_TRUE(wait_until([&] { return (error = player.take_error()).has_value(); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), fmt::format("velmorin audio: {}\n", c.error));
    EXPECT_EQ(*error, c.error);
    EXPECT_FALSE(player.is_loaded());
  }
}

}  // namespace
