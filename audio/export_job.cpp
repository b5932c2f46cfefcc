/*
 * Builds tag and header bytes in memory and touches no file. `id3v2` gathers its frames in a
 * buffer of their own first, since the tag header in front of them states their total size. Text
 * and gain frames use different encodings but are both closed by `put_frame`. `wav_header` shares
 * nothing with the tag code and is the one function here that can refuse its input.
 */
#include "audio/export_job.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "runtime/bytes.hpp"
#include "runtime/text.hpp"

namespace velmorin_audio::export_ {

namespace {

// The size counts the payload alone, not the ten header bytes, and is a plain 32-bit number,
// unlike the tag's own size in `id3v2`. The two zero bytes are the frame flags.
void put_frame(std::vector<std::uint8_t>& out, std::string_view id, const std::vector<std::uint8_t>& payload) {
  out.insert(out.end(), id.begin(), id.end());
  runtime::bytes::append_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Text frames are UTF-16 with a byte-order mark so that any title survives;
// players read that form in every ID3v2.3 reader we care about.
void put_text_frame(std::vector<std::uint8_t>& out, std::string_view id, std::string_view text) {
  const std::string utf8 = runtime::text::lossy_utf8(text);
  // Encoding byte 1 announces UTF-16 with a byte-order mark; FF FE means little-endian, so every
  // unit below must be appended low byte first.
  std::vector<std::uint8_t> payload{1, 0xFF, 0xFE};
  payload.reserve(3 + 2 * utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = runtime::text::next_code_point(utf8, pos);
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D
      // and then 0xDE00.
      const char32_t v = cp - 0x10000;
      runtime::bytes::append_le16(payload, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      runtime::bytes::append_le16(payload, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      runtime::bytes::append_le16(payload, static_cast<std::uint16_t>(cp));
    }
  }
  put_frame(out, id, payload);
}

// Encoding byte 0 means Latin-1 and the bytes are copied unconverted, so name and value must be
// ASCII, as the `fields()` texts are. The zero byte separates them; the value runs to the frame's
// end.
void put_txxx(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value) {
  std::vector<std::uint8_t> payload{0};
  payload.insert(payload.end(), name.begin(), name.end());
  payload.push_back(0);
  payload.insert(payload.end(), value.begin(), value.end());
  put_frame(out, "TXXX", payload);
}

// A gain that rounds to nothing reads "+0.00 dB": a tiny negative rounding error
// must not show up as "-0.00 dB" in the tag.
std::string gain_text(double db) {
  std::string text = fmt::format("{:+.2f} dB", db);
  if (text == "-0.00 dB") text[0] = '+';
  return text;
}
std::string peak_text(double peak) { return fmt::format("{:.6f}", peak); }

}  // namespace

std::vector<std::pair<std::string, std::string>> ReplayGain::fields() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("REPLAYGAIN_TRACK_GAIN", gain_text(track_gain));
  out.emplace_back("REPLAYGAIN_TRACK_PEAK", peak_text(track_peak));
  if (album) {
    out.emplace_back("REPLAYGAIN_ALBUM_GAIN", gain_text(album->first));
    out.emplace_back("REPLAYGAIN_ALBUM_PEAK", peak_text(album->second));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> wav_header(std::span<const std::uint8_t> fmt, std::uint64_t data_len) {
  // RIFF's size leaves out its own first 8 bytes: 20 is "WAVE" plus two chunk headers. A 16-byte
  // `fmt` and 1001 data bytes give 20 + 16 + 1001 + 1 = 1038.
  const std::uint64_t size = 20 + fmt.size() + fmt.size() % 2 + data_len + data_len % 2;
  if (size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::vector<std::uint8_t> head;
  head.reserve(28 + fmt.size() + 1);
  const auto text = [&](std::string_view t) { head.insert(head.end(), t.begin(), t.end()); };
  text("RIFF");
  runtime::bytes::append_le32(head, static_cast<std::uint32_t>(size));
  text("WAVEfmt ");
  runtime::bytes::append_le32(head, static_cast<std::uint32_t>(fmt.size()));
  head.insert(head.end(), fmt.begin(), fmt.end());
  // The pad byte is not counted in the chunk's size field, only in the RIFF size.
  if (fmt.size() % 2 == 1) head.push_back(0);
  text("data");
  runtime::bytes::append_le32(head, static_cast<std::uint32_t>(data_len));
  return head;
}

std::vector<std::uint8_t> id3v2(const ExportJob& job) {
  std::vector<std::uint8_t> frames;
  if (!job.title.empty()) put_text_frame(frames, "TIT2", job.title);
  if (!job.album.empty()) put_text_frame(frames, "TALB", job.album);
  if (job.number != 0) put_text_frame(frames, "TRCK", fmt::format("{}/{}", job.number, job.total));
  if (job.replay_gain)
    for (const auto& [name, value] : job.replay_gain->fields()) put_txxx(frames, name, value);

  const auto size = static_cast<std::uint32_t>(frames.size());
  std::vector<std::uint8_t> tag{'I', 'D', '3', 3, 0, 0};
  // The tag size is stored seven bits to a byte, high bits clear: 300 becomes 0, 0, 2, 44.
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

}  // namespace velmorin_audio::export_
