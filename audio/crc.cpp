#include "audio/crc.hpp"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
}

namespace velmorin_audio::crc {
namespace {

// av_crc reads words up to three bytes before the end, which a null buffer
// (an empty span) turns into a read of anywhere.
std::uint32_t table_crc(AVCRCId id, std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
  return bytes.empty() ? crc : av_crc(av_crc_get_table(id), crc, bytes.data(), bytes.size());
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint8_t>(table_crc(AV_CRC_8_ATM, bytes));
}

// libavutil works the unreflected CRC-16 on byte-swapped registers.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  return av_bswap16(static_cast<std::uint16_t>(table_crc(AV_CRC_16_ANSI, bytes)));
}

std::uint16_t crc16_arc(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  return static_cast<std::uint16_t>(table_crc(AV_CRC_16_ANSI_LE, bytes, crc));
}

}  // namespace velmorin_audio::crc
