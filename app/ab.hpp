// The A/B comparison of the editor: twelve seconds at the playhead rendered
// once through the chosen export format and noise reduction (B), then looped
// while the player switches between it and the recording itself (A).
// `AbState` is the editor's comparison state (UI thread); `app/ab.cpp` also
// defines the editor's `App` operations that start, stop and take it (declared
// in `app/state.hpp`, UI thread only). `start` runs the render on a thread
// "velmorin-ab" of its own, which answers once over a channel; `window` and
// `render` are plain functions for any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/scan.hpp"
#include "core/export.hpp"
#include "core/frames.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"

namespace velmorin::ab {

struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
// B is being rendered for the frames [start, end).
struct Rendering {
  velmorin_core::export_::Profile profile;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Rendering&, const Rendering&) = default;
};
// B is in the player and the range loops; `playing_b` tells which side plays.
struct Comparing {
  bool playing_b = false;
  velmorin_core::export_::Profile profile;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Comparing&, const Comparing&) = default;
};
using AbState = std::variant<Off, Rendering, Comparing>;

// A rendered B: interleaved samples of [start, end) at the recording's rate.
struct Rendered {
  velmorin_core::export_::Profile profile;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::shared_ptr<const std::vector<float>> samples;
};
// The worker's one message: B, or why it could not be rendered.
using AbPreview = std::expected<Rendered, std::string>;

// The frames to compare: twelve seconds from the playhead, moved back only as
// far as needed to end inside the recording; a shorter recording whole.
velmorin_core::FrameRange window(std::uint32_t rate, std::uint64_t frames, std::uint64_t playhead);

// What the worker renders with.
struct Order {
  std::filesystem::path path;
  std::shared_ptr<const velmorin_audio::scan::Scan> scan;
  velmorin_core::export_::Profile profile;
  velmorin_core::export_::Denoise denoise = velmorin_core::export_::Denoise::Off;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint32_t> pcm_bits;  // the bit depth of uncompressed audio
};

// Renders B on the caller's thread: the recording opened, its noise print
// learned when noise reduction is asked for (without a quiet stretch B stays
// unreduced), then the export format's round trip.
AbPreview render(const Order& order);

// Starts the thread "velmorin-ab" rendering `order`; its result comes over the
// returned channel of capacity one, and is dropped when nobody listens any
// more. A thread that cannot be started is a failure.
runtime::Result<runtime::channel::Receiver<AbPreview>> start(Order order);

}  // namespace velmorin::ab
