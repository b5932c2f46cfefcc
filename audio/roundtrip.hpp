// What an export format keeps of the sound, for the B of an A/B comparison:
// the rounding of the integer formats (the rule their writers store samples
// by) and an encoded MP3 decoded again. Called on one thread; nothing here is
// shared.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/source.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::roundtrip {

// A float sample as the integer formats store it: multiplied by `scale`,
// rounded half away from zero, clamped to [lo, hi]; NaN gives 0. Done in
// double so that the rounding is exact. Inline and without a branch: the
// writers call it for every sample, and a loop of it becomes vector code.
inline std::int32_t quantise(float sample, double scale, double lo, double hi) {
  const double v = static_cast<double>(sample) * scale;
  const double r = std::clamp(v + std::copysign(0.5, v), lo, hi);
  return static_cast<std::int32_t>(v != v ? 0.0 : r);
}

// Frames [start, end) of `source` as a writer at `bits` would store them,
// back as floats.
runtime::Result<std::vector<float>> quantised(source::PcmSource& source, std::uint64_t start, std::uint64_t end,
                                              std::uint32_t bits);

// Decodes an MP3 held in memory, with the encoder delay and padding that its
// information frame states removed, as interleaved floats.
runtime::Result<std::vector<float>> decode_mp3(std::span<const std::uint8_t> mp3);

}  // namespace velmorin_audio::roundtrip
