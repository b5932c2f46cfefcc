// Silences and suggested splits from a recording's level series (one RMS
// level in dB per window of `hop` frames), and moving a split to the quietest
// nearby moment. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/edit.hpp"

namespace velmorin_core::detect {

// A silent run of level windows: first window and exclusive end window.
struct Run {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// The maximal stretches of windows quieter than the threshold (strictly; a
// not-a-number level is not quiet) lasting at least `min_silence_secs`.
std::vector<Run> silences(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate,
                          const edit::DetectParams& params);
// The runs as silences to store, shrunk by a quarter second at each edge that
// lies inside the recording.
std::vector<edit::Silence> tag(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate,
                               const edit::DetectParams& params);
// One suggested split in the middle of each inner run; of two runs closer
// than `min_track_secs` the longer keeps the split (the earlier on a tie).
std::vector<edit::Split> suggest(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate,
                                 const edit::DetectParams& params);
// `frame` moved to the middle of the quietest window within `radius_secs`
// when that is quieter than its own window; otherwise unchanged.
std::uint64_t snap(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate, std::uint64_t frame,
                   double radius_secs);

}  // namespace velmorin_core::detect
