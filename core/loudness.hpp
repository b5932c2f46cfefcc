// A recording's loudness measured once in steps, so that the integrated
// loudness and the peak of any set of frame ranges (a track, every kept track,
// a preview) can be answered later without decoding the audio again.
// A built map is immutable and shared read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frames.hpp"

namespace velmorin_core::loudness {

using velmorin_core::FrameRange;

struct Level {
  // Integrated loudness in LUFS; absent when no block passes the gates.
  std::optional<double> lufs;
  double peak_db = -200.0;
  friend bool operator==(const Level&, const Level&) = default;
};

struct LoudnessMap {
  // Frames per step.
  std::uint64_t hop = 0;
  // Per step: the BS.1770 mean square of the 400 ms window ending with the step
  // (0 where the meter has no value yet); p is 10 × log10(p) − 0.691 LUFS.
  std::vector<float> power;
  // Per step: the largest linear peak (sample or true peak, any channel).
  std::vector<float> peak;

  // Gated integrated loudness and peak over all `ranges` (frames listed twice
  // weigh twice).
  Level ranges(std::span<const FrameRange> ranges) const;
  Level range(std::uint64_t start, std::uint64_t end) const;

  // The cache record: hop, then each list as its u64 count and its f32 values,
  // all little-endian.
  void encode(std::string& out) const;
  // Reads a record from the front of `bytes` and advances past it; none when
  // the record ends early.
  static std::optional<LoudnessMap> decode(std::string_view& bytes);

  friend bool operator==(const LoudnessMap&, const LoudnessMap&) = default;
};

}  // namespace velmorin_core::loudness
