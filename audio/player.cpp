#include "audio/player.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "runtime/number.hpp"
#include "runtime/thread.hpp"

namespace velmorin_audio::player {
namespace {

using runtime::Error;
using runtime::Result;

constexpr std::size_t kBlockSamples = 8192;
constexpr std::size_t kRefillFrames = 4096;
constexpr auto kIdleWait = std::chrono::milliseconds(5);
constexpr auto kFlushWait = std::chrono::milliseconds(250);
constexpr auto kFlushPoll = std::chrono::microseconds(500);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The callback reads these without locks; a fallback to a hidden lock inside
// std::atomic would break that promise.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The output layer's callback: copy from the ring, zero-fill the rest, count
// what was delivered, and notice the end of a range or of the recording. It
// never blocks, locks or allocates.
std::size_t deliver(Shared& shared, ring::Ring& ring, std::size_t channels, std::span<float> out) {
  const std::size_t m = out.size();
  if (ring.take_flush()) shared.played.store(0);
  if (!shared.playing.load()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return 0;
  }
  std::size_t limit = m;
  const std::uint64_t stop_at = shared.stop_at.load();
  if (stop_at != kNoStop) {
    const double ratio = shared.ratio.load();
    const double done =
        static_cast<double>(shared.played.load()) * ratio + static_cast<double>(shared.base.load());
    const double left = std::max(static_cast<double>(stop_at) - done, 0.0);
    const auto frames = runtime::saturating_cast<std::uint64_t>(std::ceil(left / ratio));
    if (frames < m / channels) limit = static_cast<std::size_t>(frames) * channels;
  }
  const std::size_t copied = ring.pop(out.first(limit));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), 0.0f);
  shared.played.fetch_add(copied / channels);
  if (limit < m && copied >= limit) {
    shared.playing.store(false);
    shared.stop_at.store(kNoStop);
  } else if (copied < m && shared.ended.load() && ring.available() == 0) {
    shared.playing.store(false);
  }
  return copied;
}

// What the output layer gave us for one loaded recording.
struct Output {
  std::unique_ptr<output::Stream> stream;
  std::shared_ptr<ring::Ring> ring;
  std::size_t channels = 0;
  std::uint32_t rate = 0;
};

// One opened recording. Playback thread only.
struct Loaded {
  std::optional<FrameRange> loop;
  Resampler resampler;
  std::vector<float> read_buffer;
  std::vector<float> out_buffer;
  std::size_t out_pos = 0;  // first sample of out_buffer not yet in the ring
  std::unique_ptr<source::PcmSource> source;
  Output output;
  Samples alt;
  std::uint64_t alt_start = 0;
  // The recording's own source while the alternative plays.
  std::unique_ptr<source::PcmSource> aside;
  std::size_t source_channels = 0;
  std::uint64_t position = 0;  // next source frame to read
  bool ended = false;
  bool stopped = false;  // reading paused at a skip until the next seek

  Loaded(std::unique_ptr<source::PcmSource> src, Output out, double ratio)
      : resampler(ratio, src->channels()), source(std::move(src)), output(std::move(out)) {
    source_channels = source->channels();
    read_buffer.reserve(kBlockSamples);
    out_buffer.reserve(kBlockSamples);
  }

  bool drained() const { return out_pos >= out_buffer.size(); }
  // Output frames of room the ring must have before another block is decoded.
  // Below about 13.7 kHz 300 ms hold fewer than 4096 frames; such outputs
  // refill at half the ring instead of never.
  std::size_t refill_samples() const {
    const std::size_t ring_frames = output.ring->capacity() / output.channels;
    const std::size_t frames = ring_frames >= kRefillFrames ? kRefillFrames : std::max<std::size_t>(ring_frames / 2, 1);
    return frames * output.channels;
  }
};

class Engine {
 public:
  Engine(std::shared_ptr<Shared> shared, std::shared_ptr<output::Host> host)
      : shared_(std::move(shared)), host_(std::move(host)) {}

  void run(runtime::channel::Receiver<Cmd>& commands);

 private:
  bool idle() const {
    return !loaded_ || loaded_->ended || loaded_->stopped || loaded_->output.ring->free_room() < loaded_->refill_samples();
  }
  void execute(Cmd cmd);
  void load(Cmd::Load& cmd);
  void reset_shared();
  void play();
  void seek(std::uint64_t frame);
  void use_alt(bool on);
  Result<Output> open_output(std::uint32_t source_rate);
  void fill();
  void convert(const float* in, std::size_t frames);
  void loop_and_skips();
  bool played_out() const {
    return loaded_->ended && loaded_->output.ring->available() == 0 && loaded_->drained();
  }
  void report(const Error& error);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<output::Host> host_;
  std::optional<Loaded> loaded_;
  std::vector<FrameRange> skips_;
};

void Engine::run(runtime::channel::Receiver<Cmd>& commands) {
  for (;;) {
    auto first = idle() ? commands.recv_for(kIdleWait) : commands.try_recv();
    if (!first && first.error() == runtime::channel::RecvError::Disconnected) return;
    if (first) {
      execute(std::move(*first));
      for (auto more = commands.try_recv(); more; more = commands.try_recv()) execute(std::move(*more));
    }
    if (loaded_) {
      fill();
      loop_and_skips();
    }
  }
}

void Engine::report(const Error& error) {
  const std::string text = error.full();
  std::fputs(fmt::format("velmorin audio: {}\n", text).c_str(), stderr);
  std::lock_guard lock(shared_->error_mutex);
  shared_->error = text;
}

void Engine::reset_shared() {
  shared_->playing.store(false);
  shared_->loaded.store(false);
  // The stream goes first, so the callback is gone before its state is reset.
  loaded_.reset();
  shared_->base.store(0);
  shared_->played.store(0);
  shared_->length.store(0);
  shared_->ended.store(false);
}

void Engine::execute(Cmd cmd) {
  std::visit(
      [this](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Cmd::Load>) {
          load(c);
        } else if constexpr (std::is_same_v<C, Cmd::Unload>) {
          reset_shared();
        } else if constexpr (std::is_same_v<C, Cmd::Play>) {
          shared_->stop_at.store(kNoStop);
          play();
        } else if constexpr (std::is_same_v<C, Cmd::Toggle>) {
          shared_->stop_at.store(kNoStop);
          if (shared_->playing.load()) {
            shared_->playing.store(false);
          } else {
            play();
          }
        } else if constexpr (std::is_same_v<C, Cmd::Seek>) {
          shared_->stop_at.store(kNoStop);
          seek(c.frame);
        } else if constexpr (std::is_same_v<C, Cmd::PlayRange>) {
          seek(c.start);
          shared_->stop_at.store(c.end);
          if (loaded_) shared_->playing.store(true);
        } else if constexpr (std::is_same_v<C, Cmd::SetAlt>) {
          if (!c.samples) use_alt(false);
          if (loaded_) {
            loaded_->alt = std::move(c.samples);
            loaded_->alt_start = c.start;
          }
        } else if constexpr (std::is_same_v<C, Cmd::UseAlt>) {
          use_alt(c.on);
        } else if constexpr (std::is_same_v<C, Cmd::SetLoop>) {
          if (loaded_) loaded_->loop = c.range;
        } else if constexpr (std::is_same_v<C, Cmd::SetSkips>) {
          skips_ = std::move(c.ranges);
          if (loaded_) {
            // Audio already buffered past a new skip must not be heard.
            const bool playing = shared_->playing.load();
            const std::uint64_t stop_at = shared_->stop_at.load();
            seek(shared_->position());
            shared_->playing.store(playing);
            shared_->stop_at.store(stop_at);
          }
        }
      },
      cmd.kind);
}

void Engine::load(Cmd::Load& cmd) {
  reset_shared();
  auto opened = source::open_source(cmd.path, cmd.index);
  if (!opened) return report(opened.error());
  std::unique_ptr<source::PcmSource> src = std::move(*opened);
  if (src->channels() == 0) return report(Error("the recording has no channels"));
  const std::uint32_t rate = src->sample_rate();
  if (rate == 0) return report(Error("the recording has no sample rate"));
  auto out = open_output(rate);
  if (!out) return report(out.error());
  shared_->length.store(cmd.length);
  shared_->base.store(0);
  shared_->played.store(0);
  shared_->ended.store(false);
  loaded_.emplace(std::move(src), std::move(*out), shared_->ratio.load());
  shared_->loaded.store(true);
}

Result<Output> Engine::open_output(std::uint32_t source_rate) {
  auto device = host_->default_device();
  if (!device) return runtime::fail("no audio output device");
  auto ranges = device->supported_configs();
  if (!ranges) return runtime::fail(ranges.error().context("querying output configs"));

  std::optional<output::Config> chosen;
  int best_distance = 0;
  for (const auto& r : *ranges) {
    if (r.format != output::SampleFormat::F32 || source_rate < r.min_rate || source_rate > r.max_rate) continue;
    const int distance = std::abs(static_cast<int>(r.channels) - 2);
    if (!chosen || distance < best_distance) {
      chosen = output::Config{r.channels, source_rate, output::SampleFormat::F32};
      best_distance = distance;
    }
  }
  if (!chosen) {
    auto fallback = device->default_config();
    if (!fallback) return runtime::fail(fallback.error().context("no default output config"));
    if (fallback->format != output::SampleFormat::F32) return runtime::fail("output device has no f32 format");
    chosen = *fallback;
  }
  if (chosen->channels == 0) return runtime::fail("the output device offers no channels");
  const std::size_t capacity = ring::Ring::capacity_for(chosen->channels, chosen->rate);
  if (capacity < chosen->channels) return runtime::fail("the output device's sample rate is too low to play");

  Output out;
  out.channels = chosen->channels;
  out.rate = chosen->rate;
  out.ring = std::make_shared<ring::Ring>(capacity);
  shared_->ratio.store(static_cast<double>(source_rate) / static_cast<double>(chosen->rate));

  auto stream = device->build_stream(
      *chosen,
      [shared = shared_, ring = out.ring, channels = out.channels](std::span<float> buffer) {
        return deliver(*shared, *ring, channels, buffer);
      },
      [](const Error& e) { std::fputs(fmt::format("velmorin audio: stream error: {}\n", e).c_str(), stderr); });
  if (!stream) return runtime::fail(stream.error().context("opening audio output"));
  if (auto started = (*stream)->start(); !started) {
    return runtime::fail(started.error().context("starting audio output"));
  }
  out.stream = std::move(*stream);
  return out;
}

void Engine::play() {
  if (!loaded_) return;
  if (played_out()) seek(0);
  shared_->playing.store(true);
}

void Engine::seek(std::uint64_t frame) {
  if (!loaded_) return;
  Loaded& l = *loaded_;
  const std::uint64_t t = std::min(frame, shared_->length.load());
  shared_->played.store(0);
  shared_->base.store(t);
  ring::Ring& ring = *l.output.ring;
  ring.request_flush();
  const auto deadline = std::chrono::steady_clock::now() + kFlushWait;
  while (ring.flush_pending() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kFlushPoll);
  // Without an acknowledgement (a stalled output) the flush stays raised: the
  // ring refuses samples until the callback has dropped the stale ones and
  // reset `played` itself. Touching the read counter from here could cross
  // the callback's own update.
  if (!ring.flush_pending()) shared_->played.store(0);

  l.out_buffer.clear();
  l.out_pos = 0;
  l.resampler.reset();
  l.position = t;
  l.ended = false;
  l.stopped = false;
  shared_->ended.store(false);
  if (auto sought = l.source->seek(t); !sought) {
    l.ended = true;
    shared_->ended.store(true);
    report(sought.error().context("seek failed"));
  }
}

void Engine::use_alt(bool on) {
  const std::uint64_t at = shared_->position();
  if (!loaded_) return;
  Loaded& l = *loaded_;
  if (on) {
    if (l.aside || !l.alt) return;
    const std::size_t channels = l.source->channels();
    const std::uint32_t rate = l.source->sample_rate();
    l.aside = std::move(l.source);
    l.source = std::make_unique<source::MemPcm>(l.alt, channels, l.alt_start, rate);
  } else {
    if (!l.aside) return;
    l.source = std::move(l.aside);
  }
  seek(at);
}

void Engine::fill() {
  Loaded& l = *loaded_;
  ring::Ring& ring = *l.output.ring;
  const std::size_t out_ch = l.output.channels;
  for (;;) {
    if (!l.drained()) {
      std::size_t n = std::min(l.out_buffer.size() - l.out_pos, ring.free_room());
      n -= n % out_ch;
      l.out_pos += ring.push(std::span<const float>(l.out_buffer.data() + l.out_pos, n));
      if (!l.drained()) return;
    }
    if (l.ended || l.stopped || ring.free_room() < l.refill_samples()) return;

    std::optional<std::uint64_t> cut;
    for (const auto& [start, end] : skips_) {
      if (end <= l.position) continue;
      if (l.position >= start) {
        l.stopped = true;
        return;
      }
      cut = start;
      break;
    }

    l.read_buffer.clear();
    auto got = l.source->read(l.read_buffer);
    if (!got) {
      l.ended = true;
      shared_->ended.store(true);
      std::fputs(fmt::format("velmorin audio: decode error: {}\n", got.error()).c_str(), stderr);
      return;
    }
    if (!*got) {
      l.ended = true;
      shared_->ended.store(true);
      return;
    }
    l.out_buffer.clear();
    l.out_pos = 0;
    const std::uint64_t frames = l.read_buffer.size() / l.source_channels;
    std::uint64_t kept = frames;
    if (cut && *cut < l.position + frames) {
      kept = *cut - l.position;
      l.stopped = true;
    }
    l.position += frames;
    convert(l.read_buffer.data(), static_cast<std::size_t>(kept));
  }
}

void Engine::convert(const float* in, std::size_t frames) {
  Loaded& l = *loaded_;
  const std::size_t sc = l.source_channels;
  const std::size_t oc = l.output.channels;
  auto emit = [&](const float* frame) {
    if (sc == 1) {
      l.out_buffer.insert(l.out_buffer.end(), oc, frame[0]);
      return;
    }
    for (std::size_t c = 0; c < oc; ++c) l.out_buffer.push_back(c < sc ? frame[c] : 0.0f);
  };
  if (std::abs(shared_->ratio.load() - 1.0) < 1e-9) {
    for (std::size_t f = 0; f < frames; ++f) emit(in + f * sc);
  } else {
    l.resampler.process(in, frames, emit);
  }
}

void Engine::loop_and_skips() {
  if (!loaded_) return;
  if (const auto loop = loaded_->loop) {
    const auto [s, e] = *loop;
    if (shared_->stop_at.load() == kNoStop && !shared_->playing.load() && played_out()) {
      seek(s);
      shared_->playing.store(true);
    } else if (shared_->playing.load() && shared_->raw_position() >= e) {
      seek(s);
    }
  }
  while (shared_->playing.load()) {
    const std::uint64_t at = shared_->raw_position();
    auto skip = std::find_if(skips_.begin(), skips_.end(), [at](const FrameRange& r) { return r.first <= at && at < r.second; });
    if (skip == skips_.end()) break;
    const std::uint64_t to = skip->second;
    seek(to);
    if (to >= shared_->length.load()) shared_->playing.store(false);
  }
}

}  // namespace

std::uint64_t Shared::raw_position() const {
  const double moved = static_cast<double>(played.load()) * ratio.load();
  return saturating_add(base.load(), runtime::saturating_cast<std::uint64_t>(moved));
}

std::uint64_t Shared::position() const { return std::min(length.load(), raw_position()); }

Player Player::spawn() { return spawn(output::alsa_host()); }

Player Player::spawn(std::shared_ptr<output::Host> host) {
  auto [tx, rx] = runtime::channel::unbounded<Cmd>();
  auto shared = std::make_shared<Shared>();
  // Nobody joins the thread: it ends by itself once every Player is gone.
  auto started = runtime::thread::spawn_detached(
      "velmorin-audio", [rx = std::move(rx), engine = std::make_unique<Engine>(shared, std::move(host))]() mutable {
        engine->run(rx);
      });
  if (!started) {
    std::fputs(fmt::format("spawn audio thread: {}\n", started.error()).c_str(), stderr);
    std::abort();
  }
  return Player(std::move(tx), std::move(shared));
}

template <class C>
void Player::send(C cmd) const {
  // A command for an engine that has ended is dropped without a report.
  commands_.send(Cmd{std::move(cmd)});
}

void Player::load(std::filesystem::path path, std::shared_ptr<const mp3index::Mp3Index> index,
                  std::uint64_t length) const {
  send(Cmd::Load{std::move(path), std::move(index), length});
}
void Player::unload() const { send(Cmd::Unload{}); }
void Player::play() const { send(Cmd::Play{}); }
void Player::toggle() const { send(Cmd::Toggle{}); }
void Player::seek(std::uint64_t frame) const { send(Cmd::Seek{frame}); }
void Player::play_range(std::uint64_t start, std::uint64_t end) const { send(Cmd::PlayRange{start, end}); }
void Player::set_alt(Samples samples, std::uint64_t start) const { send(Cmd::SetAlt{std::move(samples), start}); }
void Player::use_alt(bool on) const { send(Cmd::UseAlt{on}); }
void Player::set_loop(std::optional<FrameRange> range) const { send(Cmd::SetLoop{range}); }
void Player::set_skips(std::vector<FrameRange> ranges) const { send(Cmd::SetSkips{std::move(ranges)}); }

std::optional<std::string> Player::take_error() const {
  std::lock_guard lock(shared_->error_mutex);
  return std::exchange(shared_->error, std::nullopt);
}

}  // namespace velmorin_audio::player
