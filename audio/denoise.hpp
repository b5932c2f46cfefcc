// Steady-noise reduction by spectral subtraction: a noise print learned from a
// recording's quietest level windows, and `Denoising`, a source wrapper that
// attenuates per frequency bin what the print calls noise, sample-aligned with
// its input. Every object is used by the one worker thread that made it; the
// FFT planner behind them is shared and guarded by one process-wide mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio/peaks.hpp"
#include "audio/scan.hpp"
#include "audio/source.hpp"
#include "core/export.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::denoise {

// The mean power spectrum of the quiet passages, one per channel of the
// recording, each `fft_size / 2 + 1` bins of |FFT(window × frame)|² (not
// normalised). Immutable once learned.
struct NoisePrint {
  std::vector<std::vector<float>> spectra;
  std::size_t fft_size = 0;
};

// Per-channel running state of a `Denoising`.
struct Channel {
  std::vector<float> input;   // the last fft_size input samples
  std::vector<float> output;  // overlap-add accumulator
  std::vector<float> gains;   // smoothed gain per bin
};

// The indices of the quietest level windows, ascending, or nothing when the
// recording has too few quiet passages to learn from.
std::optional<std::vector<std::size_t>> quiet_windows(const peaks::Loudness& levels);

// Learns the print from `source` at the quiet windows of `levels`; seeks and
// reads the source. Nothing when fewer than ten windows can be used.
runtime::Result<std::optional<NoisePrint>> noise_print(source::PcmSource& source, const peaks::Loudness& levels);

// Opens the recording and learns its print from the scan's level series.
runtime::Result<std::optional<NoisePrint>> learn(const std::filesystem::path& path, const scan::Scan& scan);

class Fft;

// A source that reduces the noise of the wrapped one. Output frame i is input
// frame i processed; after the input ends it runs on for a few padding frames,
// so consumers stop at their own range end.
class Denoising final : public source::PcmSource {
 public:
  // Borrows `source` and `print` for its whole life.
  Denoising(source::PcmSource& source, const NoisePrint& print, velmorin_core::export_::Denoise strength);
  ~Denoising() override;
  Denoising(const Denoising&) = delete;
  Denoising& operator=(const Denoising&) = delete;

  std::size_t channels() const override;
  std::uint32_t sample_rate() const override;
  // Positions the output exactly at `frame`, decoding up to eight transform
  // lengths before it so that the gain smoothing has settled.
  runtime::Result<void> seek(std::uint64_t frame) override;
  runtime::Result<bool> read(std::vector<float>& out) override;

  // Fresh per-channel state for the source's current channel count.
  void reset();

 private:
  runtime::Result<void> process_hop(const float* hop, std::size_t stride, std::vector<float>& emitted);

  std::vector<float> window_;
  std::vector<Channel> per_channel_;
  std::vector<float> pending_;
  std::vector<float> raw_gain_;
  source::PcmSource* source_;
  const NoisePrint* print_;
  std::unique_ptr<Fft> fft_;
  std::size_t fft_size_;
  std::size_t hop_;
  std::uint64_t skip_ = 0;
  std::uint64_t tail_ = 0;
  float floor_;
  float over_;
  bool ended_ = false;
  std::vector<float> emitted_;  // reused per read
};

}  // namespace velmorin_audio::denoise
