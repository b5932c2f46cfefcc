#include "audio/export.hpp"

#include <string_view>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace velmorin_audio::export_ {

namespace {

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_frame(std::vector<std::uint8_t>& out, std::string_view id, const std::vector<std::uint8_t>& payload) {
  out.insert(out.end(), id.begin(), id.end());
  put_u32_be(out, static_cast<std::uint32_t>(payload.size()));
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
}

void put_u16_le(std::vector<std::uint8_t>& out, std::uint16_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Text frames are UTF-16 with a byte-order mark so that any title survives;
// players read that form in every ID3v2.3 reader we care about.
void put_text_frame(std::vector<std::uint8_t>& out, std::string_view id, std::string_view text) {
  const std::string utf8 = runtime::text::lossy_utf8(text);
  std::vector<std::uint8_t> payload{1, 0xFF, 0xFE};
  payload.reserve(3 + 2 * utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = runtime::text::next_code_point(utf8, pos);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_u16_le(payload, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      put_u16_le(payload, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put_u16_le(payload, static_cast<std::uint16_t>(cp));
    }
  }
  put_frame(out, id, payload);
}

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

std::vector<std::uint8_t> id3v2(const ExportJob& job) {
  std::vector<std::uint8_t> frames;
  if (!job.title.empty()) put_text_frame(frames, "TIT2", job.title);
  if (!job.album.empty()) put_text_frame(frames, "TALB", job.album);
  if (job.number != 0) put_text_frame(frames, "TRCK", fmt::format("{}/{}", job.number, job.total));
  if (job.replay_gain)
    for (const auto& [name, value] : job.replay_gain->fields()) put_txxx(frames, name, value);

  const auto size = static_cast<std::uint32_t>(frames.size());
  std::vector<std::uint8_t> tag{'I', 'D', '3', 3, 0, 0};
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

}  // namespace velmorin_audio::export_
