// One output file of an export and what every writer of exported audio puts in
// it: the job with its tags (the ID3v2.3 tag in front of each MP3, the
// ReplayGain texts shared by that tag and the FLAC comments) and the RIFF/WAVE
// header. These lie below both the track export (`audio/export`) and the
// encoders and conversions (`audio/transcode`), which call each other's values
// but not each other.
// Plain values and pure functions, usable from any thread; the export worker
// builds the jobs, the loudness step fills their gain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/frames.hpp"
#include "runtime/error.hpp"

// `export` is a C++ keyword, so the module's namespace carries a trailing underscore.
namespace velmorin_audio::export_ {

// Gain and peak values of an exported file, describing it after its own gain.
// Peaks are linear amplitudes (1.0 is full scale), gains in dB.
struct ReplayGain {
  std::optional<std::pair<double, double>> album;  // (album gain, album peak)
  double track_gain = 0.0;
  double track_peak = 0.0;

  // ("REPLAYGAIN_TRACK_GAIN", "+0.00 dB"), ("REPLAYGAIN_TRACK_PEAK", "0.891251"),
  // then the album pair's two texts when it exists.
  std::vector<std::pair<std::string, std::string>> fields() const;

  friend bool operator==(const ReplayGain&, const ReplayGain&) = default;
};

// One output file: where it goes, which frames of the recording it holds, its
// tags, and the gain the encoders apply.
struct ExportJob {
  std::optional<ReplayGain> replay_gain;
  std::string title;       // written when not empty
  std::string album;       // written when not empty
  std::uint64_t number = 0;  // from 1; 0 writes no track number
  std::uint64_t total = 0;
  std::filesystem::path path;
  velmorin_core::FrameRange range;
  double gain = 0.0;  // dB

  friend bool operator==(const ExportJob&, const ExportJob&) = default;
};

// The complete ID3v2.3 tag for the job: header, then TIT2, TALB, TRCK and one
// TXXX per ReplayGain text, without padding. A job with nothing to tag gives the
// bare ten-byte header.
std::vector<std::uint8_t> id3v2(const ExportJob& job);

// The RIFF/WAVE header before `data_len` bytes of samples: the "fmt " chunk
// with `fmt` as its body (padded to an even length), then the "data" chunk's
// header. The caller writes the samples and their pad byte when `data_len` is
// odd. None when the file would be 4 GB or more, which WAV cannot hold.
std::optional<std::vector<std::uint8_t>> wav_header(std::span<const std::uint8_t> fmt, std::uint64_t data_len);

}  // namespace velmorin_audio::export_
