// The frame index of an MP3 recording: the byte offset of every audio frame, the
// end of the audio data and the format figures, built once from the frame headers
// alone. It lets a source seek frame-exactly with the bit reservoir primed and lets
// export copy frame ranges byte for byte. Built on the scanner thread, then shared
// read-only (safe from any thread); `side_info` and `reservoir_before` read through
// the caller's own file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "runtime/error.hpp"

namespace velmorin_audio::mp3index {

// One Layer III frame header.
struct FrameHeader {
  std::size_t frame_len = 0;  // bytes, with the 4 header bytes and the padding slot
  std::uint32_t sample_rate = 0;
  std::uint32_t kbps = 0;
  std::uint32_t samples_per_frame = 0;
  std::uint16_t channels = 0;
  std::uint8_t version = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// The header in the first 4 bytes, or nothing when they are not a usable
// Layer III header.
std::optional<FrameHeader> parse_header(std::span<const std::uint8_t> bytes);

// Bytes of side information after the header (and the optional CRC).
std::size_t side_info_len(std::uint8_t version, std::uint16_t channels);

// What a frame's side information says about the bit reservoir.
struct SideInfo {
  std::uint16_t main_data_begin = 0;  // bytes of main data taken from earlier frames
  std::uint64_t main_data_bytes = 0;  // main-data bytes the frame itself carries (up to `frame_end`)
};

struct Mp3Index {
  std::vector<std::uint64_t> offsets;  // strictly ascending; never the encoder's information frame
  std::uint32_t samples_per_frame = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t min_kbps = 0;
  std::uint32_t max_kbps = 0;
  std::uint32_t avg_kbps = 0;
  std::uint64_t end = 0;  // just past the last audio frame; trailing tags lie beyond

  // Scans the file's frame headers. Errors: the OS error under "opening {}",
  // "no MPEG Layer III frames found", "no MPEG audio frames found".
  static runtime::Result<Mp3Index> build(const std::filesystem::path& path);

  // Just past audio frame `i`, whose header gives `frame_len`: at that length,
  // or where the next indexed frame (or the end of the audio) begins when that
  // is sooner. These are the bytes a decoder is fed for the frame, and the
  // only ones that reach its bit reservoir: damage between frames never does.
  std::uint64_t frame_end(std::size_t i, std::size_t frame_len) const;

  // Side information of audio frame `i`, read from `fd` (an open descriptor of the
  // indexed file). "bad frame header in index" when the frame does not start with
  // a header.
  runtime::Result<SideInfo> side_info(int fd, std::size_t i) const;

  // Exactly `n` bytes: the last `n` bytes of main data before audio frame `i`, with
  // zero bytes in front when fewer exist.
  runtime::Result<std::vector<std::uint8_t>> reservoir_before(int fd, std::size_t i, std::size_t n) const;

  friend bool operator==(const Mp3Index&, const Mp3Index&) = default;
};

// A read-ahead window of up to 1 MiB over an open file, for the header scan.
class Window {
 public:
  Window(int fd, std::uint64_t file_size) : fd_(fd), size_(file_size) {}

  // The `n` bytes at `offset`, or nothing when they lie beyond the end of the file
  // or cannot be read. Valid until the next call.
  std::optional<std::span<const std::uint8_t>> get(std::uint64_t offset, std::size_t n);

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> buf_;
};

}  // namespace velmorin_audio::mp3index
