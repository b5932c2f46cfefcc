#include "audio/transcode.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "audio/file.hpp"
#include "runtime/thread.hpp"

namespace velmorin_audio::transcode {
namespace {

using velmorin_core::export_::Profile;

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

runtime::Result<void> check_range(source::PcmSource& chain, std::uint64_t start, std::uint64_t end) {
  if (end < start) return runtime::fail(fmt::format("the range ends at frame {} before it starts at {}", end, start));
  if (chain.channels() == 0) return runtime::fail("the recording has no audio channels");
  return {};
}

}  // namespace

// Done in double so that the rounding is exact.
std::int32_t quantise(float sample, double scale, double lo, double hi) {
  const double v = static_cast<double>(sample) * scale;
  if (v != v) return 0;
  const double r = std::clamp(v + std::copysign(0.5, v), lo, hi);
  return static_cast<std::int32_t>(r);
}

runtime::Result<void> MemorySink::write(std::span<const std::uint8_t> more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return {};
}

std::size_t Gain::channels() const { return inner_->channels(); }

std::uint32_t Gain::sample_rate() const { return inner_->sample_rate(); }

runtime::Result<void> Gain::seek(std::uint64_t frame) { return inner_->seek(frame); }

runtime::Result<bool> Gain::read(std::vector<float>& out) {
  const std::size_t before = out.size();
  auto more = inner_->read(out);
  for (std::size_t i = before; i < out.size(); ++i) out[i] *= factor_;
  return more;
}

FlacFeed::FlacFeed(source::PcmSource& source, std::uint32_t bits, std::uint64_t samples,
                   std::optional<runtime::Error>& failure)
    : source_(&source), failure_(&failure), bits_(bits), remaining_(samples) {
  floats_.reserve(8192);
}

std::size_t FlacFeed::fill(std::size_t frames) {
  const std::size_t c = source_->channels();
  const std::size_t wanted = frames * c;
  const double scale = std::ldexp(1.0, static_cast<int>(bits_) - 1);
  const double lo = -scale;
  const double hi = scale - 1.0;
  ints_.clear();
  while (remaining_ > 0 && ints_.size() < wanted) {
    if (read_pos_ >= floats_.size()) {
      floats_.clear();
      read_pos_ = 0;
      auto more = source_->read(floats_);
      if (!more) {
        *failure_ = more.error();
        break;
      }
      if (!*more) {
        *failure_ = runtime::Error("the recording ended early");
        break;
      }
    }
    const std::size_t take = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(wanted - ints_.size()), floats_.size() - read_pos_, remaining_});
    const std::size_t base = ints_.size();
    ints_.resize(base + take);
    std::int32_t* dst = ints_.data() + base;
    const float* src = floats_.data() + read_pos_;
    for (std::size_t i = 0; i < take; ++i) dst[i] = quantise(src[i], scale, lo, hi);
    read_pos_ += take;
    remaining_ -= take;
  }
  return c == 0 ? 0 : ints_.size() / c;
}

runtime::Result<void> wav16_header(Sink& out, std::uint16_t channels, std::uint32_t rate, std::uint64_t data_bytes) {
  if (data_bytes + 36 > std::numeric_limits<std::uint32_t>::max())
    return runtime::fail("audio is larger than 4 GB, which WAV can't hold");
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, static_cast<std::uint32_t>(data_bytes + 36));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, rate);
  put_u32(h.data() + 28, static_cast<std::uint32_t>(std::uint64_t{rate} * channels * 2));
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, static_cast<std::uint32_t>(data_bytes));
  return out.write(h);
}

runtime::Result<void> encode_wav16(source::PcmSource& chain, std::uint64_t start, std::uint64_t end, Sink& out) {
  if (auto ok = check_range(chain, start, end); !ok) return ok;
  const std::uint64_t c = chain.channels();
  const std::uint64_t frames = end - start;
  // The size check must not itself overflow for absurd ranges.
  if (frames > (std::uint64_t{1} << 40) || c > 0xffff) return runtime::fail("audio is larger than 4 GB, which WAV can't hold");
  if (auto ok = wav16_header(out, static_cast<std::uint16_t>(c), chain.sample_rate(), 2 * c * frames); !ok) return ok;
  if (auto ok = chain.seek(start); !ok) return ok;
  std::vector<float> samples;
  samples.reserve(8192);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(16384);
  std::uint64_t remaining = c * frames;
  while (remaining > 0) {
    samples.clear();
    auto more = chain.read(samples);
    if (!more) return std::unexpected(more.error());
    if (!*more || samples.empty())
      return runtime::fail(fmt::format("the recording ended {} samples early", remaining / c));
    const std::size_t take = std::min<std::uint64_t>(remaining, samples.size());
    bytes.resize(take * 2);
    for (std::size_t i = 0; i < take; ++i) {
      const auto v = static_cast<std::uint16_t>(quantise(samples[i], 32768.0, -32768.0, 32767.0));
      bytes[2 * i] = static_cast<std::uint8_t>(v);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    if (auto ok = out.write(bytes); !ok) return runtime::fail(std::move(ok.error()).context("writing WAV"));
    remaining -= take;
  }
  return {};
}

namespace {

struct FlacEncoder {
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  ~FlacEncoder() {
    if (e != nullptr) FLAC__stream_encoder_delete(e);
  }
};

struct FlacMetadata {
  FLAC__StreamMetadata* m = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  ~FlacMetadata() {
    if (m != nullptr) FLAC__metadata_object_delete(m);
  }
};

std::string flac_state(FLAC__StreamEncoder* e) {
  const auto state = FLAC__stream_encoder_get_state(e);
  if (state == FLAC__STREAM_ENCODER_VERIFY_DECODER_ERROR) return "verification failed";
  return FLAC__StreamEncoderStateString[state];
}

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

std::vector<std::uint8_t> vorbis_comment_body(const std::vector<std::string>& comments) {
  std::vector<std::uint8_t> body;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  static constexpr std::string_view vendor = "velmorin";
  u32(static_cast<std::uint32_t>(vendor.size()));
  body.insert(body.end(), vendor.begin(), vendor.end());
  u32(static_cast<std::uint32_t>(comments.size()));
  for (const auto& c : comments) {
    u32(static_cast<std::uint32_t>(c.size()));
    body.insert(body.end(), c.begin(), c.end());
  }
  return body;
}

// Where the comment block's header sits in the stream, and its body length.
struct CommentBlock {
  std::size_t at;
  std::size_t len;
};

runtime::Result<CommentBlock> find_comment_block(const std::vector<std::uint8_t>& stream) {
  std::size_t pos = 4;
  for (;;) {
    if (pos + 4 > stream.size()) return runtime::fail("FLAC output: no comment block was written");
    const std::uint8_t head = stream[pos];
    const std::size_t len = (std::size_t{stream[pos + 1]} << 16) | (std::size_t{stream[pos + 2]} << 8) | stream[pos + 3];
    if (pos + 4 + len > stream.size()) return runtime::fail("FLAC output: a metadata block runs past the end");
    if ((head & 0x7f) == 4) return CommentBlock{pos, len};
    if ((head & 0x80) != 0) return runtime::fail("FLAC output: no comment block was written");
    pos += 4 + len;
  }
}

constexpr std::uint32_t kFlacBlock = 4096;

// The stream's checksums: CRC-8 (polynomial 0x07) over a frame header and
// CRC-16 (polynomial 0x8005) over a whole frame, both starting from 0.
struct FlacCrcTables {
  std::array<std::uint8_t, 256> crc8{};
  std::array<std::uint16_t, 256> crc16{};
  FlacCrcTables() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c8 = i;
      unsigned c16 = i << 8;
      for (int b = 0; b < 8; ++b) {
        c8 = (c8 & 0x80) != 0 ? (c8 << 1) ^ 0x07 : c8 << 1;
        c16 = (c16 & 0x8000) != 0 ? (c16 << 1) ^ 0x8005 : c16 << 1;
      }
      crc8[i] = static_cast<std::uint8_t>(c8);
      crc16[i] = static_cast<std::uint16_t>(c16);
    }
  }
};

const FlacCrcTables& flac_crc() {
  static const FlacCrcTables tables;
  return tables;
}

std::uint8_t flac_crc8(const std::uint8_t* p, std::size_t n) {
  const auto& t = flac_crc().crc8;
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = t[crc ^ p[i]];
  return crc;
}

std::uint16_t flac_crc16(const std::uint8_t* p, std::size_t n) {
  const auto& t = flac_crc().crc16;
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = static_cast<std::uint16_t>((crc << 8) ^ t[(crc >> 8) ^ p[i]]);
  return crc;
}

// Length of the UTF-8-style coded number that begins with `b`; 0 if none does.
std::size_t coded_number_length(std::uint8_t b) {
  if (b < 0x80) return 1;
  for (std::size_t n = 2; n <= 7; ++n) {
    const unsigned mask = 0xffu << (7 - n);  // n leading ones, then a zero
    if ((b & (mask & 0xff)) == ((mask << 1) & 0xff)) return n;
  }
  return 0;
}

void put_coded_number(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::size_t n = 2;
  while (n < 7 && v >= (std::uint64_t{1} << (5 * n + 1))) ++n;
  out.push_back(static_cast<std::uint8_t>((0xff00u >> n) | (v >> (6 * (n - 1)))));
  for (std::size_t i = n - 1; i-- > 0;) out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> (6 * i)) & 0x3f)));
}

// Copies one whole frame of a fixed-block stream into `out` as frame number
// `number`: the header gets the new number and its CRC-8, the frame its CRC-16.
// False when `frame` is not laid out as a frame.
bool renumber_frame(std::span<const std::uint8_t> frame, std::uint64_t number, std::vector<std::uint8_t>& out) {
  out.clear();
  if (frame.size() < 8 || frame[0] != 0xff || (frame[1] & 0xfe) != 0xf8) return false;
  const std::size_t coded = coded_number_length(frame[4]);
  if (coded == 0) return false;
  const unsigned size_code = frame[2] >> 4;
  const unsigned rate_code = frame[2] & 0x0f;
  const std::size_t extra = (size_code == 6 ? 1 : size_code == 7 ? 2 : 0) +
                            (rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0);
  const std::size_t header_end = 4 + coded + extra;  // where the CRC-8 sits
  if (header_end + 1 + 2 > frame.size()) return false;
  out.insert(out.end(), frame.begin(), frame.begin() + 4);
  put_coded_number(out, number);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(4 + coded),
             frame.begin() + static_cast<std::ptrdiff_t>(header_end));
  out.push_back(flac_crc8(out.data(), out.size()));
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(header_end + 1), frame.end() - 2);
  const std::uint16_t crc = flac_crc16(out.data(), out.size());
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return true;
}

// The MD5 of the audio as STREAMINFO holds it: every sample, interleaved, as
// little-endian signed integers of bits / 8 bytes.
class AudioMd5 {
 public:
  explicit AudioMd5(std::uint32_t bits) : bytes_(bits / 8), ctx_(av_md5_alloc()) {
    if (ctx_ != nullptr) av_md5_init(ctx_);
  }
  ~AudioMd5() { av_free(ctx_); }
  AudioMd5(const AudioMd5&) = delete;
  AudioMd5& operator=(const AudioMd5&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  void add(const std::int32_t* samples, std::size_t n) {
    packed_.resize(n * bytes_);
    std::uint8_t* p = packed_.data();
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint32_t>(samples[i]);
      for (std::size_t b = 0; b < bytes_; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
    }
    av_md5_update(ctx_, packed_.data(), packed_.size());
  }
  std::array<std::uint8_t, 16> digest() {
    std::array<std::uint8_t, 16> d{};
    av_md5_final(ctx_, d.data());
    return d;
  }

 private:
  std::size_t bytes_;
  AVMD5* ctx_;
  std::vector<std::uint8_t> packed_;
};

// A block of interleaved integer samples on its way to an encoder.
struct FlacBlock {
  std::vector<std::int32_t> samples;
  std::size_t frames = 0;
};

// One of the encoders that share a stream: it receives every `workers`-th
// block, starting with block `index`, and its frames come out numbered as if it
// had encoded them all.
struct FlacWorker {
  std::size_t index = 0;
  std::size_t workers = 1;
  std::deque<FlacBlock> input;        // guarded by the run's lock
  std::condition_variable has_input;  // input arrived, ended, or the run stops
  std::vector<std::uint8_t> header;   // the metadata its encoder wrote at the start
  std::uint64_t frames_out = 0;       // frames its encoder has written
  struct FlacRun* run = nullptr;
  FlacEncoder enc;
};

// What the reader, the encoders and the collecting thread share.
struct FlacRun {
  std::mutex lock;
  // Each waiting thread has a signal of its own, so that a block or a frame
  // wakes only the one thread it concerns.
  std::condition_variable has_room;    // for the reader: an encoder took a block
  std::condition_variable has_frame;   // for the collector: a frame or an encoder's end
  std::map<std::uint64_t, std::vector<std::uint8_t>> frames;  // encoded, not yet collected
  std::vector<std::vector<std::uint8_t>> spare_frames;
  std::vector<FlacBlock> spare_blocks;
  bool input_ended = false;     // the reader has handed out its last block
  std::size_t encoders_done = 0;
  bool stop = false;            // an encoder failed (or threads could not start): everyone ends
  std::optional<std::string> encoder_failure;
};

FLAC__StreamEncoderWriteStatus worker_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n,
                                            uint32_t samples, uint32_t, void* data) {
  auto* w = static_cast<FlacWorker*>(data);
  const std::span<const std::uint8_t> bytes(buffer, n);
  if (samples == 0) {
    // Metadata, written once at the start (no seek callback: never rewritten).
    if (w->frames_out == 0) w->header.insert(w->header.end(), bytes.begin(), bytes.end());
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  FlacRun& run = *w->run;
  std::vector<std::uint8_t> out;
  {
    std::lock_guard guard(run.lock);
    if (!run.spare_frames.empty()) {
      out = std::move(run.spare_frames.back());
      run.spare_frames.pop_back();
    }
  }
  const std::uint64_t number = w->frames_out * w->workers + w->index;
  ++w->frames_out;
  if (w->workers == 1) {
    out.assign(bytes.begin(), bytes.end());
  } else if (!renumber_frame(bytes, number, out)) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  std::lock_guard guard(run.lock);
  run.frames.emplace(number, std::move(out));
  run.has_frame.notify_one();
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Applies the stream's settings to one encoder; false when one is refused.
bool configure_flac(FLAC__StreamEncoder* e, std::size_t channels, std::uint32_t bits, std::uint32_t rate,
                    std::uint64_t frames) {
  return FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(std::min<std::size_t>(channels, 0xffffffffu))) &&
         FLAC__stream_encoder_set_bits_per_sample(e, bits) && FLAC__stream_encoder_set_sample_rate(e, rate) &&
         FLAC__stream_encoder_set_compression_level(e, 5) && FLAC__stream_encoder_set_blocksize(e, kFlacBlock) &&
         FLAC__stream_encoder_set_max_lpc_order(e, 10) && FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
         FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
         FLAC__stream_encoder_set_total_samples_estimate(e, frames);
}

// How many encoders share a stream of `blocks` blocks: one per core, and never
// more than there are blocks.
std::size_t flac_workers(std::uint64_t blocks) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(blocks, 1, std::min<std::size_t>(cores, 8)));
}

void put_be(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

runtime::Result<void> encode_flac(source::PcmSource& chain, std::uint64_t start, std::uint64_t end, std::uint32_t bits,
                                  const export_::ExportJob& job, Sink& out) {
  if (auto ok = check_range(chain, start, end); !ok) return ok;
  const std::size_t c = chain.channels();
  const std::uint64_t frames_wanted = end - start;
  const std::size_t workers = flac_workers((frames_wanted + kFlacBlock - 1) / kFlacBlock);

  // Frames are independent of each other, so several encoders with the same
  // settings each take every n-th block; their frames are renumbered into one
  // stream, whose STREAMINFO (sizes, length, MD5) is filled in here. The run's
  // state outlives the encoders, which may still write while being deleted.
  FlacRun run;
  std::vector<std::unique_ptr<FlacWorker>> pool;
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<FlacWorker>();
    if (w->enc.e == nullptr) return runtime::fail("FLAC settings: could not create the encoder");
    if (!configure_flac(w->enc.e, c, bits, chain.sample_rate(), frames_wanted))
      return runtime::fail(fmt::format("FLAC settings: {}", flac_state(w->enc.e)));
    w->index = i;
    w->workers = workers;
    w->run = &run;
    pool.push_back(std::move(w));
  }

  const std::vector<std::string> comments = flac_comments(job);
  FlacMetadata meta;
  if (meta.m == nullptr) return runtime::fail("could not create the comment block");
  for (const auto& text : comments) {
    FLAC__StreamMetadata_VorbisComment_Entry entry{static_cast<FLAC__uint32>(text.size()),
                                                   reinterpret_cast<FLAC__byte*>(const_cast<char*>(text.data()))};
    if (!FLAC__metadata_object_vorbiscomment_append_comment(meta.m, entry, /*copy=*/true))
      return runtime::fail("could not add a comment to the comment block");
  }
  FLAC__StreamMetadata* blocks[] = {meta.m};
  if (!FLAC__stream_encoder_set_metadata(pool[0]->enc.e, blocks, 1)) return runtime::fail(flac_state(pool[0]->enc.e));

  for (auto& w : pool) {
    // No seek callback: the metadata is written once, and filled in below.
    const auto init = FLAC__stream_encoder_init_stream(w->enc.e, worker_write, nullptr, nullptr, nullptr, w.get());
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
        return runtime::fail(fmt::format("FLAC settings: {}", flac_state(w->enc.e)));
      return runtime::fail(fmt::format("FLAC settings: {}", FLAC__StreamEncoderInitStatusString[init]));
    }
  }
  AudioMd5 md5(bits);
  if (!md5.ok()) return runtime::fail("FLAC encoding: out of memory");

  std::vector<std::uint8_t> stream = std::move(pool[0]->header);
  if (stream.size() < 42 || std::memcmp(stream.data(), "fLaC", 4) != 0 || (stream[4] & 0x7f) != 0)
    return runtime::fail("FLAC output: the stream does not begin with STREAMINFO");
  // Room for the stream at a typical ratio, so that growing it rarely copies.
  stream.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(frames_wanted * c * (bits / 8) * 3 / 4 + 65536, std::uint64_t{1} << 34)));

  std::optional<runtime::Error> failure;
  std::uint64_t frames_read = 0;
  std::uint64_t blocks_read = 0;
  // The next block of the range into `into`; 0 frames at the end or on a failure.
  auto next_block = [&](FlacFeed& feed, std::vector<std::int32_t>& into) -> std::size_t {
    const std::size_t frames = feed.fill(kFlacBlock);
    if (frames == 0 || failure) return 0;
    into.assign(feed.samples().begin(), feed.samples().end());
    md5.add(into.data(), into.size());
    frames_read += frames;
    ++blocks_read;
    return frames;
  };
  // Ends the run for every thread; called with the lock held.
  auto stop_all = [&] {
    run.stop = true;
    run.has_room.notify_all();
    run.has_frame.notify_all();
    for (auto& w : pool) w->has_input.notify_all();
  };
  auto fail_encoder = [&](FlacWorker& w) {
    std::lock_guard guard(run.lock);
    if (!run.encoder_failure) run.encoder_failure = flac_state(w.enc.e);
    stop_all();
  };

  // Encoders hold one block back and frames are collected in order, so each
  // encoder gets a few blocks queued to stay busy.
  constexpr std::size_t kQueued = 4;
  auto read_blocks = [&] {
    FlacFeed feed(chain, bits, static_cast<std::uint64_t>(c) * frames_wanted, failure);
    for (std::uint64_t i = 0;; ++i) {
      FlacWorker& w = *pool[i % workers];
      FlacBlock block;
      {
        std::unique_lock guard(run.lock);
        run.has_room.wait(guard, [&] { return run.stop || w.input.size() < kQueued; });
        if (run.stop) break;
        if (!run.spare_blocks.empty()) {
          block = std::move(run.spare_blocks.back());
          run.spare_blocks.pop_back();
        }
      }
      block.frames = next_block(feed, block.samples);
      if (block.frames == 0) break;
      std::lock_guard guard(run.lock);
      w.input.push_back(std::move(block));
      w.has_input.notify_one();
    }
    std::lock_guard guard(run.lock);
    run.input_ended = true;
    for (auto& w : pool) w->has_input.notify_one();
  };
  auto encode_blocks = [&](FlacWorker& w) {
    bool finish = false;
    for (;;) {
      FlacBlock block;
      {
        std::unique_lock guard(run.lock);
        w.has_input.wait(guard, [&] { return run.stop || !w.input.empty() || run.input_ended; });
        if (run.stop) break;
        if (w.input.empty()) {
          finish = true;
          break;
        }
        block = std::move(w.input.front());
        w.input.pop_front();
        run.has_room.notify_one();
      }
      const bool ok = FLAC__stream_encoder_process_interleaved(w.enc.e, block.samples.data(),
                                                               static_cast<uint32_t>(block.frames)) != 0;
      {
        std::lock_guard guard(run.lock);
        run.spare_blocks.push_back(std::move(block));
      }
      if (!ok) {
        fail_encoder(w);
        break;
      }
    }
    // Writes the block the encoder held back.
    if (finish && !FLAC__stream_encoder_finish(w.enc.e)) fail_encoder(w);
    std::lock_guard guard(run.lock);
    ++run.encoders_done;
    run.has_frame.notify_one();
  };

  std::uint64_t collected = 0;
  std::uint32_t min_frame = 0xffffff;  // as libFLAC leaves it for a stream without frames
  std::uint32_t max_frame = 0;
  auto collect_frames = [&] {
    for (;;) {
      std::vector<std::uint8_t> frame;
      {
        std::unique_lock guard(run.lock);
        run.has_frame.wait(guard, [&] {
          return run.stop || run.encoders_done == workers || run.frames.contains(collected);
        });
        auto it = run.frames.find(collected);
        if (run.stop || it == run.frames.end()) break;
        frame = std::move(it->second);
        run.frames.erase(it);
      }
      stream.insert(stream.end(), frame.begin(), frame.end());
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), 0xffffff));
      min_frame = std::min(min_frame, size);
      max_frame = std::max(max_frame, size);
      ++collected;
      std::lock_guard guard(run.lock);
      run.spare_frames.push_back(std::move(frame));
    }
  };
  // The same steps one after the other on this thread, every frame collected
  // at the end.
  auto in_line = [&](bool read) {
    if (read) {
      FlacFeed feed(chain, bits, static_cast<std::uint64_t>(c) * frames_wanted, failure);
      std::vector<std::int32_t> samples;
      for (std::uint64_t i = 0;; ++i) {
        const std::size_t frames = next_block(feed, samples);
        if (frames == 0) break;
        FlacWorker& w = *pool[i % workers];
        if (!FLAC__stream_encoder_process_interleaved(w.enc.e, samples.data(), static_cast<uint32_t>(frames))) {
          fail_encoder(w);
          break;
        }
      }
    }
    for (auto& w : pool)
      if (!run.stop && !FLAC__stream_encoder_finish(w->enc.e)) fail_encoder(*w);
    run.encoders_done = workers;
    collect_frames();
  };

  const auto sought = chain.seek(start);
  if (!sought) failure = sought.error();
  if (!sought || frames_wanted == 0) {
    in_line(false);
  } else {
    // The source is read by one thread alone, each encoder runs on a thread of
    // its own and this one collects their frames.
    std::vector<std::thread> threads;
    for (auto& w : pool) {
      auto t = runtime::thread::spawn("velmorin-flac", [&encode_blocks, &w] { encode_blocks(*w); });
      if (!t) break;
      threads.push_back(std::move(*t));
    }
    if (threads.size() == workers) {
      if (auto t = runtime::thread::spawn("velmorin-flac", read_blocks); t) threads.push_back(std::move(*t));
    }
    if (threads.size() == workers + 1) {
      collect_frames();
      for (auto& t : threads) t.join();
    } else {
      // Not every thread could start: those that did end before touching
      // their encoders, and everything runs here.
      {
        std::lock_guard guard(run.lock);
        stop_all();
      }
      for (auto& t : threads) t.join();
      run.stop = false;
      run.encoders_done = 0;
      in_line(true);
    }
  }

  if (run.encoder_failure) return runtime::fail(fmt::format("FLAC encoding: {}", *run.encoder_failure));
  if (failure) return runtime::fail(std::move(*failure).context("reading audio for FLAC"));
  if (collected != blocks_read) return runtime::fail("FLAC encoding: frames went missing between the encoders");

  // STREAMINFO: the fixed block size as both minimum and maximum (the short
  // last block notwithstanding), the frame sizes, the length and the MD5.
  std::uint8_t* info = stream.data() + 8;
  put_be(info + 0, kFlacBlock, 2);
  put_be(info + 2, kFlacBlock, 2);
  put_be(info + 4, min_frame, 3);
  put_be(info + 7, max_frame, 3);
  const std::uint64_t total = frames_read < (std::uint64_t{1} << 36) ? frames_read : 0;
  info[13] = static_cast<std::uint8_t>((info[13] & 0xf0) | (total >> 32));
  put_be(info + 14, total & 0xffffffffu, 4);
  const auto digest = md5.digest();
  std::memcpy(info + 18, digest.data(), digest.size());

  // libFLAC always writes its own vendor string into the comment block; the
  // block goes out rewritten with ours. Nothing in the stream points at byte
  // offsets after it (no seek table is written), so the frames may move.
  const auto block = find_comment_block(stream);
  if (!block) return std::unexpected(block.error());
  const std::vector<std::uint8_t> body = vorbis_comment_body(comments);
  if (body.size() >= (1u << 24)) return runtime::fail("FLAC output: the comments are too long");
  const std::uint8_t head[4] = {stream[block->at], static_cast<std::uint8_t>(body.size() >> 16),
                                static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  const std::span<const std::uint8_t> all(stream);
  if (auto ok = out.write(all.first(block->at)); !ok) return ok;
  if (auto ok = out.write(head); !ok) return ok;
  if (auto ok = out.write(body); !ok) return ok;
  return out.write(all.subspan(block->at + 4 + block->len));
}

namespace {

struct Lame {
  lame_global_flags* g = lame_init();
  ~Lame() {
    if (g != nullptr) lame_close(g);
  }
};

std::string lame_error(int code) {
  switch (code) {
    case -1:
      return "the output buffer is too small";
    case -2:
      return "out of memory";
    case -3:
      return "the encoder was not set up";
    case -4:
      return "psychoacoustic model failure";
    default:
      return fmt::format("LAME error {}", code);
  }
}

std::uint32_t mp3_out_rate(std::uint32_t rate) {
  static constexpr std::uint32_t kept[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  for (const auto r : kept)
    if (r == rate) return rate;
  return rate % 44100 == 0 ? 44100 : 48000;
}

std::uint16_t cbr_rate(std::uint16_t kbps) {
  static constexpr std::uint16_t rates[] = {96, 112, 128, 160, 192, 224, 256, 320};
  for (const auto r : rates)
    if (r >= kbps) return r;
  return 320;
}

}  // namespace

runtime::Result<std::vector<std::uint8_t>> encode_mp3(const Profile& profile, source::PcmSource& chain,
                                                      std::uint64_t start, std::uint64_t end) {
  if (auto ok = check_range(chain, start, end); !ok) return std::unexpected(ok.error());
  const std::size_t c = chain.channels();
  const std::uint32_t rate = chain.sample_rate();
  Lame lame;
  if (lame.g == nullptr) return runtime::fail("could not start the MP3 encoder");
  lame_global_flags* g = lame.g;
  if (int r = lame_set_num_channels(g, static_cast<int>(std::min<std::size_t>(c, 2))); r < 0)
    return runtime::fail(fmt::format("MP3 channels: {}", lame_error(r)));
  if (int r = lame_set_in_samplerate(g, static_cast<int>(std::min<std::uint32_t>(rate, 2147483647))); r < 0)
    return runtime::fail(fmt::format("MP3 sample rate: {}", lame_error(r)));
  if (int r = lame_set_out_samplerate(g, static_cast<int>(mp3_out_rate(rate))); r < 0)
    return runtime::fail(fmt::format("MP3 output rate: {}", lame_error(r)));
  int r = 0;
  if (profile.kind == Profile::Kind::Mp3Vbr) {
    r = lame_set_VBR(g, vbr_mtrh);
    if (r >= 0) r = lame_set_VBR_q(g, std::min<int>(profile.quality, 9));
  } else if (profile.kind == Profile::Kind::Mp3Cbr) {
    r = lame_set_VBR(g, vbr_off);
    if (r >= 0) r = lame_set_brate(g, cbr_rate(profile.kbps));
  } else {
    return runtime::fail("the MP3 encoder needs an MP3 format");
  }
  if (r >= 0) r = lame_set_quality(g, 2);
  if (r >= 0) r = lame_set_bWriteVbrTag(g, 1);
  if (r < 0) return runtime::fail(lame_error(r));
  if (int ir = lame_init_params(g); ir < 0) return runtime::fail(fmt::format("MP3 encoder: {}", lame_error(ir)));

  if (auto ok = chain.seek(start); !ok) return std::unexpected(ok.error());
  std::vector<float> samples;
  samples.reserve(8192);
  std::vector<float> stereo;
  std::vector<std::uint8_t> mp3;
  std::size_t used = 0;
  std::uint64_t remaining = static_cast<std::uint64_t>(c) * (end - start);
  auto room = [&](std::size_t extra) {
    if (mp3.size() < used + extra) mp3.resize(used + extra);
  };
  while (remaining > 0) {
    samples.clear();
    auto more = chain.read(samples);
    if (!more) return std::unexpected(more.error());
    if (!*more || samples.empty())
      return runtime::fail(fmt::format("the recording ended {} samples early", remaining / c));
    const std::size_t n = std::min<std::uint64_t>(remaining, samples.size());
    const std::size_t frames = n / c;
    room(frames + (frames + 3) / 4 + 7200);
    auto* buf = mp3.data() + used;
    const int cap = static_cast<int>(std::min<std::size_t>(mp3.size() - used, 0x7fffffff));
    int got;
    if (c == 1) {
      got = lame_encode_buffer_ieee_float(g, samples.data(), nullptr, static_cast<int>(frames), buf, cap);
    } else if (c == 2) {
      got = lame_encode_buffer_interleaved_ieee_float(g, samples.data(), static_cast<int>(frames), buf, cap);
    } else {
      stereo.resize(frames * 2);
      for (std::size_t f = 0; f < frames; ++f) {
        stereo[2 * f] = samples[f * c];
        stereo[2 * f + 1] = samples[f * c + 1];
      }
      got = lame_encode_buffer_interleaved_ieee_float(g, stereo.data(), static_cast<int>(frames), buf, cap);
    }
    if (got < 0) return runtime::fail(fmt::format("MP3 encoding: {}", lame_error(got)));
    used += static_cast<std::size_t>(got);
    remaining -= n;
  }
  room(7200);
  const int flushed = lame_encode_flush(g, mp3.data() + used, static_cast<int>(std::min<std::size_t>(mp3.size() - used, 0x7fffffff)));
  if (flushed < 0) return runtime::fail(fmt::format("MP3 flush: {}", lame_error(flushed)));
  used += static_cast<std::size_t>(flushed);
  mp3.resize(used);

  const std::size_t tag_size = lame_get_lametag_frame(g, nullptr, 0);
  if (tag_size > 0) {
    std::vector<std::uint8_t> tag(tag_size);
    const std::size_t written = lame_get_lametag_frame(g, tag.data(), tag.size());
    // LAME left a placeholder of exactly this size at the start of the stream.
    if (written > 0 && written <= mp3.size()) std::memcpy(mp3.data(), tag.data(), written);
  }
  return mp3;
}

runtime::Result<void> encode_track(const Profile& profile, source::PcmSource& source, std::uint64_t start,
                                   std::uint64_t end, bool pcm, double gain_db, std::uint32_t pcm_bits,
                                   const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength,
                                   const export_::ExportJob& job, Sink& out) {
  source::PcmSource* chain = &source;
  std::optional<denoise::Denoising> denoised;
  if (strength != velmorin_core::export_::Denoise::Off && print != nullptr) {
    denoised.emplace(*chain, *print, strength);
    chain = &*denoised;
  }
  std::optional<Gain> gained;
  if (std::abs(gain_db) > 0.000001) {
    gained.emplace(*chain, static_cast<float>(std::pow(10.0, gain_db / 20.0)));
    chain = &*gained;
  }
  switch (profile.kind) {
    case Profile::Kind::Original:
      return runtime::fail("Original is copied, not encoded");
    case Profile::Kind::Mp3Vbr:
    case Profile::Kind::Mp3Cbr: {
      auto mp3 = encode_mp3(profile, *chain, start, end);
      if (!mp3) return std::unexpected(mp3.error());
      const std::vector<std::uint8_t> tag = export_::id3v2(job);
      if (auto ok = out.write(tag); !ok) return ok;
      return out.write(*mp3);
    }
    case Profile::Kind::Flac:
      return encode_flac(*chain, start, end, pcm && pcm_bits >= 17 ? 24 : 16, job, out);
    case Profile::Kind::Wav16:
      return encode_wav16(*chain, start, end, out);
  }
  return runtime::fail("unknown export format");
}

// ---- whole-file conversions to 16-bit WAV ----

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The temporary file of a WAV being written: buffered writes of 8192 bytes,
// forced to disk before it is renamed over the output.
class WavFile final : public Sink {
 public:
  ~WavFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  static runtime::Result<std::unique_ptr<WavFile>> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return runtime::fail(runtime::Error::from_errno(errno).context(fmt::format("creating {}", path.string())));
    auto file = std::unique_ptr<WavFile>(new WavFile(fd));
    return file;
  }

  runtime::Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (buffer_.size() + bytes.size() > kBuffer) {
      if (auto ok = flush(); !ok) return ok;
    }
    if (bytes.size() >= kBuffer) return write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  runtime::Result<void> flush() {
    auto ok = write_all(buffer_);
    buffer_.clear();
    return ok;
  }

  // Copies `len` bytes of `from` at `offset` to the end of what was written,
  // inside the kernel where it can.
  runtime::Result<void> copy_from(int from, std::uint64_t offset, std::uint64_t len) {
    if (auto ok = flush(); !ok) return ok;
    auto in = static_cast<off_t>(offset);
    while (len > 0) {
      const ssize_t n = ::copy_file_range(from, &in, fd_, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 30)), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) return copy_by_reading(from, in, len);
        return runtime::fail_errno(errno);
      }
      if (n == 0) return runtime::fail("the recording is shorter than its WAV header says");
      len -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  runtime::Result<void> rewind() {
    if (auto ok = flush(); !ok) return ok;
    if (::lseek(fd_, 0, SEEK_SET) < 0) return runtime::fail_errno(errno);
    return {};
  }

  // Flushes, forces the data to disk and closes.
  runtime::Result<void> finish() {
    if (auto ok = flush(); !ok) return ok;
    if (::fsync(fd_) != 0) return runtime::fail_errno(errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return runtime::fail_errno(errno);
    return {};
  }

 private:
  static constexpr std::size_t kBuffer = 8192;
  explicit WavFile(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }

  runtime::Result<void> write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return runtime::fail_errno(errno);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  runtime::Result<void> copy_by_reading(int from, off_t offset, std::uint64_t len) {
    std::vector<std::uint8_t> chunk(1 << 16);
    while (len > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, chunk.size()));
      auto got = file::read_at(from, static_cast<std::uint64_t>(offset), std::span(chunk.data(), want));
      if (!got) return runtime::fail(got.error());
      if (*got == 0) return runtime::fail("the recording is shorter than its WAV header says");
      if (auto ok = write_all(std::span(chunk.data(), *got)); !ok) return ok;
      offset += static_cast<off_t>(*got);
      len -= *got;
    }
    return {};
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// "cut.wav" is written as "cut.wav.part".
std::filesystem::path part_path(const std::filesystem::path& output) {
  auto temp = output;
  temp.replace_extension("wav.part");
  return temp;
}

// Appends `samples` as 16-bit little-endian integers to `bytes`.
void append_i16(std::span<const float> samples, std::vector<std::uint8_t>& bytes) {
  for (float s : samples) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(quantise(s, 32768.0, -32768.0, 32767.0)));
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
}

runtime::Result<void> rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& output) {
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    return runtime::fail(runtime::Error::from_errno(errno).context(fmt::format("renaming to {}", output.string())));
  }
  return {};
}

runtime::Result<void> copy_wav_ranges(WavFile& out, int recording, const export_::WavLayout& layout,
                                      std::span<const FrameRange> ranges, std::uint64_t total, const Progress& progress) {
  const std::uint64_t f = layout.fmt.size();
  const std::uint64_t b = layout.block_align;
  const std::uint64_t frames = layout.data_len / b;
  // A range past the data would leave the declared size larger than what is
  // copied, and a player would read whatever follows as audio.
  for (const auto& [start, end] : ranges) {
    if (end > frames) {
      return runtime::fail(fmt::format("the range {}..{} reaches past the recording's {} frames", start, end, frames));
    }
  }
  if (total > (std::uint64_t{kMaxU32} / b)) return runtime::fail("the result is larger than 4 GB, which WAV can't hold");
  const std::uint64_t l = b * total;
  const std::uint64_t size = 20 + f + (f % 2) + l + (l % 2);
  if (size > kMaxU32) return runtime::fail("the result is larger than 4 GB, which WAV can't hold");

  std::vector<std::uint8_t> head;
  auto put = [&](std::string_view tag) { head.insert(head.end(), tag.begin(), tag.end()); };
  auto put32 = [&](std::uint64_t v) {
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put("RIFF");
  put32(size);
  put("WAVEfmt ");
  put32(f);
  head.insert(head.end(), layout.fmt.begin(), layout.fmt.end());
  if (f % 2 != 0) head.push_back(0);
  put("data");
  put32(l);
  if (auto ok = out.write(head); !ok) return ok;

  std::uint64_t done = 0;
  for (const auto& [start, end] : ranges) {
    const std::uint64_t s = std::min(start, frames);
    const std::uint64_t e = std::min(end, frames);
    if (e > s) {
      if (auto ok = out.copy_from(recording, layout.data_start + s * b, (e - s) * b); !ok) return ok;
      done += e - s;
    }
    if (progress) progress(static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
  }
  if (l % 2 != 0) {
    const std::uint8_t zero = 0;
    if (auto ok = out.write(std::span(&zero, 1)); !ok) return ok;
  }
  return {};
}

runtime::Result<void> decode_wav_ranges(WavFile& out, const std::filesystem::path& path, const scan::Scan& scan,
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

  std::vector<float> block;
  block.reserve(8192);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(16384);
  std::uint64_t count = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    if (auto ok = src.seek(start); !ok) return ok;
    std::uint64_t remaining = (end - start) * c;
    while (remaining > 0) {
      block.clear();
      auto more = src.read(block);
      if (!more) return runtime::fail(more.error());
      if (!*more) return runtime::fail(fmt::format("the recording ended {} samples early", remaining / c));
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
      bytes.clear();
      append_i16(std::span(block.data(), take), bytes);
      if (auto ok = out.write(bytes); !ok) return runtime::fail(ok.error().context("writing WAV"));
      remaining -= take;
      count += take / c;
      if (progress) progress(static_cast<float>(static_cast<double>(count) / static_cast<double>(total)));
    }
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

  const auto temp = part_path(output);
  auto created = WavFile::create(temp);
  if (!created) return runtime::fail(created.error());
  WavFile& out = **created;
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
      progress(static_cast<float>(std::min(static_cast<double>(written) / static_cast<double>(*total), 1.0)));
    }
  }
  if (auto ok = out.rewind(); !ok) return ok;
  if (auto ok = wav16_header(out, channels, src.sample_rate(), written * c * 2); !ok) return ok;
  if (auto ok = out.finish(); !ok) return ok;
  return rename_into_place(temp, output);
}

runtime::Result<void> write_ranges_to_wav(const std::filesystem::path& path, const scan::Scan& scan,
                                          std::span<const FrameRange> ranges, const std::filesystem::path& output,
                                          const Progress& progress) {
  std::uint64_t total = 0;
  for (const auto& [start, end] : ranges) total += end > start ? end - start : 0;
  if (total == 0) return runtime::fail("nothing to keep");

  const auto temp = part_path(output);
  auto created = WavFile::create(temp);
  if (!created) return runtime::fail(created.error());
  auto written = [&]() -> runtime::Result<void> {
    auto recording = file::File::open(path);
    if (!recording) return runtime::fail(recording.error());
    auto layout = export_::WavLayout::read(*recording);
    // Compressed WAVs (ADPCM) have no byte offset per frame: they are decoded.
    if (layout && !scan.mp3 && layout->copyable()) {
      if (auto ok = copy_wav_ranges(**created, recording->fd(), *layout, ranges, total, progress); !ok) return ok;
    } else if (auto ok = decode_wav_ranges(**created, path, scan, ranges, total, progress); !ok) {
      return ok;
    }
    return (*created)->finish();
  }();
  if (!written) {
    created->reset();
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return written;
  }
  return rename_into_place(temp, output);
}

// ---- the B of an A/B comparison ----

namespace {

std::string av_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// An MP3 held in memory, read by the decoding library through a custom reader.
struct MemoryInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* in = static_cast<MemoryInput*>(opaque);
    const std::size_t n = std::min(static_cast<std::size_t>(size), in->bytes.size() - in->pos);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, in->bytes.data() + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* in = static_cast<MemoryInput*>(opaque);
    const auto size = static_cast<std::int64_t>(in->bytes.size());
    if (whence == AVSEEK_SIZE) return size;
    std::int64_t to = offset;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: to += static_cast<std::int64_t>(in->pos); break;
      case SEEK_END: to += size; break;
      default: return -1;
    }
    if (to < 0 || to > size) return -1;
    in->pos = static_cast<std::size_t>(to);
    return to;
  }
};

// Appends a decoded frame's samples, interleaved, as f32.
void append_frame(const AVFrame* frame, std::vector<float>& out) {
  const int ch = frame->ch_layout.nb_channels;
  const int n = frame->nb_samples;
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  auto sample = [&](int c, int i) -> float {
    const int plane = planar ? c : 0;
    const int at = planar ? i : i * ch + c;
    const std::uint8_t* d = frame->extended_data[plane];
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(d)[at];
      case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(d)[at]);
      case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const std::int16_t*>(d)[at]) / 32768.0f;
      case AV_SAMPLE_FMT_S32:
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(d)[at]) / 2147483648.0);
      default: return 0.0f;
    }
  };
  out.reserve(out.size() + static_cast<std::size_t>(n) * static_cast<std::size_t>(ch));
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < ch; ++c) out.push_back(sample(c, i));
  }
}

// Decodes an MP3 held in memory with the encoder delay and padding of its
// information frame removed (the library's gapless trimming).
runtime::Result<std::vector<float>> decode_mp3_bytes(std::span<const std::uint8_t> mp3) {
  source::quiet_decoder_log();
  MemoryInput input{mp3};
  constexpr int kIoBuffer = 65536;
  auto* io_buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
  if (!io_buffer) return runtime::fail("out of memory for the preview decoder");
  AVIOContext* io = avio_alloc_context(io_buffer, kIoBuffer, 0, &input, &MemoryInput::read, nullptr, &MemoryInput::seek);
  if (!io) {
    av_free(io_buffer);
    return runtime::fail("out of memory for the preview decoder");
  }
  AVFormatContext* format = avformat_alloc_context();
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto cleanup = [&] {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  };
  auto failed = [&](std::string message) {
    cleanup();
    return runtime::fail(std::move(message));
  };
  if (!format || !packet || !frame) return failed("out of memory for the preview decoder");
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // No file name, so no hint: the probe looks at the bytes.
  if (int err = avformat_open_input(&format, nullptr, nullptr, nullptr); err < 0) {
    format = nullptr;  // freed by the failed open
    return failed(av_text(err));
  }
  if (int err = avformat_find_stream_info(format, nullptr); err < 0) return failed(av_text(err));
  const int track = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return failed("no track");
  const AVCodecParameters* params = format->streams[track]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
  if (!decoder) return failed("no decoder for the encoded preview");
  codec = avcodec_alloc_context3(decoder);
  if (!codec) return failed("out of memory for the preview decoder");
  if (int err = avcodec_parameters_to_context(codec, params); err < 0) return failed(av_text(err));
  if (int err = avcodec_open2(codec, decoder, nullptr); err < 0) return failed(av_text(err));

  std::vector<float> samples;
  auto drain = [&]() -> int {
    for (;;) {
      const int err = avcodec_receive_frame(codec, frame);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
      if (err < 0) return err;
      append_frame(frame, samples);
      av_frame_unref(frame);
    }
  };
  for (;;) {
    const int got = av_read_frame(format, packet);
    if (got == AVERROR_EOF) break;
    if (got < 0) return failed(av_text(got));
    if (packet->stream_index != track) {
      av_packet_unref(packet);
      continue;
    }
    const int sent = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (sent < 0) return failed(av_text(sent));
    if (int err = drain(); err < 0) return failed(av_text(err));
  }
  if (int err = avcodec_send_packet(codec, nullptr); err < 0 && err != AVERROR_EOF) return failed(av_text(err));
  if (int err = drain(); err < 0) return failed(av_text(err));
  cleanup();
  return samples;
}

// What the WAV and FLAC encoders would store at `bits`, back as floats.
runtime::Result<std::vector<float>> quantised(source::PcmSource& chain, std::uint64_t start, std::uint64_t end,
                                              std::uint32_t bits) {
  const std::uint64_t c = chain.channels();
  const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
  if (auto ok = chain.seek(start); !ok) return runtime::fail(ok.error());
  std::vector<float> out;
  std::uint64_t remaining = (end - start) * c;
  out.reserve(static_cast<std::size_t>(remaining));
  std::vector<float> block;
  block.reserve(8192);
  while (remaining > 0) {
    block.clear();
    auto more = chain.read(block);
    if (!more) return runtime::fail(more.error());
    if (!*more) return runtime::fail(fmt::format("the recording ended {} samples early", remaining / c));
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
    for (std::size_t i = 0; i < take; ++i) {
      out.push_back(static_cast<float>(quantise(block[i], scale, -scale, scale - 1.0) / scale));
    }
    remaining -= take;
  }
  return out;
}

}  // namespace

runtime::Result<std::vector<float>> preview(const Profile& profile, source::PcmSource& source, std::uint64_t start,
                                            std::uint64_t end, bool pcm, std::uint32_t pcm_bits,
                                            const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength) {
  std::optional<denoise::Denoising> denoised;
  source::PcmSource* chain = &source;
  if (strength != velmorin_core::export_::Denoise::Off && print) {
    denoised.emplace(source, *print, strength);
    chain = &*denoised;
  }
  const std::uint64_t c = chain->channels();
  if (c == 0) return runtime::fail("the recording has no audio channels");
  if (end < start) return runtime::fail(fmt::format("the range ends at frame {} before it starts at {}", end, start));
  const std::uint64_t expected = (end - start) * c;

  if (profile.kind == Profile::Kind::Mp3Vbr || profile.kind == Profile::Kind::Mp3Cbr) {
    if (c > 2) return runtime::fail("A/B needs a mono or stereo source");
    auto mp3 = encode_mp3(profile, *chain, start, end);
    if (!mp3) return runtime::fail(mp3.error());
    auto decoded = decode_mp3_bytes(*mp3);
    if (!decoded) return decoded;
    const std::uint64_t got = decoded->size();
    const std::uint64_t off = got > expected ? got - expected : expected - got;
    if (off > 2 * c) return runtime::fail("the encoded preview doesn't line up with the source (resampled?)");
    decoded->resize(static_cast<std::size_t>(expected), 0.0f);
    return decoded;
  }
  std::uint32_t bits = 24;
  if (profile.kind == Profile::Kind::Wav16) bits = 16;
  if (profile.kind == Profile::Kind::Flac) bits = pcm && pcm_bits >= 17 ? 24 : 16;
  return quantised(*chain, start, end, bits);
}

}  // namespace velmorin_audio::transcode
