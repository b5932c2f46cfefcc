// What the analysis keeps of a recording's samples: a min/max pyramid for drawing
// the waveform at any zoom, and a level series (RMS in dBFS every twentieth of a
// second) that silence detection works on. The builder runs on the scanner thread;
// finished values are immutable and read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velmorin_audio::peaks {

// Frames per pair of level 0; each further level has four times as many.
inline constexpr std::uint64_t kBaseFrames = 256;
inline constexpr std::size_t kLevels = 5;

// (minimum, maximum) of a run of frames, as sample value × 32767.
using Pair = std::pair<std::int16_t, std::int16_t>;

struct Peaks {
  std::vector<std::vector<Pair>> levels;  // none for a video without sound

  // The waveform's (min, max) in -1..1 for each of `n` columns over the frames
  // start..end, from the coarsest level that still resolves a column.
  std::vector<std::pair<float, float>> columns(std::uint64_t start, std::uint64_t end, std::size_t n) const;

  friend bool operator==(const Peaks&, const Peaks&) = default;
};

struct Loudness {
  std::uint64_t hop = 0;  // frames per value
  std::vector<float> db;  // one RMS level per window; the last covers what remains

  friend bool operator==(const Loudness&, const Loudness&) = default;
};

// Frames per level value for a sample rate: a twentieth of a second, at least 1.
std::uint64_t hop_for(std::uint32_t sample_rate);

// Folds the decoded samples of one pass into running extremes and sums; decoded
// samples are never kept.
class AnalysisBuilder {
 public:
  AnalysisBuilder(std::size_t channels, std::uint64_t hop);

  // Interleaved samples; a trailing partial frame is ignored.
  void push(std::span<const float> samples);

  // Closes the last partial pair and window and builds the coarser levels.
  std::pair<Peaks, Loudness> finish();

 private:
  void close_pair();
  void close_window(std::uint64_t frames);

  std::vector<Pair> base_;
  std::vector<float> db_;
  std::size_t channels_;
  std::uint64_t pair_frames_ = 0;
  float min_;
  float max_;
  std::uint64_t hop_;
  double energy_ = 0.0;
  std::uint64_t window_frames_ = 0;
};

}  // namespace velmorin_audio::peaks
