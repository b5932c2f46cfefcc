#include "audio/export.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "audio/crc.hpp"
#include "audio/file.hpp"
#include "audio/mp3index.hpp"
#include "audio/source.hpp"
#include "audio/transcode.hpp"
#include "core/recording.hpp"
#include "runtime/bytes.hpp"
#include "runtime/fs.hpp"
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

namespace {

// A source that fails once its stop is asked for: the encoders keep a whole
// MP3 in memory before writing it, so the output file alone cannot stop them.
class Stopping final : public source::PcmSource {
 public:
  Stopping(source::PcmSource& inner, const runtime::cancel::Stopped& stopped) : inner_(&inner), stopped_(&stopped) {}
  std::size_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  runtime::Result<void> seek(std::uint64_t frame) override { return inner_->seek(frame); }
  runtime::Result<bool> read(std::vector<float>& out) override {
    if (runtime::cancel::now(*stopped_)) return runtime::fail(runtime::cancel::cancelled());
    return inner_->read(out);
  }

 private:
  source::PcmSource* inner_;
  const runtime::cancel::Stopped* stopped_;
};

// "07 - Song.mp3" is written as "07 - Song.part".
std::filesystem::path part_path(const std::filesystem::path& output) {
  auto temp = output;
  temp.replace_extension("part");
  return temp;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

bool has_wav_extension(const std::filesystem::path& path) {
  static constexpr std::string_view kWav[] = {"wav"};
  return velmorin_core::has_extension(path, kWav);
}

runtime::Result<void> copy_wav(int src, const WavLayout& layout, const ExportJob& job, runtime::fs::OutputFile& out) {
  const std::uint64_t frames = layout.data_len / layout.block_align;
  const std::uint64_t s = std::min(job.range.first, frames);
  const std::uint64_t e = std::min(job.range.second, frames);
  if (job.range.first >= e) return runtime::fail("empty track");
  const std::uint64_t len = (e - s) * layout.block_align;
  const std::uint64_t pad = len % 2;
  const auto head = wav_header(layout.fmt, len);
  if (!head) return runtime::fail("track is larger than 4 GB, which WAV can't hold");
  if (auto ok = out.write(*head); !ok) return ok;
  if (auto ok = out.copy_from(src, layout.data_start + s * layout.block_align, len); !ok) return ok;
  if (pad == 1) {
    const std::uint8_t zero = 0;
    if (auto ok = out.write({&zero, 1}); !ok) return ok;
  }
  return {};
}

runtime::Result<void> copy_mp3(int src, const mp3index::Mp3Index& index, const ExportJob& job, runtime::fs::OutputFile& out) {
  const std::uint64_t spf = index.samples_per_frame;
  const std::uint64_t n = index.offsets.size();
  const std::uint64_t s = job.range.first;
  const std::uint64_t e = job.range.second;
  if (s >= n * spf || s >= e) return runtime::fail("empty track");

  const std::uint64_t f0 = s / spf;
  const std::uint64_t first = f0 >= 2 ? f0 - 2 : 0;
  const bool carry = f0 >= 3;
  const std::uint64_t base = carry ? (f0 - 3) * spf : 0;
  const std::uint64_t delay = s > base + 529 ? s - base - 529 : 0;
  const std::uint64_t f1 = (e + spf - 1) / spf;
  const std::uint64_t last = std::min(f1, n);
  const std::uint64_t decoded = last - first + (carry ? 1 : 0);
  const std::int64_t tail = static_cast<std::int64_t>(e) - static_cast<std::int64_t>(base + delay + 529);
  const std::int64_t padding = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(decoded * spf) - static_cast<std::int64_t>(delay) - std::max<std::int64_t>(tail, 0), 0,
      4095);

  const std::uint64_t from = index.offsets[first];
  const std::uint64_t to = f1 < n ? index.offsets[f1] : index.end;
  std::vector<std::uint8_t> frames(to - from);
  if (auto ok = file::read_exact_at(src, from, frames); !ok) return ok;
  if (frames.size() < 4) return runtime::fail("unexpected MP3 header");
  const std::array<std::uint8_t, 4> head{frames[0], frames[1], frames[2], frames[3]};

  // Frame offsets inside the body, for the table of contents.
  std::vector<std::uint64_t> body_offsets;
  body_offsets.reserve(decoded);
  std::vector<std::uint8_t> carry_frame;
  if (carry) {
    // main_data_begin has 9 bits in MPEG-1 but only 8 in MPEG-2 and 2.5, so
    // the reservoir a frame can reach back into is 511 or 255 bytes; asking
    // for more would need a carry frame larger than any MPEG-2 bit rate gives.
    const std::size_t reach = index.samples_per_frame == 1152 ? 511 : 255;
    auto reservoir = index.reservoir_before(src, static_cast<std::size_t>(first), reach);
    if (!reservoir) return std::unexpected(reservoir.error());
    auto roomy = roomy_header(head, reach);
    if (!roomy) return std::unexpected(roomy.error());
    carry_frame.assign(roomy->size, 0);
    std::copy(roomy->header.begin(), roomy->header.end(), carry_frame.begin());
    std::copy(reservoir->begin(), reservoir->end(), carry_frame.end() - static_cast<std::ptrdiff_t>(reach));
    body_offsets.push_back(0);
  }
  for (std::uint64_t i = first; i < last; ++i) body_offsets.push_back(carry_frame.size() + index.offsets[i] - from);
  const std::uint64_t body_size = carry_frame.size() + frames.size();

  auto roomy = roomy_header(head, 156);
  if (!roomy) return std::unexpected(roomy.error());
  std::vector<std::uint8_t> info(roomy->size, 0);
  std::copy(roomy->header.begin(), roomy->header.end(), info.begin());
  std::uint8_t* tag = info.data() + 4 + roomy->side;
  const std::uint64_t count = body_offsets.size();
  const std::uint64_t bytes = info.size() + body_size;
  std::memcpy(tag, index.min_kbps == index.max_kbps ? "Info" : "Xing", 4);
  runtime::bytes::put_be32(tag + 4, 0x0F);
  runtime::bytes::put_be32(tag + 8, static_cast<std::uint32_t>(count));
  runtime::bytes::put_be32(tag + 12, static_cast<std::uint32_t>(bytes));
  for (std::uint64_t i = 0; i < 100; ++i) {
    const std::uint64_t frame = std::min(i * count / 100, count - 1);
    tag[16 + i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (body_offsets[frame] + info.size()) * 256 / bytes));
  }
  std::memcpy(tag + 120, "LAME3.100", 9);
  const auto gapless = (static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, 4095)) << 12) |
                       static_cast<std::uint32_t>(padding);
  tag[141] = static_cast<std::uint8_t>(gapless >> 16);
  tag[142] = static_cast<std::uint8_t>(gapless >> 8);
  tag[143] = static_cast<std::uint8_t>(gapless);
  runtime::bytes::put_be32(tag + 148, static_cast<std::uint32_t>(bytes));
  const std::uint16_t music = crc::crc16_arc(frames, crc::crc16_arc(carry_frame));
  tag[152] = static_cast<std::uint8_t>(music >> 8);
  tag[153] = static_cast<std::uint8_t>(music);
  const std::uint16_t tag_crc = crc::crc16_arc({info.data(), static_cast<std::size_t>(tag + 154 - info.data())});
  tag[154] = static_cast<std::uint8_t>(tag_crc >> 8);
  tag[155] = static_cast<std::uint8_t>(tag_crc);

  const std::vector<std::uint8_t> id3 = id3v2(job);
  if (auto ok = out.write(id3); !ok) return ok;
  if (auto ok = out.write(info); !ok) return ok;
  if (auto ok = out.write(carry_frame); !ok) return ok;
  return out.write(frames);
}


}  // namespace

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

bool can_copy(const std::filesystem::path& path, const scan::Scan& scan) {
  if (scan.mp3) return true;
  if (!has_wav_extension(path)) return false;
  auto f = file::File::open(path);
  if (!f) return false;
  auto layout = WavLayout::read(*f);
  return layout && layout->copyable();
}

runtime::Result<RoomyHeader> roomy_header(std::array<std::uint8_t, 4> header, std::size_t payload) {
  header[1] |= 0x01;
  header[2] &= static_cast<std::uint8_t>(~0x02);
  const auto parsed = mp3index::parse_header(header);
  if (!parsed) return runtime::fail("unexpected MP3 header");
  const std::size_t side = mp3index::side_info_len(parsed->version, parsed->channels);
  for (std::uint8_t index = 1; index <= 14; ++index) {
    std::array<std::uint8_t, 4> candidate = header;
    candidate[2] = static_cast<std::uint8_t>((candidate[2] & 0x0F) | (index << 4));
    const auto h = mp3index::parse_header(candidate);
    if (h && h->frame_len >= payload + side + 4) return RoomyHeader{h->frame_len, candidate, side};
  }
  return runtime::fail("no MP3 bitrate is large enough");
}

runtime::Result<void> export_with(const std::filesystem::path& path, const scan::Scan& scan,
                                  std::span<const ExportJob> jobs, const velmorin_core::export_::Profile& profile,
                                  const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength,
                                  const std::function<void(std::size_t)>& progress,
                                  const runtime::cancel::Stopped& stopped) {
  const bool original = profile.kind == velmorin_core::export_::Profile::Kind::Original;
  static constexpr std::string_view refusal = "the audio of this file can't be copied as is; pick another format";
  if (original && !scan.mp3 && !has_wav_extension(path)) return runtime::fail(std::string(refusal));
  // A job that names the recording itself (or whose temporary file would)
  // would overwrite it: refused before anything is written.
  for (const ExportJob& job : jobs) {
    if (same_file(job.path, path) || same_file(part_path(job.path), path)) {
      return runtime::fail(runtime::Error("that is the recording itself").context(fmt::format("writing {}", job.path.string())));
    }
  }

  auto file = file::File::open(path);
  if (!file) return std::unexpected(file.error());

  std::unique_ptr<source::PcmSource> decoded;
  std::optional<WavLayout> wav;
  if (!original) {
    auto opened = source::open_source(path, scan.mp3);
    if (!opened) return std::unexpected(opened.error());
    decoded = std::move(*opened);
  } else if (!scan.mp3) {
    auto layout = WavLayout::read(*file);
    if (!layout) return runtime::fail(std::move(layout.error()).context("reading the WAV structure"));
    if (!layout->copyable()) return runtime::fail(std::string(refusal));
    wav = std::move(*layout);
  }
  bool pcm = false;
  std::uint32_t pcm_bits = 0;
  if (const auto* p = std::get_if<scan::Bitrate::Pcm>(&scan.info.bitrate.value)) {
    pcm = true;
    pcm_bits = p->bits;
  }

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const ExportJob& job = jobs[i];
    if (const auto folder = job.path.parent_path(); !folder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) return runtime::fail(runtime::Error::from_code(ec).context(fmt::format("creating {}", folder.string())));
    }
    std::optional<runtime::fs::OutputFile> out;
    auto written = [&]() -> runtime::Result<void> {
      auto created = runtime::fs::OutputFile::create(job.path, part_path(job.path));
      if (!created) return std::unexpected(created.error());
      out.emplace(std::move(*created));
      out->stop_when(stopped);
      runtime::Result<void> ok;
      if (decoded) {
        Stopping checked(*decoded, stopped);
        ok = transcode::encode_track(profile, checked, job.range.first, job.range.second, pcm, job.gain, pcm_bits,
                                     print, strength, job, *out);
      } else if (wav) {
        ok = copy_wav(file->fd(), *wav, job, *out);
      } else {
        ok = copy_mp3(file->fd(), *scan.mp3, job, *out);
      }
      if (!ok) return ok;
      return out->close();
    }();
    if (!written) {
      out.reset();  // removes the temporary file it made, and nothing else
      return runtime::fail(std::move(written.error()).context(fmt::format("writing {}", job.path.string())));
    }
    if (auto renamed = out->rename_into_place(); !renamed) return renamed;
    if (progress) progress(i + 1);
  }
  return {};
}

}  // namespace velmorin_audio::export_
