/*
 * Learns a mean noise spectrum from a recording's quiet level windows, then subtracts it from the
 * audio pulled through a source wrapper. Both halves window their frames with the same square-root
 * Hann and use the same transform length, so the print's bin powers compare directly with those of
 * the signal. Reading collects source samples, cuts them into hops of a quarter frame, filters
 * each hop per channel and drops the start-up delay before handing samples on. A seek clears the
 * overlap and gain state and sets how many output frames to drop.
 */
#include "audio/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <utility>

#include <fftw3.h>

namespace velmorin_audio::denoise {

// FFTW's planner keeps global state and is not thread-safe, while executing a
// finished plan is: every plan is made and destroyed under this one lock.
namespace {
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

// A forward and an inverse real transform of one length over buffers of their
// own. The forward plan reads `frame` into `spectrum`, the inverse one reads
// `spectrum` (destroying it) into `frame`.
class Fft {
 public:
  // A failed allocation leaves both plans null, which check() reports; forward() and inverse() may
  // run only after check() has succeeded.
  explicit Fft(std::size_t n) : n_(n) {
    frame = fftwf_alloc_real(n);
    spectrum = fftwf_alloc_complex(n / 2 + 1);
    if (frame == nullptr || spectrum == nullptr) return;
    std::lock_guard guard(planner_lock());
    const int len = static_cast<int>(n);
    // FFTW_ESTIMATE never touches the arrays while planning and plans in
    // microseconds; measuring would cost more than it gains for one track.
    forward_ = fftwf_plan_dft_r2c_1d(len, frame, spectrum, FFTW_ESTIMATE);
    inverse_ = fftwf_plan_dft_c2r_1d(len, spectrum, frame, FFTW_ESTIMATE);
  }
  ~Fft() {
    {
      std::lock_guard guard(planner_lock());
      if (forward_ != nullptr) fftwf_destroy_plan(forward_);
      if (inverse_ != nullptr) fftwf_destroy_plan(inverse_);
    }
    fftwf_free(frame);
    fftwf_free(spectrum);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  runtime::Result<void> check() const {
    if (forward_ == nullptr || inverse_ == nullptr)
      return runtime::fail(fmt::format("FFTW could not plan a real transform of {} points", n_));
    return {};
  }
  void forward() { fftwf_execute(forward_); }
  void inverse() { fftwf_execute(inverse_); }

  float* frame = nullptr;
  fftwf_complex* spectrum = nullptr;

 private:
  std::size_t n_;
  fftwf_plan forward_ = nullptr;
  fftwf_plan inverse_ = nullptr;
};

namespace {

struct Strength {
  float reduction_db;
  float over;
};

Strength strength_of(velmorin_core::export_::Denoise d) {
  switch (d) {
    case velmorin_core::export_::Denoise::Off:
      return {0.0f, 0.0f};
    case velmorin_core::export_::Denoise::Light:
      return {8.0f, 1.5f};
    case velmorin_core::export_::Denoise::Medium:
      return {14.0f, 2.0f};
    case velmorin_core::export_::Denoise::Strong:
      return {20.0f, 3.0f};
  }
  return {0.0f, 0.0f};
}

// The square root of a periodic Hann window: used for analysis and synthesis,
// so the product is Hann, whose quarter-frame overlaps sum to 2.
std::vector<float> sqrt_hann(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    w[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * c));
  }
  return w;
}

// Picks the largest power of two not above the window, held within 256 to 8192: a window of 2205
// frames gives 2048, so the transform stays inside the quiet stretch.
std::size_t fft_size_for(std::uint64_t window) {
  if (window < 512) return 256;
  if (window < 1024) return 512;
  if (window < 2048) return 1024;
  if (window < 4096) return 2048;
  if (window < 8192) return 4096;
  return 8192;
}

}  // namespace

std::optional<std::vector<std::size_t>> quiet_windows(const peaks::Loudness& levels) {
  struct Candidate {
    std::size_t index;
    float db;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < levels.db.size(); ++i) {
    const float db = levels.db[i];
    // Digital silence would set the 6 dB limit below the real noise and pull the mean print
    // towards zero.
    if (std::isfinite(db) && db > -90.0f) candidates.push_back({i, db});
  }
  if (candidates.size() < 10) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.db < b.db; });
  const float quietest = candidates.front().db;
  if (quietest > -30.0f) return std::nullopt;
  // The quietest twentieth, but at least 10 and at most 400: 3000 candidates give 150, 100 give
  // 10.
  const std::size_t k = std::clamp<std::size_t>(candidates.size() / 20, 10, 400);
  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < k && i < candidates.size(); ++i) {
    // The list is sorted, so the first window over the limit ends the search: a quietest level of
    // -62 dB admits windows up to -56 dB.
    if (candidates[i].db > quietest + 6.0f) break;
    taken.push_back(candidates[i].index);
  }
  if (taken.size() < 10) return std::nullopt;
  // Back in time order, so that the seeks of noise_print run forward through the recording.
  std::sort(taken.begin(), taken.end());
  return taken;
}

runtime::Result<std::optional<NoisePrint>> noise_print(source::PcmSource& source, const peaks::Loudness& levels) {
  const auto quiet = quiet_windows(levels);
  if (!quiet) return std::optional<NoisePrint>{};
  const std::uint64_t w = levels.hop;
  const std::size_t n = fft_size_for(w);
  const std::size_t bins = n / 2 + 1;
  const std::vector<float> window = sqrt_hann(n);
  Fft fft(n);
  if (auto ok = fft.check(); !ok) return runtime::fail(fmt::format("noise print: {}", ok.error()));
  const std::size_t c = std::max<std::size_t>(source.channels(), 1);
  std::vector<std::vector<double>> sums(c, std::vector<double>(bins, 0.0));
  std::vector<float> samples;
  samples.reserve(c * n + 8192);
  std::size_t used = 0;
  for (const std::size_t q : *quiet) {
    if (auto ok = source.seek(static_cast<std::uint64_t>(q) * w); !ok) return std::unexpected(ok.error());
    samples.clear();
    while (samples.size() < c * n) {
      auto more = source.read(samples);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    // A window too close to the end to fill a whole frame is left out of both the sums and `used`,
    // which keeps the mean right.
    if (samples.size() < c * n) continue;
    ++used;
    for (std::size_t ch = 0; ch < c; ++ch) {
      for (std::size_t i = 0; i < n; ++i) fft.frame[i] = samples[i * c + ch] * window[i];
      fft.forward();
      for (std::size_t k = 0; k < bins; ++k) {
        const double re = fft.spectrum[k][0];
        const double im = fft.spectrum[k][1];
        sums[ch][k] += re * re + im * im;
      }
    }
  }
  // Enough quiet windows may have been found and still too few of them read in full.
  if (used < 10) return std::optional<NoisePrint>{};
  NoisePrint print;
  print.fft_size = n;
  print.spectra.resize(c);
  for (std::size_t ch = 0; ch < c; ++ch) {
    print.spectra[ch].resize(bins);
    for (std::size_t k = 0; k < bins; ++k)
      print.spectra[ch][k] = static_cast<float>(sums[ch][k] / static_cast<double>(used));
  }
  return std::optional<NoisePrint>{std::move(print)};
}

runtime::Result<std::optional<NoisePrint>> learn(const std::filesystem::path& path, const scan::Scan& scan) {
  auto source = source::open_source(path, scan.mp3);
  if (!source) return std::unexpected(source.error());
  return noise_print(**source, scan.loudness);
}

// The initialisers take the size from the print and not from fft_size_, which is declared after
// window_, raw_gain_ and fft_ and is still unset when they are built.
Denoising::Denoising(source::PcmSource& source, const NoisePrint& print, velmorin_core::export_::Denoise strength)
    : window_(sqrt_hann(print.fft_size)),
      raw_gain_(print.fft_size / 2 + 1, 1.0f),
      source_(&source),
      print_(&print),
      fft_(std::make_unique<Fft>(print.fft_size)),
      fft_size_(print.fft_size),
      hop_(print.fft_size / 4) {
  const Strength s = strength_of(strength);
  // Decibels to an amplitude factor: Medium's 14 dB gives about 0.2, the lowest gain a bin can
  // get. Off gives 1 and so changes no bin.
  floor_ = static_cast<float>(std::pow(10.0, -static_cast<double>(s.reduction_db) / 20.0));
  over_ = s.over;
  per_channel_.reserve(source.channels());
}

Denoising::~Denoising() = default;

std::size_t Denoising::channels() const { return source_->channels(); }

std::uint32_t Denoising::sample_rate() const { return source_->sample_rate(); }

// Leaves skip_ alone; seek and read each set it afterwards for their own starting point.
void Denoising::reset() {
  const std::size_t c = source_->channels();
  const std::size_t bins = fft_size_ / 2 + 1;
  per_channel_.assign(c, Channel{std::vector<float>(fft_size_, 0.0f), std::vector<float>(fft_size_, 0.0f),
                                 std::vector<float>(bins, 1.0f)});
  pending_.clear();
  ended_ = false;
  tail_ = 0;
}

runtime::Result<void> Denoising::seek(std::uint64_t frame) {
  const std::uint64_t n = fft_size_;
  // The pre-roll starts on the hop grid of a read from the start, so that the
  // transform frames after the seek are the very frames of a straight read.
  const std::uint64_t preroll = frame <= 8 * n ? frame : 8 * n + (frame - 8 * n) % hop_;
  if (auto ok = source_->seek(frame - preroll); !ok) return ok;
  reset();
  // The overlap-add output lags the input by n - hop frames, dropped along with the pre-roll. With
  // n = 2048 and hop 512, frame 20000 has a pre-roll of 16416, starts the source at 3584 (7 hops)
  // and drops 17952 frames.
  skip_ = preroll + n - hop_;
  return {};
}

runtime::Result<void> Denoising::process_hop(const float* hop, std::size_t stride, std::vector<float>& emitted) {
  const std::size_t n = fft_size_;
  const std::size_t h = hop_;
  const std::size_t bins = n / 2 + 1;
  const std::size_t prints = print_->spectra.size();
  // FFTW's round trip multiplies by n and the overlapping windows sum to 2; both are divided out
  // here.
  const float scale = 1.0f / (2.0f * static_cast<float>(n));
  for (std::size_t c = 0; c < per_channel_.size(); ++c) {
    Channel& ch = per_channel_[c];
    std::memmove(ch.input.data(), ch.input.data() + h, (n - h) * sizeof(float));
    for (std::size_t i = 0; i < h; ++i) ch.input[n - h + i] = hop[i * stride + c];
    for (std::size_t i = 0; i < n; ++i) fft_->frame[i] = ch.input[i] * window_[i];
    fft_->forward();
    fftwf_complex* x = fft_->spectrum;
    if (prints > 0) {
      // Channels beyond those of the print share its last spectrum.
      const std::vector<float>& p = print_->spectra[std::min(c, prints - 1)];
      const std::size_t common = std::min(bins, p.size());
      for (std::size_t k = 0; k < common; ++k) {
        const float power = std::max(x[k][0] * x[k][0] + x[k][1] * x[k][1], 1e-20f);
        // The square root turns a power ratio into an amplitude gain. With over_ 2 and a print
        // power of 1, a bin of power 4 gets 0.71, and one of power 2 or less gets the floor.
        raw_gain_[k] = std::max(floor_, std::sqrt(std::max(0.0f, 1.0f - over_ * p[k] / power)));
      }
    }
    // Gains rise at once (onsets stay sharp) and fall gradually (no musical
    // noise from bins that flicker around the threshold).
    for (std::size_t k = 0; k < bins; ++k) {
      float sum = raw_gain_[k];
      float count = 1.0f;
      if (k > 0) {
        sum += raw_gain_[k - 1];
        count += 1.0f;
      }
      if (k + 1 < bins) {
        sum += raw_gain_[k + 1];
        count += 1.0f;
      }
      const float m = sum / count;
      float& g = ch.gains[k];
      // Falling from 1 towards a target of 0.2 gives 0.68, then 0.49.
      g = g > m ? 0.6f * g + 0.4f * m : m;
      x[k][0] *= g;
      x[k][1] *= g;
    }
    x[0][1] = 0.0f;
    x[bins - 1][1] = 0.0f;
    fft_->inverse();
    for (std::size_t i = 0; i < n; ++i) ch.output[i] += fft_->frame[i] * window_[i] * scale;
  }
  const std::size_t c_count = per_channel_.size();
  const std::size_t base = emitted.size();
  emitted.resize(base + h * c_count);
  for (std::size_t c = 0; c < c_count; ++c) {
    Channel& ch = per_channel_[c];
    // Every frame that overlaps this first hop has been added by now, so it is final and can
    // leave.
    for (std::size_t i = 0; i < h; ++i) emitted[base + i * c_count + c] = ch.output[i];
    std::memmove(ch.output.data(), ch.output.data() + h, (n - h) * sizeof(float));
    // The next frame adds into this freed end, so it must start from zero.
    std::fill(ch.output.begin() + static_cast<std::ptrdiff_t>(n - h), ch.output.end(), 0.0f);
  }
  return {};
}

runtime::Result<bool> Denoising::read(std::vector<float>& out) {
  if (auto ok = fft_->check(); !ok) return runtime::fail(fmt::format("denoise: {}", ok.error()));
  // A first read without a seek starts at the source's current position and has only the
  // overlap-add delay to drop.
  if (per_channel_.empty()) {
    reset();
    skip_ = fft_size_ - hop_;
  }
  const std::size_t c = per_channel_.size();
  if (c == 0) return false;
  const std::size_t unit = hop_ * c;
  // Goes round until something is left to hand out: a chunk may be shorter than a hop, or fall
  // wholly within skip_.
  for (;;) {
    if (!ended_) {
      auto more = source_->read(pending_);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        ended_ = true;
        // One frame length of silence pushes the last real samples out of the overlap.
        tail_ = fft_size_;
      }
    }
    if (ended_) {
      if (tail_ == 0 && pending_.empty()) return false;
      std::size_t target = (pending_.size() + unit - 1) / unit * unit;
      // A partial hop is filled up with zeros; a whole number of hops gets one more of silence.
      // With hop 512 and 150 stereo frames pending, 362 are added and tail_ falls from 2048 to
      // 1686, then by 512 a round until it is 0.
      if (target == pending_.size() && tail_ != 0) target += unit;
      const std::uint64_t frames_added = (target - pending_.size()) / c;
      pending_.resize(target, 0.0f);
      tail_ -= std::min(tail_, frames_added);
    }
    emitted_.clear();
    const std::size_t hops = pending_.size() / unit;
    for (std::size_t i = 0; i < hops; ++i) {
      if (auto ok = process_hop(pending_.data() + i * unit, c, emitted_); !ok) return std::unexpected(ok.error());
    }
    // Less than a hop stays behind for the next round.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(hops * unit));
    const std::uint64_t frames = emitted_.size() / c;
    // Counted in frames, not samples; a long pre-roll is used up over several rounds.
    const std::uint64_t dropped = std::min(skip_, frames);
    skip_ -= dropped;
    if (dropped < frames) {
      out.insert(out.end(), emitted_.begin() + static_cast<std::ptrdiff_t>(dropped * c), emitted_.end());
      return true;
    }
  }
}

}  // namespace velmorin_audio::denoise
