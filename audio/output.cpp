/*
 * Plays float audio through ALSA and offers a scripted counterpart for tests. A host opens a
 * device, the device negotiates parameters and hands its PCM handle to a stream, and `start`
 * spawns the thread that asks the data callback for one period at a time and writes it. An eventfd
 * wakes that thread when the stream is destroyed. The test half has no thread: `start` publishes a
 * `TestStream` through the host, and `pull` runs the callback on the caller's thread. Test devices
 * and handles keep a plain pointer to their host, so it must outlive them.
 */
#include "audio/output.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <alsa/asoundlib.h>

#include "runtime/thread.hpp"

namespace velmorin_audio::output {
namespace {

using runtime::Error;
using runtime::Result;

// alsa-lib prints its own diagnostics to standard error; ours go through the
// error values instead.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet_alsa); });
}

Error alsa_error(int err) { return Error(snd_strerror(err)); }

// Three periods fit the buffer: at 48 kHz that is 2400 frames a period and 7200 in all, if the
// device grants the request.
constexpr unsigned kPeriodMicros = 50'000;
constexpr unsigned kBufferMicros = 150'000;
// Channel counts are listed one by one; plug devices claim to take millions.
constexpr unsigned kMaxChannels = 32;

struct FormatPair {
  snd_pcm_format_t alsa;
  SampleFormat ours;
};
constexpr std::array<FormatPair, 6> kFormats{{
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_S24_LE, SampleFormat::I24},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},
}};

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
};

// Sole owner of an open PCM handle. Its `unique_ptr` moves from the device to the stream, so the
// handle is closed once, by whichever holds it last.
struct Pcm {
  snd_pcm_t* pcm = nullptr;
  explicit Pcm(snd_pcm_t* p) : pcm(p) {}
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;
};

// Once started, the output thread alone uses the buffer and the callbacks until the destructor has
// joined it, which is why they need no lock.
class AlsaStream : public Stream {
 public:
  AlsaStream(std::unique_ptr<Pcm> pcm, std::size_t channels, snd_pcm_uframes_t period, DataCallback data,
             ErrorCallback error)
      : pcm_(std::move(pcm)),
        channels_(channels),
        period_(period),
        buffer_(channels * period),
        data_(std::move(data)),
        error_(std::move(error)) {}

  // The order is fixed: wake the thread, join it, then close the eventfd, or the thread could poll
  // a closed descriptor. The drop discards what is still queued; the handle itself closes when
  // `pcm_` is destroyed.
  ~AlsaStream() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    snd_pcm_drop(pcm_->pcm);
  }

  Result<void> start() override {
    if (int err = snd_pcm_prepare(pcm_->pcm); err < 0) return runtime::fail(alsa_error(err));
    // Non-blocking, because `stopping` reads it in each round and must return at once when nothing
    // has been written.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return runtime::fail_errno(errno);
    const int count = snd_pcm_poll_descriptors_count(pcm_->pcm);
    if (count <= 0) return runtime::fail(Error("the device gives nothing to wait on"));
    // The extra last slot is for the eventfd; `wait_for_room` leaves it out of the count it passes
    // to ALSA.
    fds_.resize(static_cast<std::size_t>(count) + 1);
    if (int got = snd_pcm_poll_descriptors(pcm_->pcm, fds_.data(), static_cast<unsigned>(count)); got < 0) {
      return runtime::fail(alsa_error(got));
    }
    fds_.back() = pollfd{wake_, POLLIN, 0};
    // Spawned last, since `run` uses `wake_` and `fds_` without a lock.
    auto t = runtime::thread::spawn("velmorin-output", [this] { run(); });
    if (!t) return runtime::fail(std::move(t.error()));
    thread_ = std::move(*t);
    return {};
  }

 private:
  bool stopping() {
    std::uint64_t value = 0;
    return ::read(wake_, &value, sizeof value) == sizeof value || stop_;
  }

  // Waits until the device takes another period or the stream is dropped;
  // false when the stream should end.
  bool wait_for_room() {
    const auto device_fds = static_cast<unsigned>(fds_.size() - 1);
    for (;;) {
      for (auto& f : fds_) f.revents = 0;
      const int n = ::poll(fds_.data(), fds_.size(), 200);
      if (n < 0 && errno != EINTR) {
        error_(Error::from_errno(errno));
        return false;
      }
      // Tested before the device's own descriptors, so a stop wins even when there is room to
      // write.
      if (fds_.back().revents != 0) {
        stop_ = true;
        return false;
      }
      if (n <= 0) return true;  // re-check the device's state after a quiet spell
      unsigned short revents = 0;
      // ALSA has to translate the raw events, as a plugin's descriptors need not signal in the
      // direction of the stream.
      snd_pcm_poll_descriptors_revents(pcm_->pcm, fds_.data(), device_fds, &revents);
      if (revents & POLLERR) return true;  // an under-run; the caller recovers
      if (revents & POLLOUT) return true;
    }
  }

  // An under-run or a suspend is recovered by preparing the device again;
  // anything else ends the stream.
  bool recover(int err) {
    // No room yet is not a failure. `snd_pcm_recover` handles -EPIPE, -ESTRPIPE and -EINTR and
    // returns other codes unchanged, so those reach the error callback and end the thread.
    if (err == -EAGAIN) return true;
    if (int r = snd_pcm_recover(pcm_->pcm, err, 1); r < 0) {
      error_(alsa_error(err));
      return false;
    }
    return true;
  }

  // Fills and writes one period per round. The thread ends on a stop request or after a failure
  // went to the error callback; the destructor still has to join it.
  void run() {
    snd_pcm_t* pcm = pcm_->pcm;
    while (!stopping()) {
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
      if (avail < 0) {
        if (!recover(static_cast<int>(avail))) return;
        continue;
      }
      // The callback runs only when a whole period fits: with 1200 of 2400 frames free the thread
      // waits instead.
      if (static_cast<snd_pcm_uframes_t>(avail) < period_) {
        if (!wait_for_room()) return;
        continue;
      }
      data_(std::span<float>(buffer_.data(), buffer_.size()));
      snd_pcm_uframes_t done = 0;
      while (done < period_ && !stop_) {
        // A write may take only part of the period. With two channels and 1000 of 2400 frames
        // taken, the next write starts at sample 2000 and offers 1400 frames. After a recovery
        // `done` is unchanged, so the same samples are offered again.
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, buffer_.data() + done * channels_, period_ - done);
        if (n >= 0) {
          done += static_cast<snd_pcm_uframes_t>(n);
        } else if (n == -EAGAIN) {
          if (!wait_for_room()) return;
        } else if (!recover(static_cast<int>(n))) {
          return;
        }
      }
    }
  }

  std::unique_ptr<Pcm> pcm_;
  const std::size_t channels_;
  const snd_pcm_uframes_t period_;
  std::vector<float> buffer_;
  DataCallback data_;
  ErrorCallback error_;
  std::vector<pollfd> fds_;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds the open PCM until `build_stream` gives it to a stream, so a device yields at most one
// stream, and configurations must be queried before that.
class AlsaDevice : public Device {
 public:
  explicit AlsaDevice(std::unique_ptr<Pcm> pcm) : pcm_(std::move(pcm)) {}

  Result<std::vector<ConfigRange>> supported_configs() override {
    HwParams any;
    if (int err = snd_pcm_hw_params_any(pcm_->pcm, any.p); err < 0) return runtime::fail(alsa_error(err));
    std::vector<ConfigRange> ranges;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm_->pcm, any.p, f.alsa) < 0) continue;
      HwParams with_format;
      // Each format, and further down each channel count, narrows its own copy; a set parameter
      // would otherwise stay fixed for the following trials.
      snd_pcm_hw_params_copy(with_format.p, any.p);
      if (snd_pcm_hw_params_set_format(pcm_->pcm, with_format.p, f.alsa) < 0) continue;
      unsigned lo = 0, hi = 0;
      snd_pcm_hw_params_get_channels_min(with_format.p, &lo);
      snd_pcm_hw_params_get_channels_max(with_format.p, &hi);
      for (unsigned c = std::max(lo, 1u); c <= std::min(hi, kMaxChannels); ++c) {
        HwParams p;
        snd_pcm_hw_params_copy(p.p, with_format.p);
        if (snd_pcm_hw_params_set_channels(pcm_->pcm, p.p, c) < 0) continue;
        unsigned min_rate = 0, max_rate = 0;
        int dir = 0;
        if (snd_pcm_hw_params_get_rate_min(p.p, &min_rate, &dir) < 0) continue;
        if (snd_pcm_hw_params_get_rate_max(p.p, &max_rate, &dir) < 0) continue;
        ranges.push_back({static_cast<std::uint16_t>(c), min_rate, max_rate, f.ours});
      }
    }
    return ranges;
  }

  // Float when the device takes it, two channels when it can, 48 kHz, else
  // 44.1 kHz, else the highest rate it takes.
  Result<Config> default_config() override {
    auto ranges = supported_configs();
    if (!ranges) return runtime::fail(ranges.error());
    if (ranges->empty()) return runtime::fail(Error("the device takes no sample format"));
    const SampleFormat format = ranges->front().format;  // kFormats puts float first
    const ConfigRange* best = nullptr;
    auto distance = [](const ConfigRange& r) { return r.channels > 2 ? r.channels - 2 : 2 - r.channels; };
    // `format` came from the first range, so at least one matches and `best` is not null
    // afterwards. On a tie the earlier range stays: of 1 and 3 channels, both at distance 1, the
    // one listed first wins.
    for (const auto& r : *ranges) {
      if (r.format != format) continue;
      if (!best || distance(r) < distance(*best)) best = &r;
    }
    // Kept when neither preferred rate fits: a range of 8000 to 32000 gives 32000.
    std::uint32_t rate = best->max_rate;
    for (std::uint32_t preferred : {48000u, 44100u}) {
      if (best->min_rate <= preferred && preferred <= best->max_rate) {
        rate = preferred;
        break;
      }
    }
    return Config{best->channels, rate, format};
  }

  Result<std::unique_ptr<Stream>> build_stream(const Config& config, DataCallback data,
                                               ErrorCallback error) override {
    if (!pcm_) return runtime::fail(Error("the device is already in use by a stream"));
    if (config.format != SampleFormat::F32) return runtime::fail(Error("only 32-bit float streams are supported"));
    snd_pcm_t* pcm = pcm_->pcm;
    HwParams hw;
    auto check = [](int err) -> Result<void> {
      if (err < 0) return runtime::fail(alsa_error(err));
      return {};
    };
    // Once a step fails, the ones after it are skipped and `ok` carries its error to the return.
    Result<void> ok = check(snd_pcm_hw_params_any(pcm, hw.p));
    if (ok) ok = check(snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED));
    if (ok) ok = check(snd_pcm_hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_FLOAT_LE));
    if (ok) ok = check(snd_pcm_hw_params_set_channels(pcm, hw.p, config.channels));
    if (ok) ok = check(snd_pcm_hw_params_set_rate(pcm, hw.p, config.rate, 0));
    // ALSA's default buffer can be seconds long: a seek would then be heard
    // that late. Ask for short periods and a few of them.
    unsigned period_time = kPeriodMicros, buffer_time = kBufferMicros;
    if (ok) ok = check(snd_pcm_hw_params_set_period_time_near(pcm, hw.p, &period_time, nullptr));
    if (ok) ok = check(snd_pcm_hw_params_set_buffer_time_near(pcm, hw.p, &buffer_time, nullptr));
    if (ok) ok = check(snd_pcm_hw_params(pcm, hw.p));
    snd_pcm_uframes_t period = 0, buffer = 0;
    // The near calls may settle on other times than asked for, so the real period is read back; it
    // sizes the stream's buffer and both thresholds below.
    if (ok) ok = check(snd_pcm_hw_params_get_period_size(hw.p, &period, nullptr));
    if (ok) ok = check(snd_pcm_hw_params_get_buffer_size(hw.p, &buffer));
    if (!ok) return runtime::fail(ok.error());
    if (period == 0) return runtime::fail(Error("the device chose an empty period"));

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    ok = check(snd_pcm_sw_params_current(pcm, sw));
    // Playback starts by itself once one period is queued, also after a recovery. Poll reports
    // room from one free period on, matching the test in `run`.
    if (ok) ok = check(snd_pcm_sw_params_set_start_threshold(pcm, sw, period));
    if (ok) ok = check(snd_pcm_sw_params_set_avail_min(pcm, sw, period));
    if (ok) ok = check(snd_pcm_sw_params(pcm, sw));
    if (!ok) return runtime::fail(ok.error());
    // The handle moves only after every step has succeeded, so a failed attempt leaves the device
    // able to try another configuration.
    return std::unique_ptr<Stream>(
        new AlsaStream(std::move(pcm_), config.channels, period, std::move(data), std::move(error)));
  }

 private:
  std::unique_ptr<Pcm> pcm_;
};

class AlsaHost : public Host {
 public:
  std::unique_ptr<Device> default_device() override {
    silence_alsa();
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so that a device held by another program fails at once
    // instead of hanging the playback thread.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
    return std::make_unique<AlsaDevice>(std::make_unique<Pcm>(pcm));
  }
};

// ---- test host ----

}  // namespace

// The owner's side of a test stream. Destroying it closes the shared `TestStream`, which a test
// may still hold.
class TestStreamHandle : public Stream {
 public:
  TestStreamHandle(TestHost* host, std::shared_ptr<TestStream> stream, std::optional<Error> start_error)
      : host_(host), stream_(std::move(stream)), start_error_(std::move(start_error)) {}
  ~TestStreamHandle() override { stream_->close(); }

  Result<void> start() override {
    if (start_error_) return runtime::fail(*start_error_);
    {
      // Set before the host announces the stream, because `wait_for_stream` checks `running`. The
      // lock ends first: the host takes its own mutex and then the stream's, and the opposite
      // order here could deadlock.
      std::lock_guard lock(stream_->mutex_);
      stream_->started_ = true;
    }
    host_->started(stream_);
    return {};
  }

 private:
  TestHost* host_;
  std::shared_ptr<TestStream> stream_;
  std::optional<Error> start_error_;
};

class TestDevice : public Device {
 public:
  TestDevice(TestHost* host, const TestDeviceSpec& device_spec) : host_(host), spec_(device_spec) {}

  Result<std::vector<ConfigRange>> supported_configs() override {
    if (spec_.ranges_error) return runtime::fail(*spec_.ranges_error);
    return spec_.ranges;
  }
  Result<Config> default_config() override { return spec_.default_config; }

  Result<std::unique_ptr<Stream>> build_stream(const Config& config, DataCallback data,
                                               ErrorCallback error) override {
    if (spec_.build_error) return runtime::fail(*spec_.build_error);
    if (config.format != SampleFormat::F32) return runtime::fail(Error("only 32-bit float streams are supported"));
    std::shared_ptr<TestStream> stream(new TestStream(config, std::move(data), std::move(error)));
    host_->built();
    return std::unique_ptr<Stream>(new TestStreamHandle(host_, std::move(stream), spec_.start_error));
  }

 private:
  TestHost* host_;
  TestDeviceSpec spec_;
};

std::shared_ptr<Host> alsa_host() { return std::make_shared<AlsaHost>(); }

TestStream::TestStream(Config config, DataCallback data, ErrorCallback error)
    : config_(config), data_(std::move(data)), error_(std::move(error)) {}

// The lock is held through the callback, so `close` waits for it to finish; the callback must not
// call back into this stream, as the mutex is not recursive. For 480 stereo frames the buffer has
// 960 samples.
Pulled TestStream::pull(std::size_t frames) {
  std::lock_guard lock(mutex_);
  Pulled out;
  if (!started_ || closed_) return out;
  out.samples.assign(frames * config_.channels, 1.0f);  // the callback must overwrite every sample
  out.audio = data_(std::span<float>(out.samples));
  return out;
}

void TestStream::fail(const Error& error) {
  std::lock_guard lock(mutex_);
  if (started_ && !closed_) error_(error);
}

bool TestStream::running() const {
  std::lock_guard lock(mutex_);
  return started_ && !closed_;
}

void TestStream::close() {
  std::lock_guard lock(mutex_);
  // Nothing clears this flag again, and `pull` and `fail` test it before they touch the emptied
  // callbacks.
  closed_ = true;
  // What the callbacks hold (the ring, the shared state) goes with the stream.
  data_ = nullptr;
  error_ = nullptr;
}

TestHost::TestHost(std::optional<TestDeviceSpec> device) : spec_(std::move(device)) {}

std::unique_ptr<Device> TestHost::default_device() {
  if (!spec_) return nullptr;
  return std::make_unique<TestDevice>(this, *spec_);
}

std::shared_ptr<TestStream> TestHost::stream() const {
  std::lock_guard lock(mutex_);
  // Held weakly, so the host does not keep a stream alive. A closed stream that a test still owns
  // can be locked here, hence the check.
  auto s = current_.lock();
  return s && s->running() ? s : nullptr;
}

std::shared_ptr<TestStream> TestHost::wait_for_stream(const std::shared_ptr<TestStream>& previous,
                                                      int timeout_ms) const {
  std::unique_lock lock(mutex_);
  std::shared_ptr<TestStream> found;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    found = current_.lock();
    return found && found != previous && found->running();
  });
  // Tested again because after a timeout `found` may still hold the previous stream or one that
  // has closed.
  return found && found != previous && found->running() ? found : nullptr;
}

int TestHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

// The newest start replaces the earlier stream, even one still running. Notifying after the lock
// is released spares a woken waiter from blocking on it.
void TestHost::started(const std::shared_ptr<TestStream>& stream) {
  {
    std::lock_guard lock(mutex_);
    current_ = stream;
  }
  changed_.notify_all();
}

// Called at build time, so streams whose `start` then fails are counted too.
void TestHost::built() {
  std::lock_guard lock(mutex_);
  ++built_;
}

}  // namespace velmorin_audio::output
