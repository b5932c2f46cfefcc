// Two facts about MP4/M4V/MOV recordings that the decoder does not give: whether a
// video has a picture but no sound (it is then treated as silence of its length),
// and where the sound track's presentation starts in its media (its first edit).
// A small walk over the ISO base media boxes of `moov`; malformed input gives no
// answer, never an error. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmorin_audio::mp4 {

struct Box {
  std::array<char, 4> type{};
  std::span<const std::uint8_t> payload;
};

// The payload of the file's first top-level `moov` box, or nothing. Box sizes are
// checked against the file's real size before anything is allocated.
std::optional<std::vector<std::uint8_t>> read_moov(const std::filesystem::path& path);

// The boxes of a byte range in file order; the walk stops at the first box whose
// size does not fit.
std::vector<Box> children(std::span<const std::uint8_t> bytes);

// The payload of the first box of `type` (four characters) in a byte range.
std::optional<std::span<const std::uint8_t>> child(std::span<const std::uint8_t> bytes, std::string_view type);

// The movie's duration in seconds when the file has a picture track and no sound
// track; otherwise nothing.
std::optional<double> silent_video_secs(const std::filesystem::path& path);

// The media time in seconds at which the first sound track with an edit list
// starts its presentation; nothing when there is no such value.
std::optional<double> audio_delay_secs(const std::filesystem::path& path);

}  // namespace velmorin_audio::mp4
