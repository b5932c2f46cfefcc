// The playback engine: one thread, "velmorin-audio", owns the opened recording,
// the output stream and the ring the stream's callback drains. `Player` is the
// handle the editor holds; every operation is a message to that thread, and the
// position, the playing and loaded flags and the last error are read from state
// shared with the thread and the output callback, so the editor never waits.
//
// Threads: `Player` may be copied and used from any thread (the editor uses the
// UI thread); `Engine`, `Loaded` and `Resampler` belong to the playback thread;
// the data callback runs on the output layer's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/mp3index.hpp"
#include "audio/output.hpp"
#include "audio/ring.hpp"
#include "audio/source.hpp"
#include "core/frames.hpp"
#include "runtime/channel.hpp"

namespace velmorin_audio::player {

using velmorin_core::FrameRange;
using Samples = std::shared_ptr<const std::vector<float>>;

inline constexpr std::uint64_t kNoStop = std::numeric_limits<std::uint64_t>::max();

struct Cmd {
  struct Load {
    std::filesystem::path path;
    std::shared_ptr<const mp3index::Mp3Index> index;
    std::uint64_t length = 0;
  };
  struct Unload {};
  struct Play {};
  struct Toggle {};
  struct Seek {
    std::uint64_t frame = 0;
  };
  struct PlayRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  // The alternative (the rendered B of an A/B comparison) and the frame of the
  // recording at which it begins; no samples switches back to the recording.
  struct SetAlt {
    Samples samples;
    std::uint64_t start = 0;
  };
  struct UseAlt {
    bool on = false;
  };
  struct SetLoop {
    std::optional<FrameRange> range;
  };
  struct SetSkips {
    std::vector<FrameRange> ranges;
  };
  std::variant<Load, Unload, Play, Toggle, Seek, PlayRange, SetAlt, UseAlt, SetLoop, SetSkips> kind;
};

// State shared by the editor, the playback thread and the output callback.
// Every number and flag is its own atomic; the error text is behind a mutex.
struct Shared {
  // Written by the playback thread; taken by the editor.
  std::mutex error_mutex;
  std::optional<std::string> error;
  // Source frame at which the current run of output started (the last seek
  // target). Playback thread.
  std::atomic<std::uint64_t> base{0};
  // Output frames delivered since `base`. Added to by the callback, reset by
  // the playback thread on a seek and by the callback when it takes a flush.
  std::atomic<std::uint64_t> played{0};
  // Source rate / output rate. Playback thread.
  std::atomic<double> ratio{0.0};
  // The loaded recording's length in frames, 0 when none. Playback thread.
  std::atomic<std::uint64_t> length{0};
  // Source frame at which playback stops (a play range's end); kNoStop for
  // none. Set by the playback thread, cleared by the callback at the end.
  std::atomic<std::uint64_t> stop_at{kNoStop};
  std::atomic<bool> loaded{false};
  // Raised by the playback thread, cleared by it and by the callback.
  std::atomic<bool> playing{false};
  // The source has no more samples, or failed. Playback thread.
  std::atomic<bool> ended{false};

  // base + played x ratio (truncated, saturated), without the cap at `length`.
  std::uint64_t raw_position() const;
  // The playback position in source frames: min(length, raw_position()).
  std::uint64_t position() const;
};

class Player {
 public:
  // Starts "velmorin-audio" with nothing loaded, playing on the system's
  // default output. A system that refuses the thread ends the process with
  // "spawn audio thread".
  static Player spawn();
  // The same on another output host (tests use `output::TestHost`).
  static Player spawn(std::shared_ptr<output::Host> host);
  // A handle without a playback thread: its commands go to `commands` and its
  // position and flags are read from `shared`, so the editor's tests see every
  // command and set the state the engine would report.
  static Player connected(runtime::channel::Sender<Cmd> commands, std::shared_ptr<Shared> shared) {
    return Player(std::move(commands), std::move(shared));
  }

  // Any thread. Each sends one command; sending never blocks, and a command
  // sent after the thread ended is dropped.
  void load(std::filesystem::path path, std::shared_ptr<const mp3index::Mp3Index> index, std::uint64_t length) const;
  void unload() const;
  void play() const;
  void toggle() const;
  void seek(std::uint64_t frame) const;
  void play_range(std::uint64_t start, std::uint64_t end) const;
  void set_alt(Samples samples, std::uint64_t start) const;
  void use_alt(bool on) const;
  void set_loop(std::optional<FrameRange> range) const;
  // Ranges sorted and not overlapping.
  void set_skips(std::vector<FrameRange> ranges) const;

  // Any thread.
  std::uint64_t position() const { return shared_->position(); }
  bool is_playing() const { return shared_->playing.load(); }
  bool is_loaded() const { return shared_->loaded.load(); }
  // The last error text, leaving none.
  std::optional<std::string> take_error() const;

 private:
  Player(runtime::channel::Sender<Cmd> commands, std::shared_ptr<Shared> shared)
      : commands_(std::move(commands)), shared_(std::move(shared)) {}
  template <class C>
  void send(C cmd) const;

  // Sending is safe from any thread, so a const handle may send.
  mutable runtime::channel::Sender<Cmd> commands_;
  std::shared_ptr<Shared> shared_;
};

// Linear interpolation from the source rate to the output rate, carrying the
// last frame of each block into the next. Playback thread.
class Resampler {
 public:
  Resampler(double ratio, std::size_t channels) : carry_(channels), scratch_(channels), ratio_(ratio) {}

  // Interpolates `frames` frames of `in` (interleaved, `channels` wide) and
  // hands every output frame to `emit`.
  template <class Emit>
  void process(const float* in, std::size_t frames, Emit&& emit);
  // Forgets the carry and the fractional position (after a seek).
  void reset() {
    has_carry_ = false;
    pos_ = 0.0;
  }

 private:
  std::vector<float> carry_;
  bool has_carry_ = false;
  std::vector<float> scratch_;
  double ratio_;
  double pos_ = 0.0;
};

template <class Emit>
void Resampler::process(const float* in, std::size_t frames, Emit&& emit) {
  const std::size_t ch = carry_.size();
  const std::size_t count = frames + (has_carry_ ? 1 : 0);
  if (count == 0) return;
  auto frame = [&](std::size_t i) -> const float* {
    if (has_carry_) return i == 0 ? carry_.data() : in + (i - 1) * ch;
    return in + i * ch;
  };
  while (pos_ < static_cast<double>(count - 1)) {
    const auto i = static_cast<std::size_t>(pos_);
    const auto t = static_cast<float>(pos_ - static_cast<double>(i));
    const float* a = frame(i);
    const float* b = frame(i + 1);
    for (std::size_t c = 0; c < ch; ++c) scratch_[c] = a[c] * (1.0f - t) + b[c] * t;
    emit(scratch_.data());
    pos_ += ratio_;
  }
  pos_ -= static_cast<double>(count - 1);
  const float* last = frame(count - 1);
  std::copy(last, last + ch, scratch_.begin());
  std::copy(scratch_.begin(), scratch_.end(), carry_.begin());
  has_carry_ = true;
}

}  // namespace velmorin_audio::player
