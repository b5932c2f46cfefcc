/*
 * Tests audio output streams on real ALSA devices and on a test host whose callback is driven by
 * hand. The ALSA tests first put a configuration in place through `AlsaHome`, then ask for the
 * default device, build a stream with a fill callback and an error callback, start it, wait on
 * counters and drop it. The callbacks capture locals by reference, so the stream is reset before
 * final counts are read. No sound card is needed: null, file and linear plugins or a Pulse null
 * sink take the samples.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "audio/output.hpp"
#include "support/playback_fixtures.hpp"

namespace {

using namespace velmorin_audio::output;
using playback_test::AlsaHome;
using playback_test::ScratchDir;

// Seconds the period may miss the 50 ms asked for: the device rounds it to what it offers.
constexpr double kPeriodToleranceSecs = 0.02;

// Polls on the calling thread. The condition is tested again after each sleep and before the clock
// is looked at, so one that came true during the last sleep still counts.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(AlsaOutput, NoDefaultDeviceWhenTheDefaultCannotBeOpened) {
  ScratchDir dir;
  // Names a card number that is not expected to exist, so opening the default device fails.
  AlsaHome home(dir / "home", "pcm.!default { type hw card 31 device 0 }");
  EXPECT_EQ(alsa_host()->default_device(), nullptr);
}

TEST(AlsaOutput, ANullDeviceTakesFloatAndRunsTheCallback) {
  ScratchDir dir;
  AlsaHome home(dir / "home", "pcm.!default { type null }");
  auto device = alsa_host()->default_device();
  ASSERT_NE(device, nullptr);
  auto ranges = device->supported_configs();
  ASSERT_TRUE(ranges) << ranges.error().full();
  // One range must cover stereo float at 44100 Hz, the configuration the stream below is built
  // with. The default checked next is 48000 Hz, so the stream also shows that a rate other than
  // the default is accepted.
  EXPECT_TRUE(std::any_of(ranges->begin(), ranges->end(), [](const ConfigRange& r) {
    return r.format == SampleFormat::F32 && r.channels == 2 && r.min_rate <= 44100 && 44100 <= r.max_rate;
  }));
  auto config = device->default_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (Config{2, 48000, SampleFormat::F32}));

  // Atomic because the callbacks run while this thread waits. Both are declared before the stream
  // and therefore outlive it.
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  auto stream = device->build_stream(
      Config{2, 44100, SampleFormat::F32},
      [&](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.0f);
        ++calls;
        return out.size();
      },
      [&](const runtime::Error&) { ++errors; });
  ASSERT_TRUE(stream) << stream.error().full();
  ASSERT_TRUE((*stream)->start());
  EXPECT_TRUE(wait_until([&] { return calls.load() > 20; }));
  stream->reset();
  // Read only once reset() has returned, so a callback still running after that would show up as a
  // difference.
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), after) << "a dropped stream calls nothing any more";
  EXPECT_EQ(errors.load(), 0);
}

// The file plugin writes exactly what the device is given: whole periods of
// about 50 ms of what the callback produced, in order.
TEST(AlsaOutput, CapturedOutputIsWhatTheCallbackWroteInWholePeriods) {
  ScratchDir dir;
  const auto capture = dir / "capture.raw";
  // Doubled braces are fmt's escape for single ones. The raw format has no header, so the capture
  // file holds nothing but samples.
  AlsaHome home(dir / "home",
                fmt::format("pcm.!default {{ type file slave.pcm \"null\" file \"{}\" format \"raw\" }}",
                            capture.string()));
  auto device = alsa_host()->default_device();
  ASSERT_NE(device, nullptr);
  // Numbers the samples across all callbacks. Sample n carries (n % 1000000) / 1000000, so a lost,
  // repeated or swapped sample shows up as a wrong value at its place in the file.
  std::atomic<std::uint32_t> next{0};
  std::atomic<std::size_t> period{0};
  auto stream = device->build_stream(
      Config{2, 48000, SampleFormat::F32},
      [&](std::span<float> out) {
        period.store(out.size());
        for (auto& s : out) s = static_cast<float>(next.fetch_add(1) % 1000000) / 1000000.0f;
        return out.size();
      },
      [](const runtime::Error&) {});
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  // 96000 samples are one second of stereo at 48000 Hz, about twenty periods.
  ASSERT_TRUE(wait_until([&] { return next.load() > 48000 * 2; }));
  stream->reset();
  const std::size_t samples_per_period = period.load();
  // `out.size()` counts samples, not frames, hence the division by 2: 4800 samples are 2400 frames
  // or 0.05 s. The tolerance admits 0.03 to 0.07 s.
  EXPECT_NEAR(static_cast<double>(samples_per_period) / 2 / 48000, 0.05, kPeriodToleranceSecs) << "period of about 50 ms";

  const auto got = playback_test::read_f32(capture);
  ASSERT_GT(got.size(), 0u);
  EXPECT_EQ(got.size() % samples_per_period, 0u);
  // Not an equality: a block the callback has already filled may go unwritten when the stream is
  // dropped.
  EXPECT_LE(got.size(), next.load());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Exact equality is right here: both sides compute the same float expression, and the samples
    // are stored without conversion.
    ASSERT_EQ(got[i], static_cast<float>(i % 1000000) / 1000000.0f) << "sample " << i;
  }
}

TEST(AlsaOutput, ADeviceWithoutFloatOffersOnlyIntegerConfigurations) {
  ScratchDir dir;
  // The linear plugin converts between integer formats only, so float cannot be offered in front
  // of this 16-bit slave.
  AlsaHome home(dir / "home", "pcm.!default { type linear slave { pcm \"null\" format S16_LE } }");
  auto device = alsa_host()->default_device();
  ASSERT_NE(device, nullptr);
  auto ranges = device->supported_configs();
  ASSERT_TRUE(ranges);
  // Needed because none_of is also true for an empty list.
  EXPECT_FALSE(ranges->empty());
  EXPECT_TRUE(std::none_of(ranges->begin(), ranges->end(),
                           [](const ConfigRange& r) { return r.format == SampleFormat::F32; }));
  auto config = device->default_config();
  ASSERT_TRUE(config);
  EXPECT_NE(config->format, SampleFormat::F32);
}

TEST(TestOutput, PullsRunTheCallbackOnTheTestThreadUntilTheStreamIsDropped) {
  TestHost host;
  auto device = host.default_device();
  ASSERT_NE(device, nullptr);
  auto stream = device->build_stream(
      Config{2, 48000, SampleFormat::F32},
      [](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.5f);
        // Claims 4 samples of audio although the whole block is filled, so that the two counts can
        // be told apart below.
        return std::size_t{4};
      },
      [](const runtime::Error&) {});
  ASSERT_TRUE(stream);
  EXPECT_EQ(host.stream(), nullptr) << "not running before start";
  ASSERT_TRUE((*stream)->start());
  auto running = host.wait_for_stream();
  ASSERT_NE(running, nullptr);
  const Pulled p = running->pull(3);
  // Three frames of two channels make 6 samples. All of them are handed over, while `audio`
  // repeats the 4 the callback returned.
  EXPECT_EQ(p.samples, std::vector<float>(6, 0.5f));
  EXPECT_EQ(p.audio, 4u);
  stream->reset();
  // `running` is still held after the stream is gone; it must then report that it has stopped and
  // give empty pulls instead of calling the callback.
  EXPECT_FALSE(running->running());
  EXPECT_TRUE(running->pull(3).samples.empty());
  EXPECT_EQ(host.stream(), nullptr);
}

TEST(TestOutput, AHostWithoutADeviceHasNoDefault) {
  TestHost host(std::nullopt);
  EXPECT_EQ(host.default_device(), nullptr);
}

}  // namespace

namespace {

// A callback that misses its deadline (here: sleeps past the whole device
// buffer once) makes the device run dry; the stream must prepare it again and
// carry on instead of failing every later write.
TEST(AlsaOutput, RecoversFromAnUnderRun) {
  ScratchDir dir;
  // An under-run needs a sink that consumes at its own pace. It is declared before the ALSA
  // configuration that refers to it, so it is also torn down after it.
  playback_test::PulseNullSink pulse(dir / "pulse");
  ASSERT_TRUE(pulse.running());
  AlsaHome home(dir / "home", pulse.alsa_config());
  auto device = alsa_host()->default_device();
  ASSERT_NE(device, nullptr);
  std::atomic<int> calls{0};
  std::atomic<int> errors{0};
  auto stream = device->build_stream(
      Config{2, 48000, SampleFormat::F32},
      [&](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.1f);
        // Stalls once, in the sixth call, for the length of about twelve 50 ms periods. More than
        // 16 calls in total then means that at least eleven came after the stall.
        if (++calls == 6) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return out.size();
      },
      [&](const runtime::Error&) { ++errors; });
  ASSERT_TRUE(stream) << stream.error().full();
  ASSERT_TRUE((*stream)->start());
  // The null sink starts consuming only after up to two seconds of its own
  // latency, again after the recovery; the limit leaves room for both.
  EXPECT_TRUE(wait_until([&] { return calls.load() > 16; }, 15000)) << "calls stopped at " << calls.load();
  stream->reset();
  // The recovery stays inside the stream: an under-run must not reach the error callback.
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
