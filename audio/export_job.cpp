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
  std::vector<std::uint8_t> payload{1, 0xFF, 0xFE};
  payload.reserve(3 + 2 * utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = runtime::text::next_code_point(utf8, pos);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      runtime::bytes::append_le16(payload, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      runtime::bytes::append_le16(payload, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      runtime::bytes::append_le16(payload, static_cast<std::uint16_t>(cp));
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

std::optional<std::vector<std::uint8_t>> wav_header(std::span<const std::uint8_t> fmt, std::uint64_t data_len) {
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
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<std::uint8_t>((size >> shift) & 0x7F));
  tag.insert(tag.end(), frames.begin(), frames.end());
  return tag;
}

runtime::Result<WavLayout> WavLayout::read(const file::File& f) {
  const int fd = f.fd();
  auto size = f.size();
  if (!size) return std::unexpected(size.error());
  std::array<std::uint8_t, 12> riff{};
  if (*size < 12) return runtime::fail("not a RIFF/WAVE file (RF64 and others aren't supported yet)");
  if (auto ok = file::read_exact_at(fd, 0, riff); !ok) return std::unexpected(ok.error());
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return runtime::fail("not a RIFF/WAVE file (RF64 and others aren't supported yet)");
  std::optional<std::vector<std::uint8_t>> fmt;
  std::uint64_t pos = 12;
  while (pos + 8 <= *size) {
    std::array<std::uint8_t, 8> h{};
    if (auto ok = file::read_exact_at(fd, pos, h); !ok) return std::unexpected(ok.error());
    const std::uint64_t body = runtime::bytes::le32(h.data() + 4);
    if (std::memcmp(h.data(), "fmt ", 4) == 0) {
      if (pos + 8 + body > *size) return runtime::fail("the fmt chunk runs past the end of the file");
      std::vector<std::uint8_t> bytes(body);
      if (auto ok = file::read_exact_at(fd, pos + 8, bytes); !ok) return std::unexpected(ok.error());
      fmt = std::move(bytes);
    } else if (std::memcmp(h.data(), "data", 4) == 0) {
      if (!fmt) return runtime::fail("data chunk before fmt chunk");
      // Without bytes 12-13 there is no block alignment to map frames to bytes.
      if (fmt->size() < 14) return runtime::fail("the fmt chunk is too short to describe the samples");
      const std::uint16_t align = runtime::bytes::le16(fmt->data() + 12);
      if (align == 0) return runtime::fail("invalid block alignment");
      WavLayout layout;
      layout.fmt = std::move(*fmt);
      layout.data_start = pos + 8;
      layout.data_len = std::min(body, *size - layout.data_start);
      layout.block_align = align;
      return layout;
    }
    pos += 8 + body + (body % 2);
  }
  return runtime::fail("no data chunk");
}

bool WavLayout::copyable() const {
  if (fmt.size() < 16) return false;
  const std::uint16_t tag = runtime::bytes::le16(fmt.data());
  const std::uint16_t channels = runtime::bytes::le16(fmt.data() + 2);
  const std::uint16_t bits = runtime::bytes::le16(fmt.data() + 14);
  std::uint16_t kind = tag;
  if (tag == 0xFFFE) {
    // WAVE_FORMAT_EXTENSIBLE: the real format is the sub-format GUID, whose
    // first two bytes are the old format tag and the rest a fixed suffix.
    static constexpr std::uint8_t suffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (fmt.size() < 40 || std::memcmp(fmt.data() + 26, suffix, sizeof suffix) != 0) return false;
    kind = runtime::bytes::le16(fmt.data() + 24);
  }
  if (kind != 1 && kind != 3) return false;
  if (channels == 0 || bits == 0) return false;
  return block_align == std::uint32_t{channels} * ((bits + 7u) / 8u);
}

}  // namespace velmorin_audio::export_
