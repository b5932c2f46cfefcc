#include "audio/truepeak.hpp"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace velmorin_audio::truepeak {

namespace {

// Coefficients per phase. Each interpolated value is made from kTaps original
// samples around it, half before and half after.
constexpr std::size_t kTaps = 40;
constexpr std::size_t kHalf = kTaps / 2;
// Outputs computed together, a fixed count so that the inner loops vectorise.
constexpr std::size_t kTile = 64;
constexpr double kKaiserBeta = 8.0;
// Just below the original Nyquist frequency, where the window's transition
// band is centred, so that the top of the band passes with little loss.
constexpr double kCutoff = 0.985;

// The finer measure: twice the meter's oversampling and an interpolator three
// times as long, whose steeper transition band is centred a little below the
// top of the band, as a resampler that keeps 95 % of the band has it.
constexpr std::size_t kFineTaps = 2 * kFineReach;
constexpr double kFineBeta = 10.0;
constexpr double kFineCutoff = 0.975;

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Kaiser-windowed sinc interpolator of `taps` coefficients per phase, half
// of them before the interpolated point and half after. Phase p (1 ≤ p < factor)
// gives the value p/factor of a sample after the centre sample; each phase is
// scaled to a gain of exactly 1 at DC.
std::vector<float> design(std::size_t factor, std::size_t taps_per_phase, double beta, double cutoff) {
  std::vector<float> taps;
  taps.reserve((factor - 1) * taps_per_phase);
  const double pi = std::acos(-1.0);
  const double half = static_cast<double>(taps_per_phase / 2);
  for (std::size_t p = 1; p < factor; ++p) {
    std::vector<double> h(taps_per_phase);
    double sum = 0.0;
    for (std::size_t k = 0; k < taps_per_phase; ++k) {
      // Distance from input sample k of the window to the interpolated point.
      const double t = static_cast<double>(p) / static_cast<double>(factor) + half - 1.0 - static_cast<double>(k);
      const double sinc = t == 0.0 ? cutoff : std::sin(pi * cutoff * t) / (pi * t);
      const double r = t / half;
      const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
      h[k] = sinc * window;
      sum += h[k];
    }
    for (double v : h) taps.push_back(static_cast<float>(v / sum));
  }
  return taps;
}

// Four times, as broadcast meters oversample, still reads up to 0.7 dB low at
// the top of the band; eight times keeps that below 0.2 dB.
std::size_t factor_for(std::uint32_t rate) {
  if (rate < 96000) return 8;
  if (rate < 192000) return 4;
  return 2;
}

// For `count` frames (a multiple of kTile) from the start of `x`, raises
// `peak[i]` to the largest magnitude of frame i and of the values interpolated
// after it. `x` holds kHalf − 1 samples before the first frame and kHalf after
// the last.
void measure_channel(const float* x, std::size_t count, const float* taps, std::size_t phases, float* peak) {
  for (std::size_t i = 0; i < count; i += kTile) {
    float best[kTile];
    const float* centre = x + i + kHalf - 1;
    for (std::size_t j = 0; j < kTile; ++j) best[j] = std::fabs(centre[j]);
    for (std::size_t p = 0; p < phases; ++p) {
      const float* h = taps + p * kTaps;
      float acc[kTile] = {};
      for (std::size_t k = 0; k < kTaps; ++k) {
        const float c = h[k];
        const float* in = x + i + k;
        for (std::size_t j = 0; j < kTile; ++j) acc[j] += c * in[j];
      }
      for (std::size_t j = 0; j < kTile; ++j) best[j] = std::max(best[j], std::fabs(acc[j]));
    }
    for (std::size_t j = 0; j < kTile; ++j) peak[i + j] = std::max(peak[i + j], best[j]);
  }
}

// The same measure eight frames at a time, every phase of those eight frames
// in a register of its own while the taps pass once over their input: 7
// fused multiply-adds for every input load at eight times oversampling. Written
// with the instructions themselves, so that its speed does not hang on what
// the compiler chooses to vectorise at one optimisation level or another.
// Only called where the processor has AVX2 and FMA (`measure`).
template <std::size_t kPhases>
__attribute__((target("avx2,fma"))) void measure_channel_avx2(const float* x, std::size_t count, const float* taps,
                                                               float* peak) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (std::size_t i = 0; i < count; i += 8) {
    __m256 acc[kPhases];
#pragma GCC unroll 8
    for (std::size_t p = 0; p < kPhases; ++p) acc[p] = _mm256_setzero_ps();
    for (std::size_t k = 0; k < kTaps; ++k) {
      const __m256 in = _mm256_loadu_ps(x + i + k);
#pragma GCC unroll 8
      for (std::size_t p = 0; p < kPhases; ++p) acc[p] = _mm256_fmadd_ps(_mm256_set1_ps(taps[p * kTaps + k]), in, acc[p]);
    }
    __m256 best = _mm256_and_ps(magnitude, _mm256_loadu_ps(x + i + kHalf - 1));
#pragma GCC unroll 8
    for (std::size_t p = 0; p < kPhases; ++p) best = _mm256_max_ps(best, _mm256_and_ps(magnitude, acc[p]));
    _mm256_storeu_ps(peak + i, _mm256_max_ps(_mm256_loadu_ps(peak + i), best));
  }
}

bool has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// `measure_channel` on the instructions `kernel` asks for.
void measure(Kernel kernel, const float* x, std::size_t count, const float* taps, std::size_t phases, float* peak) {
  static_assert(kTile % 8 == 0);
  if (kernel == Kernel::Widest && has_avx2_fma()) {
    switch (phases) {
      case 7: return measure_channel_avx2<7>(x, count, taps, peak);
      case 3: return measure_channel_avx2<3>(x, count, taps, peak);
      case 1: return measure_channel_avx2<1>(x, count, taps, peak);
      default: break;
    }
  }
  measure_channel(x, count, taps, phases, peak);
}

}  // namespace

float fine_peak(std::span<const float> samples, std::size_t channels, std::uint32_t sample_rate, std::size_t from,
                std::size_t to) {
  channels = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples.size() / channels;
  to = std::min(to, frames);
  if (from >= to) return 0.0f;
  const std::size_t factor = 2 * factor_for(sample_rate);
  const std::vector<float> taps = design(factor, kFineTaps, kFineBeta, kFineCutoff);
  constexpr std::size_t half = kFineTaps / 2;
  // One channel at a time with silence around it, so that the sums need no
  // bounds checks.
  std::vector<float> x(half - 1 + frames + half, 0.0f);
  float best = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < frames; ++i) x[half - 1 + i] = samples[i * channels + c];
    for (std::size_t i = from; i < to; ++i) {
      const float* window = x.data() + i;  // frame i sits at window[half - 1]
      best = std::max(best, std::fabs(window[half - 1]));
      for (std::size_t p = 0; p + 1 < factor; ++p) {
        const float* h = taps.data() + p * kFineTaps;
        float acc = 0.0f;
        for (std::size_t k = 0; k < kFineTaps; ++k) acc += h[k] * window[k];
        best = std::max(best, std::fabs(acc));
      }
    }
  }
  return best;
}

TruePeak::TruePeak(std::size_t channels, std::uint32_t sample_rate, std::uint64_t step, Kernel kernel)
    : channels_(std::max<std::size_t>(channels, 1)),
      factor_(factor_for(sample_rate)),
      kernel_(kernel),
      step_(std::max<std::uint64_t>(step, 1)),
      taps_(design(factor_, kTaps, kKaiserBeta, kCutoff)),
      input_(channels_, std::vector<float>(kHalf - 1, 0.0f)) {}

void TruePeak::push(std::span<const float> samples, std::vector<float>& peaks) {
  const std::size_t frames = samples.size() / channels_;
  if (frames == 0) return;
  for (std::size_t c = 0; c < channels_; ++c) {
    std::vector<float>& x = input_[c];
    const std::size_t base = x.size();
    x.resize(base + frames);
    for (std::size_t i = 0; i < frames; ++i) x[base + i] = samples[i * channels_ + c];
  }
  const std::size_t have = input_[0].size();
  if (have >= kTaps - 1) process(peaks, have - (kTaps - 1));
}

void TruePeak::finish(std::vector<float>& peaks) {
  // What follows the last frame is silence, so the last frames are measured too.
  for (auto& x : input_) x.resize(x.size() + kHalf, 0.0f);
  const std::size_t have = input_[0].size();
  if (have >= kTaps - 1) process(peaks, have - (kTaps - 1));
  if (in_step_ > 0) peaks.push_back(step_peak_);
  in_step_ = 0;
  step_peak_ = 0.0f;
}

// Measures the first `frames` frames still waiting and drops them, keeping the
// history the frames after them need.
void TruePeak::process(std::vector<float>& peaks, std::size_t frames) {
  if (frames == 0) return;
  const std::size_t padded = (frames + kTile - 1) / kTile * kTile;
  frame_peak_.assign(padded, 0.0f);
  const std::size_t phases = factor_ - 1;
  for (auto& x : input_) {
    const std::size_t size = x.size();
    x.resize(padded + kTaps - 1, 0.0f);  // a partial last tile reads zeros
    measure(kernel_, x.data(), padded, taps_.data(), phases, frame_peak_.data());
    x.resize(size);
    x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(frames));
  }
  for (std::size_t i = 0; i < frames;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(step_ - in_step_, frames - i));
    step_peak_ = std::max(step_peak_, *std::max_element(frame_peak_.begin() + static_cast<std::ptrdiff_t>(i),
                                                        frame_peak_.begin() + static_cast<std::ptrdiff_t>(i + take)));
    i += take;
    in_step_ += take;
    if (in_step_ == step_) {
      peaks.push_back(step_peak_);
      in_step_ = 0;
      step_peak_ = 0.0f;
    }
  }
}

}  // namespace velmorin_audio::truepeak
