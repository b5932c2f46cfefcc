/*
 * Makes test inputs by running command-line encoders and reads files back through ffmpeg, so that
 * expected samples come from outside the code under test. The generators and the ffmpeg readers go
 * through must_run, which records a failed command as a test failure but still returns its output.
 * The typed readers share one template that copies raw bytes from standard output into samples.
 * VecSource hands out held samples block by block from a frame position that seek moves.
 */
#include "audio/tests/support/samples.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "audio/tests/support/oracle.hpp"

namespace velmorin_audio::testing {

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as an empty vector, without a test failure here.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string must_run(const std::string& command) {
  // The redirection is appended to the command text, so in a pipeline it would silence the last
  // command alone.
  const oracle::Ran ran = oracle::run(command + " 2>/dev/null");
  if (ran.status != 0) ADD_FAILURE() << "command failed (" << ran.status << "): " << command;
  return ran.output;
}

namespace {
template <class T>
std::vector<T> ffmpeg_raw(const std::filesystem::path& path, const std::string& flags, const char* format) {
  const std::string raw =
      must_run("ffmpeg -nostdin -v error " + flags + " -i " + oracle::quote(path) + " -f " + format + " -");
  // The division drops a trailing partial sample. The copy keeps the byte order of the
  // little-endian formats asked for, so it assumes a little-endian host.
  std::vector<T> out(raw.size() / sizeof(T));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
  return out;
}
}  // namespace

void make_frame_rule_mp3(const std::filesystem::path& mp3, Spoil spoil) {
  const auto wav = mp3.parent_path() / (mp3.stem().string() + "-source.wav");
  must_run("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 6 pinknoise synth 6 sine amod 3 gain -6");
  must_run(std::string("lame --quiet -V2 ") + (spoil == Spoil::Crc ? "-p " : "") + oracle::quote(wav) + " " +
           oracle::quote(mp3));
  std::vector<std::uint8_t> bytes = read_bytes(mp3);
  if (spoil == Spoil::TruncatedTail) bytes.resize(bytes.size() - 150);
  if (spoil == Spoil::Dent) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), 700, 0);
  write_bytes(mp3, bytes);
}

std::vector<std::int16_t> ffmpeg_s16(const std::filesystem::path& path, const std::string& input_flags) {
  return ffmpeg_raw<std::int16_t>(path, input_flags, "s16le");
}

std::vector<std::int32_t> ffmpeg_s32(const std::filesystem::path& path, const std::string& input_flags) {
  return ffmpeg_raw<std::int32_t>(path, input_flags, "s32le");
}

std::vector<float> ffmpeg_f32(const std::filesystem::path& path, const std::string& input_flags) {
  return ffmpeg_raw<float>(path, input_flags, "f32le");
}

runtime::Result<bool> VecSource::read(std::vector<float>& out) {
  const std::uint64_t total = frames();
  // This also covers a seek past the end, which seek accepts: the read then reports the end and
  // leaves `out` untouched.
  if (pos_ >= total) return false;
  // The last block may be short: 2500 frames in blocks of 1024 come as 1024, 1024 and 452.
  const std::uint64_t n = std::min<std::uint64_t>(total - pos_, block_);
  const auto begin = samples_.begin() + static_cast<std::ptrdiff_t>(pos_ * channels_);
  out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(n * channels_));
  pos_ += n;
  return true;
}

}  // namespace velmorin_audio::testing
