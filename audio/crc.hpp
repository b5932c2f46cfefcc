// The checksums of the audio formats written here, all through libavutil's
// tables: pure functions, usable from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace velmorin_audio::crc {

// CRC-8, polynomial 0x07, initial 0: the CRC of a FLAC frame header.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

// CRC-16, polynomial 0x8005, initial 0, not reflected: the CRC of a FLAC frame.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// CRC-16/ARC, polynomial 0x8005 reflected, initial 0: the CRCs of a LAME tag.
// `crc` carries on from the bytes before.
std::uint16_t crc16_arc(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace velmorin_audio::crc
