// The true peak of a recording: the signal oversampled by a polyphase FIR
// interpolator (eight times below 96 kHz, four times below 192 kHz, twice
// above) and the largest magnitude of the oversampled values, the original samples
// among them, so that a true peak is never below the sample peak. Values come
// out per step of a fixed number of frames, as the loudness map keeps them.
// A meter has one owner and is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmorin_audio::truepeak {

// Frames on either side of a frame that `fine_peak` reads.
constexpr std::size_t kFineReach = 64;

// The true peak of frames [from, to) of an interleaved signal (and of the
// values between each and the next), the signal being silent before its first
// frame and after its last: finer than the meter (twice its oversampling, a
// longer interpolator) and far slower, for a few thousand frames at a time.
// Frames outside [from, to) only lead into the measured ones; `kFineReach` of
// them on each side are read.
float fine_peak(std::span<const float> samples, std::size_t channels, std::uint32_t sample_rate, std::size_t from,
                std::size_t to);

// The instructions the interpolator runs on: the widest the processor has
// (AVX2 with FMA where it has them), or the portable loop that any processor
// runs, which the tests hold the wide one to.
enum class Kernel { Widest, Portable };

class TruePeak {
 public:
  // `step` frames per value (at least 1).
  TruePeak(std::size_t channels, std::uint32_t sample_rate, std::uint64_t step, Kernel kernel = Kernel::Widest);

  // Folds interleaved samples in (a trailing partial frame is ignored) and
  // appends to `peaks` the linear peak of every step that is now complete. The
  // interpolator looks a few frames ahead, so a step completes a little after
  // its last frame has come in.
  void push(std::span<const float> samples, std::vector<float>& peaks);

  // The end of the signal: appends the peaks of the steps still open, the last
  // one holding what is left.
  void finish(std::vector<float>& peaks);

  // Oversampling factor in use (2, 4 or 8).
  std::size_t factor() const { return factor_; }

 private:
  void process(std::vector<float>& peaks, std::size_t frames);

  std::size_t channels_;
  std::size_t factor_;
  Kernel kernel_;
  std::uint64_t step_;
  std::vector<float> taps_;                 // phase-major: (factor − 1) phases of kTaps coefficients
  std::vector<std::vector<float>> input_;   // per channel: the history, then what is not yet measured
  std::vector<float> frame_peak_;           // scratch: one value per measured frame
  std::uint64_t in_step_ = 0;               // frames of the open step measured so far
  float step_peak_ = 0.0f;
};

}  // namespace velmorin_audio::truepeak
