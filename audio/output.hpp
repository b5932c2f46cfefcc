// The audio output layer: the default output device over ALSA, its supported
// configurations, and a float output stream whose data callback runs on the
// layer's own thread. A second host, `TestHost`, stands in for a sound card in
// tests: its streams call the same data callback whenever the test thread pulls.
//
// Threads: a host, its devices and a stream's `start` and destruction belong to
// one thread (the playback thread); the data and error callbacks run on the
// stream's output thread (ALSA) or on the thread that calls `TestStream::pull`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace velmorin_audio::output {

enum class SampleFormat { F32, F64, I16, I24, I32, U8 };

// Every configuration with one channel count and format over a range of rates.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const ConfigRange&, const ConfigRange&) = default;
};

struct Config {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const Config&, const Config&) = default;
};

// Fills `out` (whole interleaved frames) and returns how many leading samples
// hold audio; the rest must be silence. Runs on the output thread: it must not
// block, lock or allocate.
using DataCallback = std::function<std::size_t(std::span<float> out)>;
// A failure of a running stream, on the output thread.
using ErrorCallback = std::function<void(const runtime::Error&)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Starts calling the data callback.
  virtual runtime::Result<void> start() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual runtime::Result<std::vector<ConfigRange>> supported_configs() = 0;
  virtual runtime::Result<Config> default_config() = 0;
  // A stopped stream of 32-bit float samples in `config`, with the period the
  // layer chooses (about 50 ms).
  virtual runtime::Result<std::unique_ptr<Stream>> build_stream(const Config& config, DataCallback data,
                                                                ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The default output device; nullptr when there is none.
  virtual std::unique_ptr<Device> default_device() = 0;
};

// The system's host: ALSA's "default" device. alsa-lib's own error printing is
// switched off the first time it is used.
std::shared_ptr<Host> alsa_host();

// ---- the host for tests ----

// What a pull from a test stream gave: the whole buffer and how many leading
// samples held audio (the rest is the callback's silence).
struct Pulled {
  std::vector<float> samples;
  std::size_t audio = 0;
};

// A started stream of a `TestHost`. The data callback runs on whichever thread
// calls `pull`, inside the stream's lock; pulls after the stream is dropped
// give nothing.
class TestStream {
 public:
  const Config& config() const { return config_; }
  // Calls the data callback once for `frames` frames; an empty result when the
  // stream is not running any more.
  Pulled pull(std::size_t frames);
  // Hands `error` to the stream's error callback, as a failing device would.
  void fail(const runtime::Error& error);
  bool running() const;

 private:
  friend class TestHost;
  friend class TestDevice;
  friend class TestStreamHandle;
  explicit TestStream(Config config, DataCallback data, ErrorCallback error);
  void close();

  const Config config_;
  mutable std::mutex mutex_;
  DataCallback data_;
  ErrorCallback error_;
  bool started_ = false;
  bool closed_ = false;
};

struct TestDeviceSpec {
  // One range built in place: an initializer list here trips g++ 12's
  // may-be-uninitialized check in ThreadSanitizer builds.
  std::vector<ConfigRange> ranges = std::vector<ConfigRange>(1, ConfigRange{2, 8000, 192000, SampleFormat::F32});
  std::optional<runtime::Error> ranges_error;
  runtime::Result<Config> default_config = Config{2, 48000, SampleFormat::F32};
  std::optional<runtime::Error> build_error;
  std::optional<runtime::Error> start_error;
};

// A host whose device is described by a `TestDeviceSpec` (none: no device).
// Safe from any thread.
class TestHost : public Host {
 public:
  explicit TestHost(std::optional<TestDeviceSpec> device = TestDeviceSpec{});

  std::unique_ptr<Device> default_device() override;

  // The stream started last, while it is running; nullptr otherwise.
  std::shared_ptr<TestStream> stream() const;
  // Waits up to `timeout_ms` for a running stream other than `previous`.
  std::shared_ptr<TestStream> wait_for_stream(const std::shared_ptr<TestStream>& previous = nullptr,
                                              int timeout_ms = 5000) const;
  // How many streams were built so far.
  int streams_built() const;

 private:
  friend class TestDevice;
  friend class TestStreamHandle;
  void started(const std::shared_ptr<TestStream>& stream);
  void built();

  const std::optional<TestDeviceSpec> spec_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::weak_ptr<TestStream> current_;
  int built_ = 0;
};

}  // namespace velmorin_audio::output
