/*
 * Turns frame ranges of a recording into finished WAV, FLAC or MP3 bytes, and whole recordings or
 * lists of ranges into 16-bit or byte-copied WAV files. Encoding pulls: `encode_track` stacks
 * optional noise reduction and gain on the caller's source, and the format's writer at the end of
 * that chain draws float blocks through it and turns them into integers or hands them to the MP3
 * encoder. The wrappers live on the stack and borrow what they wrap, so a chain is valid only
 * within the call that built it. The file conversions write to a temporary file and call
 * `commit()` last, so an early return never puts a partial result at the output path.
 */
#include "audio/transcode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "audio/file.hpp"
#include "audio/flac.hpp"
#include "audio/mp3enc.hpp"
#include "audio/roundtrip.hpp"
#include "audio/wav.hpp"
#include "runtime/fs.hpp"

namespace velmorin_audio::transcode {
namespace {

using roundtrip::quantise;
using velmorin_core::export_::Profile;

// FLAC keeps 24 bits for plain PCM sources deeper than 16 bits, in the file and in its A/B preview alike.
std::uint32_t flac_bits(bool pcm, std::uint32_t pcm_bits) { return pcm && pcm_bits >= 17 ? 24 : 16; }

// Must run before a caller computes `end - start`, which is unsigned and would wrap to a huge
// length for a reversed range. An empty range (start equal to end) passes and yields a file
// without samples.
runtime::Result<void> check_range(source::PcmSource& chain, std::uint64_t start, std::uint64_t end) {
  if (end < start) return runtime::fail(fmt::format("the range ends at frame {} before it starts at {}", end, start));
  if (chain.channels() == 0) return runtime::fail("the recording has no audio channels");
  return {};
}

}  // namespace

std::size_t Gain::channels() const { return inner_->channels(); }

std::uint32_t Gain::sample_rate() const { return inner_->sample_rate(); }

// The gain keeps no state from one sample to the next, so moving the inner source is all a seek
// needs.
runtime::Result<void> Gain::seek(std::uint64_t frame) { return inner_->seek(frame); }

runtime::Result<bool> Gain::read(std::vector<float>& out) {
  // `read` appends, so `out` may already hold samples. Scaling starts at the old size; starting at
  // 0 would apply the gain again to earlier blocks.
  const std::size_t before = out.size();
  auto more = inner_->read(out);
  for (std::size_t i = before; i < out.size(); ++i) out[i] *= factor_;
  return more;
}

// `samples` counts single samples over all channels, not frames: 1000 stereo frames are 2000. Both
// `source` and `failure` are borrowed and must outlive the feed.
FlacFeed::FlacFeed(source::PcmSource& source, std::uint32_t bits, std::uint64_t samples,
                   std::optional<runtime::Error>& failure)
    : source_(&source), failure_(&failure), bits_(bits), remaining_(samples) {
  floats_.reserve(8192);
}

// Source blocks and encoder blocks differ in size, so floats left over from one call stay in
// `floats_`, from `read_pos_` on, and are used first by the next call.
std::size_t FlacFeed::fill(std::size_t frames) {
  const std::size_t c = source_->channels();
  const std::size_t wanted = frames * c;
  // For 16 bits this is 2^15 = 32768, giving the range -32768 to 32767; for 24 bits it is 8388608.
  const double scale = std::ldexp(1.0, static_cast<int>(bits_) - 1);
  const double lo = -scale;
  const double hi = scale - 1.0;
  // Sized once: growing it block by block would clear every sample first.
  if (ints_.size() < wanted) ints_.resize(wanted);
  // `samples()` is cut to this count, so whatever an earlier, longer fill left further back in
  // `ints_` stays hidden.
  count_ = 0;
  while (remaining_ > 0 && count_ < wanted) {
    // Reads only once the previous block is used up, as clearing the buffer sooner would lose
    // samples. A read that succeeds but appends nothing just leads to another read.
    if (read_pos_ >= floats_.size()) {
      floats_.clear();
      read_pos_ = 0;
      auto more = source_->read(floats_);
      if (!more) {
        *failure_ = more.error();
        break;
      }
      // The source may not end while samples are still owed: the encoder was told the exact length
      // at its start, so a short source is a failure and not a normal end.
      if (!*more) {
        *failure_ = runtime::Error("the recording ended early");
        break;
      }
    }
    // The smallest of three limits: room in this block, floats at hand, samples left in the range.
    // With 8192 wanted and source blocks of 5000, the first pass takes 5000 and the second 3192,
    // leaving 1808 for the next fill. The last limit stops at the range's end even when the
    // source's block runs past it.
    const std::size_t take = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(wanted - count_), floats_.size() - read_pos_, remaining_});
    std::int32_t* dst = ints_.data() + count_;
    const float* src = floats_.data() + read_pos_;
    for (std::size_t i = 0; i < take; ++i) dst[i] = quantise(src[i], scale, lo, hi);
    count_ += take;
    read_pos_ += take;
    remaining_ -= take;
  }
  // Without channels nothing was wanted and the loop never ran; the test only avoids dividing by
  // zero.
  return c == 0 ? 0 : count_ / c;
}

namespace {

// The 44-byte header of a 16-bit PCM WAV holding `data_bytes` of samples.
runtime::Result<void> wav16_header(Sink& out, std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes) {
  // The "fmt " body of 16-bit integer PCM.
  std::array<std::uint8_t, 16> fmt{};
  runtime::bytes::put_le16(fmt.data(), 1);
  runtime::bytes::put_le16(fmt.data() + 2, channels);
  runtime::bytes::put_le32(fmt.data() + 4, rate);
  // Bytes per second, multiplied in 64 bits before narrowing: 48000 Hz stereo gives 48000 * 2 * 2
  // = 192000.
  runtime::bytes::put_le32(fmt.data() + 8, static_cast<std::uint32_t>(std::uint64_t{rate} * channels * 2));
  // Bytes per frame, 4 for stereo.
  runtime::bytes::put_le16(fmt.data() + 12, static_cast<std::uint16_t>(channels * 2));
  runtime::bytes::put_le16(fmt.data() + 14, 16);
  const auto head = export_::wav_header(fmt, data_bytes);
  if (!head) return runtime::fail("audio is larger than 4 GB, which WAV can't hold");
  return out.write(*head);
}

// Appends `samples` as 16-bit little-endian integers to `bytes`.
void append_i16(std::span<const float> samples, std::vector<std::uint8_t>& bytes) {
  for (float s : samples) {
    // The cast to unsigned keeps the two's complement bits, so the shift below yields the plain
    // high byte: -2 becomes 0xFFFE and is stored as FE, FF.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(quantise(s, 32768.0, -32768.0, 32767.0)));
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

}  // namespace

runtime::Result<void> encode_wav16(source::PcmSource& chain, std::uint64_t start, std::uint64_t end, Sink& out) {
  if (auto ok = check_range(chain, start, end); !ok) return ok;
  const std::uint64_t c = chain.channels();
  const std::uint64_t frames = end - start;
  // The size check must not itself overflow for absurd ranges.
  if (frames > (std::uint64_t{1} << 40) || c > 0xffff) return runtime::fail("audio is larger than 4 GB, which WAV can't hold");
  // The length is known beforehand, so the header is final and the sink never has to go back.
  // After the check above the product stays below 2^57 and cannot wrap.
  if (auto ok = wav16_header(out, static_cast<std::uint16_t>(c), chain.sample_rate(), 2 * c * frames); !ok) return ok;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(16384);
  return source::read_range(chain, start, end, [&](std::span<const float> samples) -> runtime::Result<void> {
    // Clearing keeps the capacity, so one buffer serves all blocks.
    bytes.clear();
    append_i16(samples, bytes);
    if (auto ok = out.write(bytes); !ok) return runtime::fail(std::move(ok.error()).context("writing WAV"));
    return {};
  });
}

namespace {

// Builds the "NAME=value" entries FLAC stores as its tags. Empty texts are left out, and a track
// number of 0 means no numbering, which drops the total as well.
std::vector<std::string> flac_comments(const export_::ExportJob& job) {
  std::vector<std::string> out;
  if (!job.title.empty()) out.push_back("TITLE=" + job.title);
  if (!job.album.empty()) out.push_back("ALBUM=" + job.album);
  if (job.number != 0) {
    out.push_back(fmt::format("TRACKNUMBER={}", job.number));
    out.push_back(fmt::format("TRACKTOTAL={}", job.total));
  }
  if (job.replay_gain)
    for (const auto& [name, value] : job.replay_gain->fields()) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

}  // namespace

runtime::Result<void> encode_flac(source::PcmSource& chain, std::uint64_t start, std::uint64_t end, std::uint32_t bits,
                                  const export_::ExportJob& job, Sink& out, std::size_t threads) {
  if (auto ok = check_range(chain, start, end); !ok) return ok;
  const std::size_t c = chain.channels();
  const std::vector<std::string> comments = flac_comments(job);
  // The encoder gets the number of frames in advance, so the loop below has to deliver exactly
  // `end - start` of them or report a failure.
  auto encoder = flac::Encoder::start({c, bits, chain.sample_rate(), end - start, threads}, comments, out);
  if (!encoder) return std::unexpected(encoder.error());
  std::optional<runtime::Error> failure;
  // A failed seek is parked like a failed read instead of returned at once, so that the encoder,
  // already started, is still stopped below.
  if (auto sought = chain.seek(start); !sought) {
    failure = sought.error();
  } else {
    FlacFeed feed(chain, bits, static_cast<std::uint64_t>(c) * (end - start), failure);
    for (;;) {
      const std::size_t frames = feed.fill(flac::kBlock);
      // On a failure the partly filled block is dropped, although `fill` may have returned a count
      // above 0. An empty range gets 0 on the first call and goes straight to `finish()`.
      if (frames == 0 || failure) break;
      if (auto ok = (*encoder)->add(feed.samples()); !ok) return ok;
    }
  }
  // An encoder's failure counts before the source's.
  if (failure) {
    // `stop()` ends an encoding that will not be completed; `finish()` is kept for a stream that
    // got all its samples.
    if (auto stopped = (*encoder)->stop(); !stopped) return stopped;
    return runtime::fail(std::move(*failure).context("reading audio for FLAC"));
  }
  return (*encoder)->finish();
}

runtime::Result<std::vector<std::uint8_t>> encode_mp3(const Profile& profile, source::PcmSource& chain,
                                                      std::uint64_t start, std::uint64_t end) {
  if (auto ok = check_range(chain, start, end); !ok) return std::unexpected(ok.error());
  auto encoder = mp3enc::Encoder::start(profile, chain.channels(), chain.sample_rate());
  if (!encoder) return std::unexpected(encoder.error());
  // The callback passes the encoder's own result back, so `read` carries a failure of either the
  // source or the encoder.
  auto read = source::read_range(chain, start, end,
                                 [&](std::span<const float> samples) { return (*encoder)->add(samples); });
  if (!read) return std::unexpected(read.error());
  return (*encoder)->finish();
}

runtime::Result<void> encode_track(const Profile& profile, source::PcmSource& source, std::uint64_t start,
                                   std::uint64_t end, bool pcm, double gain_db, std::uint32_t pcm_bits,
                                   const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength,
                                   const export_::ExportJob& job, Sink& out, std::size_t threads) {
  source::PcmSource* chain = &source;
  // Declared outside the `if`, as is `gained` below, because `chain` points into them until the
  // writer returns.
  std::optional<denoise::Denoising> denoised;
  if (strength != velmorin_core::export_::Denoise::Off && print != nullptr) {
    denoised.emplace(*chain, *print, strength);
    chain = &*denoised;
  }
  std::optional<Gain> gained;
  // A gain this close to 0 dB adds no wrapper, so the samples reach the writer unchanged.
  if (std::abs(gain_db) > 0.000001) {
    // Decibels to an amplitude factor: -20 dB gives 0.1, and +6 dB about 1.995. Gain wraps the
    // denoised chain, so noise reduction sees the recording at its original level, the one its
    // print is applied to.
    gained.emplace(*chain, static_cast<float>(std::pow(10.0, gain_db / 20.0)));
    chain = &*gained;
  }
  switch (profile.kind) {
    case Profile::Kind::Original:
      return runtime::fail("Original is copied, not encoded");
    case Profile::Kind::Mp3Vbr:
    case Profile::Kind::Mp3Cbr: {
      // The stream is encoded in full before anything is written, so a failed encode leaves `out`
      // untouched. The ID3v2 tag then goes in front of it.
      auto mp3 = encode_mp3(profile, *chain, start, end);
      if (!mp3) return std::unexpected(mp3.error());
      const std::vector<std::uint8_t> tag = export_::id3v2(job);
      if (auto ok = out.write(tag); !ok) return ok;
      return out.write(*mp3);
    }
    case Profile::Kind::Flac:
      return encode_flac(*chain, start, end, flac_bits(pcm, pcm_bits), job, out, threads);
    case Profile::Kind::Wav16:
      return encode_wav16(*chain, start, end, out);
  }
  // Reached only if `kind` holds none of the values listed above.
  return runtime::fail("unknown export format");
}

// ---- whole-file conversions to 16-bit WAV ----

namespace {

// WAV stores its sizes in 32-bit fields, which sets the limit for the results below.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Creating the temporary file and clearing stale ones must use the same suffix, or leftovers would
// not be found.
constexpr std::string_view kPart = "wav.part";

// Copies sample bytes straight from the open recording, without decoding, under the recording's
// own "fmt " body. `total` must be the summed length of the non-empty ranges, since the header is
// written from it before any data.
runtime::Result<void> copy_wav_ranges(runtime::fs::OutputFile& out, int recording, const wav::Layout& layout,
                                      std::span<const FrameRange> ranges, std::uint64_t total, const Progress& progress) {
  const std::uint64_t f = layout.fmt.size();
  const std::uint64_t b = layout.block_align;
  const std::uint64_t frames = layout.frames();
  // A range past the data would leave the declared size larger than what is
  // copied, and a player would read whatever follows as audio.
  for (const auto& [start, end] : ranges) {
    if (end > frames) {
      return runtime::fail(fmt::format("the range {}..{} reaches past the recording's {} frames", start, end, frames));
    }
  }
  // Dividing the limit instead of multiplying `total` keeps the test itself from overflowing. With
  // 4 bytes per frame it allows 1073741823 frames.
  if (total > (std::uint64_t{kMaxU32} / b)) return runtime::fail("the result is larger than 4 GB, which WAV can't hold");
  const std::uint64_t l = b * total;
  // The RIFF size: 4 bytes for "WAVE", two chunk headers of 8, and both chunk bodies padded to
  // even length. A 16-byte format and 3 bytes of data give 20 + 16 + 0 + 3 + 1 = 40.
  const std::uint64_t size = 20 + f + (f % 2) + l + (l % 2);
  if (size > kMaxU32) return runtime::fail("the result is larger than 4 GB, which WAV can't hold");

  const auto head = export_::wav_header(layout.fmt, l);
  if (!head) return runtime::fail("the result is larger than 4 GB, which WAV can't hold");
  if (auto ok = out.write(*head); !ok) return ok;

  std::uint64_t done = 0;
  for (const auto& [start, end] : ranges) {
    const std::uint64_t s = std::min(start, frames);
    const std::uint64_t e = std::min(end, frames);
    // Empty and reversed ranges copy nothing, matching how the caller left them out of `total`.
    if (e > s) {
      // Frames become byte offsets through the frame size: at 4 bytes per frame, 100..150 copies
      // 200 bytes from 400 bytes into the data.
      if (auto ok = out.copy_from(recording, layout.data_start + s * b, (e - s) * b); !ok) return ok;
      done += e - s;
    }
    if (progress) progress(static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
  }
  // RIFF chunks start on even offsets, so odd data, such as one mono 24-bit frame of 3 bytes, is
  // followed by a zero byte that the data size does not count.
  if (l % 2 != 0) {
    const std::uint8_t zero = 0;
    if (auto ok = out.write(std::span(&zero, 1)); !ok) return ok;
  }
  return {};
}

// The decoding counterpart of `copy_wav_ranges`, with the same demand on `total`: the header
// declares that many frames before the first range is read.
runtime::Result<void> decode_wav_ranges(runtime::fs::OutputFile& out, const std::filesystem::path& path, const scan::Scan& scan,
                                        std::span<const FrameRange> ranges, std::uint64_t total,
                                        const Progress& progress) {
  auto opened = source::open_source(path, scan.mp3);
  if (!opened) return runtime::fail(opened.error());
  source::PcmSource& src = **opened;
  const std::uint64_t c = src.channels();
  if (c == 0 || c > 0xffff) return runtime::fail(fmt::format("a WAV file can't hold {} channels", c));
  if (total > (std::uint64_t{kMaxU32} / (2 * c))) return runtime::fail("audio is larger than 4 GB, which WAV can't hold");
  const std::uint64_t data = 2 * c * total;
  if (auto ok = wav16_header(out, static_cast<std::uint16_t>(c), src.sample_rate(), data); !ok) return ok;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(16384);
  std::uint64_t count = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    auto read = source::read_range(src, start, end, [&](std::span<const float> block) -> runtime::Result<void> {
      bytes.clear();
      append_i16(block, bytes);
      if (auto ok = out.write(bytes); !ok) return runtime::fail(ok.error().context("writing WAV"));
      // Counts frames over all ranges, so progress keeps rising from one range to the next instead
      // of restarting.
      count += block.size() / c;
      if (progress) progress(static_cast<float>(static_cast<double>(count) / static_cast<double>(total)));
      return {};
    });
    if (!read) return read;
  }
  return {};
}

}  // namespace

runtime::Result<void> decode_to_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                    const Progress& progress) {
  auto opened = source::GenericSource::open(input);
  if (!opened) return runtime::fail(opened.error());
  source::GenericSource& src = **opened;
  const std::optional<std::uint64_t> total = src.track().frames;
  const std::size_t c = src.channels();
  if (c > 0xffff) return runtime::fail(fmt::format("a WAV file can't hold {} channels", c));
  const auto channels = static_cast<std::uint16_t>(c);

  // Done only after the input has opened, so an unreadable input leaves the output's folder as it
  // was.
  runtime::fs::remove_stale_temps(output, kPart);
  auto created = runtime::fs::OutputFile::create(output, runtime::fs::part_path(output, kPart));
  if (!created) return runtime::fail(created.error());
  runtime::fs::OutputFile& out = *created;
  // The real sizes are only known at the end; until then the header says empty.
  if (auto ok = wav16_header(out, channels, src.sample_rate(), 0); !ok) return ok;

  std::vector<float> block;
  std::vector<std::uint8_t> bytes;
  std::uint64_t written = 0;
  for (;;) {
    block.clear();
    auto more = src.read(block);
    if (!more) return runtime::fail(more.error());
    if (!*more) break;
    bytes.clear();
    append_i16(block, bytes);
    if (auto ok = out.write(bytes); !ok) return runtime::fail(ok.error().context("writing WAV"));
    written += block.size() / c;
    if (progress && total && *total != 0) {
      // The stated length can be lower than what is decoded, so the fraction is capped: 102 frames
      // of a stated 100 report 1.0.
      progress(static_cast<float>(std::min(static_cast<double>(written) / static_cast<double>(*total), 1.0)));
    }
  }
  // Built in memory so that it can be written at offset 0. It has the same length as the
  // placeholder and so replaces exactly that, leaving the samples behind it alone.
  runtime::bytes::MemorySink header;
  if (auto ok = wav16_header(header, channels, src.sample_rate(), written * c * 2); !ok) return ok;
  if (auto ok = out.write_at(0, header.bytes); !ok) return ok;
  return out.commit();
}

runtime::Result<void> write_ranges_to_wav(const std::filesystem::path& path, const scan::Scan& scan,
                                          std::span<const FrameRange> ranges, const std::filesystem::path& output,
                                          const Progress& progress, const runtime::cancel::Stopped& stopped) {
  std::uint64_t total = 0;
  // Reversed ranges count as 0, since their unsigned difference would wrap. A `total` above 0 also
  // keeps the progress fractions from dividing by zero.
  for (const auto& [start, end] : ranges) total += end > start ? end - start : 0;
  if (total == 0) return runtime::fail("nothing to keep");

  runtime::fs::remove_stale_temps(output, kPart);
  auto created = runtime::fs::OutputFile::create(output, runtime::fs::part_path(output, kPart));
  if (!created) return runtime::fail(created.error());
  runtime::fs::OutputFile& out = *created;
  // Set before the first byte is written, so a stop can take effect during the whole copy or
  // decode.
  out.stop_when(stopped);
  // Any failure before the rename drops `out`, which removes its temporary file.
  auto recording = file::File::open(path);
  if (!recording) return runtime::fail(recording.error());
  // A failure here is not returned: a recording that is no readable WAV simply takes the decoding
  // branch.
  auto layout = wav::Layout::read(*recording);
  // Compressed WAVs (ADPCM) have no byte offset per frame: they are decoded.
  if (layout && !scan.mp3 && layout->copyable()) {
    if (auto ok = copy_wav_ranges(out, recording->fd(), *layout, ranges, total, progress); !ok) return ok;
  } else if (auto ok = decode_wav_ranges(out, path, scan, ranges, total, progress); !ok) {
    return ok;
  }
  return out.commit();
}

// ---- the B of an A/B comparison ----

runtime::Result<std::vector<float>> preview(const Profile& profile, source::PcmSource& source, std::uint64_t start,
                                            std::uint64_t end, bool pcm, std::uint32_t pcm_bits,
                                            const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength) {
  // Like the chain in `encode_track` but without gain, so the preview stays at the recording's
  // level.
  std::optional<denoise::Denoising> denoised;
  source::PcmSource* chain = &source;
  if (strength != velmorin_core::export_::Denoise::Off && print) {
    denoised.emplace(source, *print, strength);
    chain = &*denoised;
  }
  const std::uint64_t c = chain->channels();
  if (c == 0) return runtime::fail("the recording has no audio channels");
  // Checked before the subtraction below, which would wrap.
  if (end < start) return runtime::fail(fmt::format("the range ends at frame {} before it starts at {}", end, start));
  const std::uint64_t expected = (end - start) * c;

  switch (profile.kind) {
    case Profile::Kind::Mp3Vbr:
    case Profile::Kind::Mp3Cbr: {
      if (c > 2) return runtime::fail("A/B needs a mono or stereo source");
      auto mp3 = encode_mp3(profile, *chain, start, end);
      if (!mp3) return runtime::fail(mp3.error());
      auto decoded = roundtrip::decode_mp3(*mp3);
      if (!decoded) return decoded;
      const std::uint64_t got = decoded->size();
      // The distance between two unsigned counts, subtracted in the order that cannot wrap.
      const std::uint64_t off = got > expected ? got - expected : expected - got;
      // Up to two frames of difference are accepted, 4 samples in stereo. A stream resampled from
      // 48000 to 44100 Hz would be 7800 samples short for one stereo second and is refused.
      if (off > 2 * c) return runtime::fail("the encoded preview doesn't line up with the source (resampled?)");
      // Cuts the surplus or pads with silence, so the result has exactly the length of the
      // source's range.
      decoded->resize(static_cast<std::size_t>(expected), 0.0f);
      return decoded;
    }
    // WAV and FLAC store integers without further loss, so rounding to their bit depth is the
    // whole round trip and no encoder runs.
    case Profile::Kind::Wav16: return roundtrip::quantised(*chain, start, end, 16);
    case Profile::Kind::Flac: return roundtrip::quantised(*chain, start, end, flac_bits(pcm, pcm_bits));
    // `encode_track` refuses this kind, but a preview of it is possible and is rendered at 24
    // bits.
    case Profile::Kind::Original: return roundtrip::quantised(*chain, start, end, 24);
  }
  return runtime::fail("unknown export format");
}

}  // namespace velmorin_audio::transcode
