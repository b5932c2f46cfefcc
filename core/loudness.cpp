/*
 * Answers loudness and peak questions from per-step measurements. One pass takes the largest peak
 * of the steps that the ranges touch; two more average the power of the 400 ms blocks lying wholly
 * inside a range, the first setting the gate that the second applies. The little-endian helpers
 * serve the cache record, whose fields decode reads in the order encode writes them.
 */
#include "core/loudness.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmorin_core::loudness {
namespace {

// The mean square of -70 LUFS: 10^((-70 + 0.691) / 10).
constexpr double kAbsoluteGate = 1.1724653045822981e-7;

// Dividing first avoids the overflow of (a + b - 1) / b for an end near the u64 maximum; b must
// not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::optional<std::uint64_t> take_u64(std::string_view& in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[static_cast<size_t>(i)])) << (8 * i);
  in.remove_prefix(8);
  return v;
}

void put_floats(std::string& out, const std::vector<float>& values) {
  put_u64(out, values.size());
  for (float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
}

std::optional<std::vector<float>> take_floats(std::string_view& in) {
  auto count = take_u64(in);
  // Checked before the allocation, and by division, since count * 4 could wrap for a huge stored
  // count.
  if (!count || *count > in.size() / 4) return std::nullopt;
  std::vector<float> values(static_cast<size_t>(*count));
  for (auto& f : values) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<size_t>(i)])) << (8 * i);
    in.remove_prefix(4);
    f = std::bit_cast<float>(bits);
  }
  return values;
}

}  // namespace

Level LoudnessMap::ranges(std::span<const FrameRange> list) const {
  Level out;
  if (hop == 0) return out;

  for (const auto& [start, end] : list) {
    const std::uint64_t first = start / hop;
    // A partly covered step counts for the peak: with hop 100, frames 150 to 250 read steps 1 and
    // 2.
    const std::uint64_t last = std::min<std::uint64_t>(ceil_div(end, hop), peak.size());
    float largest = 0.0f;
    for (std::uint64_t i = first; i < last; ++i) {
      const float p = peak[static_cast<size_t>(i)];
      if (!std::isnan(p)) largest = std::max(largest, p);
    }
    const double level = 20.0 * std::log10(static_cast<double>(std::max(largest, 1e-10f)));
    out.peak_db = std::max(out.peak_db, level);
  }

  // The blocks of a range are the steps whose 400 ms window lies inside it.
  auto for_each_block = [&](auto&& visit) {
    for (const auto& [start, end] : list) {
      // The window ending with step i spans steps i - 3 to i, so with hop 100 a range from 150
      // starts at block 5, whose window opens at frame 200. A wrapped sum would start at the first
      // blocks instead.
      const std::uint64_t first = saturating_add(ceil_div(start, hop), 3);
      const std::uint64_t last = std::min<std::uint64_t>(end / hop, power.size());
      for (std::uint64_t i = first; i < last; ++i) visit(static_cast<double>(power[static_cast<size_t>(i)]));
    }
  };

  double sum = 0.0;
  std::uint64_t count = 0;
  for_each_block([&](double p) {
    if (p > kAbsoluteGate) {
      sum += p;
      ++count;
    }
  });
  if (count == 0) return out;
  const double z = sum / static_cast<double>(count);
  // The 0.691 offsets cancel, leaving a gate 10 LU under the mean: z = 0.01 gives 0.001.
  const double relative = std::pow(10.0, (10.0 * std::log10(z) - 0.691 - 10.0 + 0.691) / 10.0);
  const double threshold = std::max(relative, kAbsoluteGate);

  sum = 0.0;
  count = 0;
  for_each_block([&](double p) {
    if (p > threshold) {
      sum += p;
      ++count;
    }
  });
  if (count == 0) return out;
  out.lufs = 10.0 * std::log10(sum / static_cast<double>(count)) - 0.691;
  return out;
}

Level LoudnessMap::range(std::uint64_t start, std::uint64_t end) const {
  const FrameRange one[] = {{start, end}};
  return ranges(one);
}

void LoudnessMap::encode(std::string& out) const {
  put_u64(out, hop);
  put_floats(out, power);
  put_floats(out, peak);
}

std::optional<LoudnessMap> LoudnessMap::decode(std::string_view& bytes) {
  // A copy is consumed, so a failed read leaves the caller's view where it was.
  std::string_view in = bytes;
  LoudnessMap map;
  auto hop = take_u64(in);
  if (!hop) return std::nullopt;
  map.hop = *hop;
  auto power = take_floats(in);
  if (!power) return std::nullopt;
  map.power = std::move(*power);
  auto peak = take_floats(in);
  if (!peak) return std::nullopt;
  map.peak = std::move(*peak);
  bytes = in;
  return map;
}

}  // namespace velmorin_core::loudness
