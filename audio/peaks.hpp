// What the analysis keeps of a recording's samples: a min/max pyramid for drawing
// the waveform at any zoom, and a level series (RMS in dBFS every twentieth of a
// second) that silence detection works on. A builder is used by one thread at a
// time (the scanner thread, or a worker folding one stretch of the recording);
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
//
// A pass may also be folded in stretches, each by a builder of its own, and the
// builders joined in order: the result is then the one builder's bit for bit,
// provided the samples reach the builders in the same blocks as they would
// reach the one (a block never spans two stretches). A stretch that begins
// inside a pair or a window keeps that pair's extremes and the window's
// per-run energies apart until its first boundary, and the join adds them to
// the earlier stretch's open pair and window in the order the one builder
// would have: floating-point sums depend on their order.
class AnalysisBuilder {
 public:
  // A builder of a pass from its first frame; with `first_frame`, of the stretch
  // of the pass that begins at that frame.
  AnalysisBuilder(std::size_t channels, std::uint64_t hop, std::uint64_t first_frame = 0);

  // Interleaved samples; a trailing partial frame is ignored.
  void push(std::span<const float> samples);

  // Joins the builder of the stretch that follows this one's frames: `next`
  // must begin at the frame after the last one pushed here, with the same
  // channels and hop.
  void append(AnalysisBuilder&& next);

  // The frame after the last one pushed.
  std::uint64_t end_frame() const { return end_frame_; }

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
  std::uint64_t end_frame_;

  // A stretch begun inside a pair or window: until that pair or window ends,
  // what belongs to it is kept here for the join instead of being closed.
  bool head_pair_open_ = false;
  bool head_pair_closed_ = false;  // the head's pair ended inside this stretch
  float head_min_;
  float head_max_;
  bool head_window_open_ = false;
  bool head_window_closed_ = false;
  std::vector<double> head_runs_;  // the head window's energies, run by run
};

}  // namespace velmorin_audio::peaks
