// Helpers of the export, encoder, analysis and noise-reduction tests: whole
// files as bytes, ffmpeg's independent decoding of a file to integers, the MP3s
// on which every part of the program must count the same frames, and a source
// over samples the test holds (recording every seek it is given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/source.hpp"

namespace velmorin_audio::testing {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Runs a command line of the test's own making and returns its standard
// output; fails the test when it does not exit with 0.
std::string must_run(const std::string& command);

// The file decoded by ffmpeg to interleaved signed 16-bit samples; `input_flags`
// go before "-i" (for example "-flags2 +skip_manual").
std::vector<std::int16_t> ffmpeg_s16(const std::filesystem::path& path, const std::string& input_flags = "");
// The same as signed 32-bit integers (a 24-bit sample lands in the top bits).
std::vector<std::int32_t> ffmpeg_s32(const std::filesystem::path& path, const std::string& input_flags = "");
// The same as 32-bit floats, the decoders' own values.
std::vector<float> ffmpeg_f32(const std::filesystem::path& path, const std::string& input_flags = "");

// How an MP3 of the frame-agreement fixtures is spoiled after encoding.
enum class Spoil { None, Crc, TruncatedTail, Dent };

// Writes `mp3`: six seconds of 44.1 kHz stereo pink noise and a modulated tone,
// encoded by lame -V2 (a VBR stream, with CRCs under `Spoil::Crc`), then
// spoiled: 150 bytes cut off the end, or 700 bytes in the middle zeroed.
void make_frame_rule_mp3(const std::filesystem::path& mp3, Spoil spoil);

// A source over samples held by the test; each read delivers `block` frames.
class VecSource final : public source::PcmSource {
 public:
  VecSource(std::vector<float> samples, std::size_t channels, std::uint32_t rate, std::size_t block = 1024)
      : samples_(std::move(samples)), channels_(channels), rate_(rate), block_(block) {}
  std::size_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  runtime::Result<void> seek(std::uint64_t frame) override {
    seeks.push_back(frame);
    pos_ = frame;
    return {};
  }
  runtime::Result<bool> read(std::vector<float>& out) override;
  std::uint64_t frames() const { return samples_.size() / channels_; }

  std::vector<std::uint64_t> seeks;  // every frame the source was sought to

 private:
  std::vector<float> samples_;
  std::size_t channels_;
  std::uint32_t rate_;
  std::size_t block_;
  std::uint64_t pos_ = 0;
};

}  // namespace velmorin_audio::testing
