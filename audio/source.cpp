#include "audio/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <string_view>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <fmt/format.h>

#include "audio/av_error.hpp"
#include "audio/mp4.hpp"
#include "audio/wav.hpp"
#include "runtime/number.hpp"

namespace velmorin_audio::source {

namespace {

constexpr int kReadAhead = 65536;
constexpr std::uint64_t kChunkFrames = 4096;

// A damaged packet is dropped and decoding goes on. Decoders report damage as
// invalid data, but the AAC decoder reads random bytes as features it does not
// implement and says so instead; either way only that packet is lost.
bool damaged_packet(int err) { return err == AVERROR_INVALIDDATA || err == AVERROR_PATCHWELCOME; }

int slice_read(void* opaque, std::uint8_t* buf, int size) {
  auto* slice = static_cast<FileSlice*>(opaque);
  auto n = slice->read(std::span(buf, static_cast<std::size_t>(size)));
  if (!n) return n.error().code() ? AVERROR(n.error().code().value()) : AVERROR(EIO);
  if (*n == 0) return AVERROR_EOF;
  return static_cast<int>(*n);
}

std::int64_t slice_seek(void* opaque, std::int64_t offset, int whence) {
  auto* slice = static_cast<FileSlice*>(opaque);
  if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(slice->len());
  auto pos = slice->seek(offset, whence & ~AVSEEK_FORCE);
  if (!pos) return AVERROR(EINVAL);
  return static_cast<std::int64_t>(*pos);
}

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// Frames per block of the ADPCM kinds that WAV files carry, whose container
// timestamps are unusable after a seek: positions are whole blocks instead.
std::uint64_t adpcm_frames_per_block(const AVCodecParameters* p) {
  const std::uint64_t ch = static_cast<std::uint64_t>(std::max(p->ch_layout.nb_channels, 1));
  const std::uint64_t align = static_cast<std::uint64_t>(std::max(p->block_align, 0));
  if (p->codec_id == AV_CODEC_ID_ADPCM_IMA_WAV && p->bits_per_coded_sample == 4 && align > 4 * ch)
    return (align - 4 * ch) * 2 / ch + 1;
  if (p->codec_id == AV_CODEC_ID_ADPCM_MS && align > 7 * ch) return (align - 7 * ch) * 2 / ch + 2;
  return 0;
}

template <class T, class F>
void interleave(const AVFrame* f, std::size_t channels, std::size_t from, std::size_t n, bool planar, F convert,
                std::vector<float>& out) {
  const std::size_t have = static_cast<std::size_t>(std::max(f->ch_layout.nb_channels, 1));
  const std::size_t base = out.size();
  out.resize(base + n * channels);
  float* dst = out.data() + base;
  if (planar) {
    for (std::size_t c = 0; c < channels; ++c) {
      const T* src = reinterpret_cast<const T*>(f->extended_data[std::min(c, have - 1)]) + from;
      for (std::size_t i = 0; i < n; ++i) dst[i * channels + c] = convert(src[i]);
    }
  } else if (have == channels) {
    const T* src = reinterpret_cast<const T*>(f->data[0]) + from * have;
    for (std::size_t i = 0; i < n * channels; ++i) dst[i] = convert(src[i]);
  } else {
    const T* src = reinterpret_cast<const T*>(f->data[0]) + from * have;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < channels; ++c) dst[i * channels + c] = convert(src[i * have + std::min(c, have - 1)]);
  }
}

// Appends frames [from, from + n) of a decoded frame as interleaved f32 with
// `channels` channels (a frame with another channel count is mapped channel by
// channel, repeating its last one).
bool append_frame(const AVFrame* f, std::size_t channels, std::size_t from, std::size_t n, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_FLT:
      interleave<float>(f, channels, from, n, planar, [](float v) { return v; }, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      interleave<double>(f, channels, from, n, planar, [](double v) { return static_cast<float>(v); }, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      interleave<std::int16_t>(f, channels, from, n, planar, [](std::int16_t v) { return v * (1.0f / 32768.0f); }, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      interleave<std::int32_t>(
          f, channels, from, n, planar, [](std::int32_t v) { return v * (1.0f / 2147483648.0f); }, out);
      return true;
    case AV_SAMPLE_FMT_U8:
      interleave<std::uint8_t>(
          f, channels, from, n, planar, [](std::uint8_t v) { return (int(v) - 128) * (1.0f / 128.0f); }, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      interleave<std::int64_t>(
          f, channels, from, n, planar,
          [](std::int64_t v) { return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0); }, out);
      return true;
    default:
      return false;
  }
}

}  // namespace

runtime::Result<void> read_range(PcmSource& source, std::uint64_t start, std::uint64_t end, const OnBlock& each) {
  if (auto ok = source.seek(start); !ok) return ok;
  const std::uint64_t c = source.channels();
  std::uint64_t remaining = end > start ? (end - start) * c : 0;
  std::vector<float> block;
  block.reserve(8192);
  while (remaining > 0) {
    block.clear();
    auto more = source.read(block);
    if (!more) return runtime::fail(std::move(more.error()));
    // Nothing appended counts as the end too, so that a source that stalls cannot keep us here.
    if (!*more || block.empty())
      return runtime::fail(fmt::format("the recording ended {} samples early", remaining / c));
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
    if (auto ok = each(std::span<const float>(block.data(), take)); !ok) return ok;
    remaining -= take;
  }
  return {};
}

void quiet_decoder_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// ---- FileSlice ----

runtime::Result<std::size_t> FileSlice::read(std::span<std::uint8_t> buf) {
  if (pos_ >= len_) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len_ - pos_));
  auto n = file::read_at(file_.fd(), start_ + pos_, buf.first(want));
  if (!n) return runtime::fail(n.error());
  pos_ += *n;
  return *n;
}

runtime::Result<std::uint64_t> FileSlice::seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos_);
  else if (whence == SEEK_END) base = static_cast<std::int64_t>(len_);
  else if (whence != SEEK_SET) return runtime::fail(runtime::Error("invalid seek", std::make_error_code(std::errc::invalid_argument)));
  std::int64_t to;
  if (__builtin_add_overflow(base, offset, &to) || to < 0)
    return runtime::fail(runtime::Error("seek before start", std::make_error_code(std::errc::invalid_argument)));
  pos_ = static_cast<std::uint64_t>(to);
  return pos_;
}

// ---- Decoding ----

struct Decoding::State {
  std::unique_ptr<FileSlice> slice;
  AVIOContext* pb = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  TrackParams track;
  std::uint64_t bytes_read = 0;
  bool eof_sent = false;
  bool ended = false;
  // Frames decoded but not yet delivered: the first one, decoded at opening
  // for its timestamp, and those a seek decoded to find out where it landed.
  std::deque<AVFrame*> ahead;
  // The timestamp of the first decoded frame: frame 0 of the recording, whatever
  // the container says about encoder delay or pre-skip.
  std::optional<std::int64_t> origin;
  std::int64_t data_start = -1;  // byte offset of the first packet, for block-exact ADPCM seeks
  // Uncompressed WAV: packets are cut from the data chunk here, so that the
  // format reader never probes the samples for other codecs at the first read
  // (most of a second), and a position is a byte offset.
  struct Raw {
    std::uint64_t start = 0;  // the first byte of the samples
    std::uint64_t end = 0;    // just past the last whole frame
    std::uint64_t pos = 0;    // the next byte to read
    std::uint64_t block = 0;  // bytes per frame
  };
  std::optional<Raw> raw;
  // Where the track's tick is longer than a frame (milliseconds in Matroska,
  // WebM, FLV and ASF), a timestamp places a frame only to within a tick, and
  // rounding to whole frames is wrong for a codec whose frames differ in
  // length (Vorbis). Every frame begins at a multiple of the grain, though (a
  // common divisor of the frame lengths), and the container's timestamps are
  // the frames' positions plus one fixed offset K, rounded one way: with T
  // frames per tick, ts × T − position − K lies in [0, T). The frames at the
  // start, whose positions are known, bound K; the frames after a seek then
  // bound where they lie, closely enough to pick the one multiple of the grain.
  struct Clock {
    double tick = 1.0;  // T
    double k_lo = -HUGE_VAL;
    double k_hi = HUGE_VAL;
    std::uint64_t grain = 0;  // 0 until a frame was seen
  };
  std::optional<Clock> clock;

  // Moves `frame` to the end of `ahead`; false when out of memory.
  [[nodiscard]] bool keep_frame() {
    AVFrame* kept = av_frame_alloc();
    if (!kept) return false;
    av_frame_move_ref(kept, frame);
    ahead.push_back(kept);
    return true;
  }
  void drop_ahead() {
    for (AVFrame*& f : ahead) av_frame_free(&f);
    ahead.clear();
  }

  ~State() {
    drop_ahead();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    if (pb) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
  }
};

Decoding::Decoding(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoding::Decoding(Decoding&&) noexcept = default;
Decoding& Decoding::operator=(Decoding&&) noexcept = default;
Decoding::~Decoding() = default;

const TrackParams& Decoding::track() const { return s_->track; }
std::uint64_t Decoding::bytes_read() const { return s_->bytes_read; }

namespace {

// Opens the format reader over `slice`, probed with the path's extension as a hint.
runtime::Result<std::unique_ptr<Decoding::State>> open_input(std::unique_ptr<FileSlice> slice, const std::string& url) {
  quiet_decoder_log();
  auto s = std::make_unique<Decoding::State>();
  s->slice = std::move(slice);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
  if (!buffer) return runtime::fail("out of memory");
  s->pb = avio_alloc_context(buffer, kReadAhead, 0, s->slice.get(), slice_read, nullptr, slice_seek);
  if (!s->pb) {
    av_free(buffer);
    return runtime::fail("out of memory");
  }
  s->pb->seekable = AVIO_SEEKABLE_NORMAL;
  s->fmt = avformat_alloc_context();
  if (!s->fmt) return runtime::fail("out of memory");
  s->fmt->pb = s->pb;
  s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  // Recordings on disk are never trimmed: the frames of the file are the frames
  // everyone counts, edit lists included.
  av_dict_set(&opts, "ignore_editlist", "1", 0);
  // An MP3's table of contents places a seek only to a 256th of the file and
  // then claims the asked time; without it the reader counts the frames.
  av_dict_set(&opts, "usetoc", "0", 0);
  int r = avformat_open_input(&s->fmt, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    s->fmt = nullptr;
    return runtime::fail(runtime::Error(av_error::text(r)).context("unsupported or corrupt audio file"));
  }
  s->data_start = avio_tell(s->pb);
  return s;
}

const AVStream* first_audio(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* p = fmt->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE && p->sample_rate > 0)
      return fmt->streams[i];
  }
  return nullptr;
}

// A new decoder for the chosen track. A seek starts one afresh rather than
// flushing the old: some decoders (AAC) keep state through a flush, and then
// a seek to 0 would not give the samples of the first read.
runtime::Result<void> open_decoder(Decoding::State& s) {
  const AVStream* st = s.fmt->streams[s.stream];
  const AVCodecParameters* p = st->codecpar;
  const AVCodec* codec = avcodec_find_decoder(p->codec_id);
  if (!codec)
    return runtime::fail(
        runtime::Error(fmt::format("no decoder for {}", avcodec_get_name(p->codec_id))).context("unsupported codec"));
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return runtime::fail("out of memory");
  int r = avcodec_parameters_to_context(ctx, p);
  if (r >= 0) {
    ctx->pkt_timebase = st->time_base;
    ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    r = avcodec_open2(ctx, codec, nullptr);
  }
  if (r < 0) {
    avcodec_free_context(&ctx);
    return runtime::fail(runtime::Error(av_error::text(r)).context("unsupported codec"));
  }
  avcodec_free_context(&s.ctx);
  s.ctx = ctx;
  return {};
}

runtime::Result<Decoding::State*> from_format(Decoding::State& s) {
  const std::string_view name = s.fmt->iformat->name;
  // Raw MPEG audio and WAV state everything in their headers; other containers
  // may need a frame decoded to know their real rate and layout.
  const bool header_only = name == "mp3" || name == "wav";
  if (!header_only || !first_audio(s.fmt)) {
    int r = avformat_find_stream_info(s.fmt, nullptr);
    if (r < 0 && !first_audio(s.fmt))
      return runtime::fail(runtime::Error(av_error::text(r)).context("unsupported or corrupt audio file"));
  }
  const AVStream* st = first_audio(s.fmt);
  if (!st) return runtime::fail("no audio track");
  s.stream = st->index;
  for (unsigned i = 0; i < s.fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != s.stream) s.fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecParameters* p = st->codecpar;
  s.pkt = av_packet_alloc();
  s.frame = av_frame_alloc();
  if (!s.pkt || !s.frame) return runtime::fail("out of memory");
  if (auto ok = open_decoder(s); !ok) return runtime::fail(ok.error());

  TrackParams& t = s.track;
  t.sample_rate = static_cast<std::uint32_t>(p->sample_rate);
  t.channels = static_cast<std::size_t>(std::max(p->ch_layout.nb_channels, 1));
  if (st->time_base.num > 0 && st->time_base.den > 0)
    t.time_base = TimeBase{static_cast<std::uint32_t>(st->time_base.num), static_cast<std::uint32_t>(st->time_base.den)};
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && t.time_base)
    t.frames = static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, p->sample_rate}));
  if (is_pcm(p->codec_id)) {
    int bits = av_get_bits_per_sample(p->codec_id);
    if (bits <= 0) bits = p->bits_per_coded_sample;
    if (bits > 0) t.bits_per_sample = static_cast<std::uint32_t>(bits);
  }
  if (const AVCodecDescriptor* d = avcodec_descriptor_get(p->codec_id)) t.codec_short_name = d->name;
  const int bits = av_get_bits_per_sample(p->codec_id);
  if (name == "wav" && is_pcm(p->codec_id) && bits > 0 && bits % 8 == 0 && s.data_start >= 0 &&
      p->block_align == p->ch_layout.nb_channels * bits / 8 && p->block_align > 0) {
    const std::uint64_t block = static_cast<std::uint64_t>(p->block_align);
    // The samples are the ones the export's byte copy reads, so that a
    // header the recorder never finished means the same length everywhere.
    // A file of another RIFF kind (RF64) keeps what the format reader found.
    auto layout = wav::Layout::read(s.slice->file());
    if (layout && layout->block_align == block) {
      s.raw = Decoding::State::Raw{layout->data_start, layout->data_start + layout->frames() * block,
                                   layout->data_start, block};
    } else {
      const std::uint64_t start = static_cast<std::uint64_t>(s.data_start);
      const std::uint64_t size = s.slice->len() > start ? s.slice->len() - start : 0;
      std::uint64_t frames = size / block;
      if (st->duration != AV_NOPTS_VALUE && st->duration >= 0)
        frames = std::min(frames, static_cast<std::uint64_t>(st->duration));
      s.raw = Decoding::State::Raw{start, start + frames * block, start, block};
    }
    s.origin = 0;
  }
  return &s;
}

}  // namespace

runtime::Result<Decoding> Decoding::probe(const std::filesystem::path& path) {
  auto f = file::File::open(path);
  if (!f) return runtime::fail(f.error());
  auto size = f->size();
  if (!size) return runtime::fail(size.error().context(fmt::format("opening {}", path.string())));
  auto slice = std::make_unique<FileSlice>(std::move(*f), 0, *size);
  auto s = open_input(std::move(slice), path.string());
  if (!s) return runtime::fail(s.error());
  if (auto r = from_format(**s); !r) return runtime::fail(r.error());
  return Decoding(std::move(*s));
}

namespace {

constexpr std::uint64_t kRawPacketFrames = 4096;

// The next packet of the chosen track into `s.pkt`: 0, AVERROR_EOF at the end,
// or the reader's error.
int next_packet(Decoding::State& s) {
  if (!s.raw) {
    for (;;) {
      int r = av_read_frame(s.fmt, s.pkt);
      if (r == AVERROR_EOF || (r < 0 && avio_feof(s.pb) && !s.pb->error)) return AVERROR_EOF;
      if (r < 0) return r;
      if (s.pkt->stream_index == s.stream) return 0;
      av_packet_unref(s.pkt);
    }
  }
  Decoding::State::Raw& w = *s.raw;
  if (w.pos >= w.end) return AVERROR_EOF;
  const std::uint64_t len = std::min(w.end - w.pos, kRawPacketFrames * w.block);
  if (int r = av_new_packet(s.pkt, static_cast<int>(len)); r < 0) return r;
  std::uint64_t got = 0;
  if (s.slice->seek(static_cast<std::int64_t>(w.pos), SEEK_SET)) {
    while (got < len) {
      auto n = s.slice->read(std::span(s.pkt->data + got, static_cast<std::size_t>(len - got)));
      if (!n) {
        av_packet_unref(s.pkt);
        return n.error().code() ? AVERROR(n.error().code().value()) : AVERROR(EIO);
      }
      if (*n == 0) break;
      got += *n;
    }
  }
  got -= got % w.block;
  if (got == 0) {
    av_packet_unref(s.pkt);
    return AVERROR_EOF;  // the file became shorter than its header says
  }
  av_shrink_packet(s.pkt, static_cast<int>(got));
  s.pkt->stream_index = s.stream;
  s.pkt->pts = s.pkt->dts = static_cast<std::int64_t>((w.pos - w.start) / w.block);
  w.pos += got;
  return 0;
}

// The next frame the decoder gives into `s.frame`; false at the end of the stream.
runtime::Result<bool> decode_frame(Decoding::State& s) {
  for (;;) {
    int r = avcodec_receive_frame(s.ctx, s.frame);
    if (r == 0) {
      if (!s.origin) s.origin = s.frame->best_effort_timestamp != AV_NOPTS_VALUE ? s.frame->best_effort_timestamp : 0;
      return true;
    }
    if (r == AVERROR_EOF) {
      s.ended = true;
      return false;
    }
    if (damaged_packet(r)) continue;
    if (r != AVERROR(EAGAIN)) return runtime::fail(runtime::Error(av_error::text(r)).context("decoding audio"));
    if (s.eof_sent) {
      s.ended = true;
      return false;
    }
    r = next_packet(s);
    if (r == AVERROR_EOF) {
      avcodec_send_packet(s.ctx, nullptr);  // drains what the decoder still holds
      s.eof_sent = true;
      continue;
    }
    if (r < 0) return runtime::fail(runtime::Error(av_error::text(r)).context("reading audio"));
    s.bytes_read += static_cast<std::uint64_t>(std::max(s.pkt->size, 0));
    r = avcodec_send_packet(s.ctx, s.pkt);
    av_packet_unref(s.pkt);
    if (damaged_packet(r)) continue;
    if (r < 0 && r != AVERROR(EAGAIN)) return runtime::fail(runtime::Error(av_error::text(r)).context("decoding audio"));
  }
}

// The next frame into `s.frame`, the frames decoded ahead first; false at
// the end of the stream.
runtime::Result<bool> next_frame(Decoding::State& s) {
  if (s.ahead.empty()) return decode_frame(s);
  av_frame_unref(s.frame);
  av_frame_move_ref(s.frame, s.ahead.front());
  av_frame_free(&s.ahead.front());
  s.ahead.pop_front();
  return true;
}

// Frames from the recording's first frame to a timestamp of a track whose
// tick is no longer than a frame.
std::uint64_t frames_to(const Decoding::State& s, std::int64_t ts) {
  const TimeBase tb = *s.track.time_base;
  const std::int64_t origin = s.origin.value_or(0);
  if (ts <= origin) return 0;
  const unsigned __int128 ticks = static_cast<unsigned __int128>(ts - origin);
  const unsigned __int128 scale = static_cast<unsigned __int128>(s.track.sample_rate) * tb.num;
  return static_cast<std::uint64_t>((ticks * scale + tb.den / 2) / tb.den);
}

// The frames per block of a Vorbis stream's short blocks, from the
// identification header in the track's set-up data; 0 when it is not there.
std::uint64_t vorbis_short_block(const AVCodecParameters* p) {
  if (p->codec_id != AV_CODEC_ID_VORBIS || !p->extradata) return 0;
  static constexpr std::uint8_t kId[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
  const std::span<const std::uint8_t> data(p->extradata, static_cast<std::size_t>(std::max(p->extradata_size, 0)));
  const auto at = std::search(data.begin(), data.end(), std::begin(kId), std::end(kId));
  if (data.end() - at < 29) return 0;
  const unsigned exponent = at[28] & 0x0F;
  return exponent >= 6 && exponent <= 13 ? std::uint64_t{1} << exponent : 0;
}

// Every frame a Vorbis decoder gives spans a quarter of each of two blocks,
// so positions are multiples of a quarter short block. Other codecs: the
// frame lengths seen so far (the last frame of a stream may be shorter and
// teaches nothing, so only frames with a successor count).
void learn_grain(Decoding::State& s, std::uint64_t len) {
  if (!s.clock || len == 0) return;
  const std::uint64_t quarter = vorbis_short_block(s.fmt->streams[s.stream]->codecpar) / 4;
  s.clock->grain = quarter > 0 ? quarter : std::gcd(s.clock->grain, len);
}

double ticks_of(const AVFrame* f) { return static_cast<double>(f->best_effort_timestamp); }

// Decodes the first frames into `ahead` and bounds the clock's offset by
// their known positions.
runtime::Result<void> calibrate(Decoding::State& s) {
  constexpr std::size_t kFrames = 64;
  std::uint64_t pos = 0;
  std::uint64_t last_len = 0;
  for (std::size_t i = 0; i < kFrames; ++i) {
    auto got = decode_frame(s);
    if (!got) return runtime::fail(std::move(got.error()));
    if (!*got) break;
    learn_grain(s, last_len);
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(s.frame->nb_samples, 0));
    if (s.frame->best_effort_timestamp != AV_NOPTS_VALUE) {
      Decoding::State::Clock& c = *s.clock;
      const double x = ticks_of(s.frame) * c.tick - static_cast<double>(pos);
      c.k_lo = std::max(c.k_lo, x - c.tick);
      c.k_hi = std::min(c.k_hi, x);
    }
    pos += n;
    last_len = n;
    if (!s.keep_frame()) return runtime::fail("out of memory");
  }
  return {};
}

// After a container seek: decodes frames into `ahead` until it is known at
// which frame of the recording the first of them lies; nothing when the
// stream has ended. `span` is how many frames may be decoded for that.
runtime::Result<std::optional<std::uint64_t>> landed_at(Decoding::State& s, std::uint64_t asked, std::uint64_t span) {
  auto got = decode_frame(s);
  if (!got) return runtime::fail(std::move(got.error()));
  if (!*got) return std::optional<std::uint64_t>();
  const std::int64_t first_ts = s.frame->best_effort_timestamp;
  if (first_ts == AV_NOPTS_VALUE || !s.track.time_base) {
    if (!s.keep_frame()) return runtime::fail("out of memory");
    return std::optional<std::uint64_t>(asked);
  }
  if (!s.clock) {
    if (!s.keep_frame()) return runtime::fail("out of memory");
    return std::optional<std::uint64_t>(frames_to(s, first_ts));
  }
  // The recording's first frame is the only one with the origin's timestamp.
  if (first_ts == s.origin) {
    if (!s.keep_frame()) return runtime::fail("out of memory");
    return std::optional<std::uint64_t>(0);
  }
  const Decoding::State::Clock c = *s.clock;
  double lo = -HUGE_VAL, hi = HUGE_VAL;
  std::uint64_t d = 0;  // frames from the first one decoded
  std::uint64_t last_len = 0;
  for (;;) {
    learn_grain(s, last_len);
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(s.frame->nb_samples, 0));
    if (s.frame->best_effort_timestamp != AV_NOPTS_VALUE) {
      const double x = ticks_of(s.frame) * c.tick - static_cast<double>(d);
      lo = std::max(lo, x - c.k_hi - c.tick);
      hi = std::min(hi, x - c.k_lo);
    }
    d += n;
    last_len = n;
    if (!s.keep_frame()) return runtime::fail("out of memory");
    if (d >= span) break;
    got = decode_frame(s);
    if (!got) return runtime::fail(std::move(got.error()));
    if (!*got) break;
  }
  double at = (lo + hi) / 2;
  if (!std::isfinite(at)) at = std::isfinite(lo) ? lo : std::isfinite(hi) ? hi : static_cast<double>(asked);
  const double grain = static_cast<double>(std::max<std::uint64_t>(s.clock->grain, 1));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::max(std::round(at / grain) * grain, 0.0)));
}

}  // namespace

runtime::Result<bool> Decoding::read(std::vector<float>& out) {
  State& s = *s_;
  if (s.ended && s.ahead.empty()) return false;
  for (;;) {
    auto got = next_frame(s);
    if (!got) return runtime::fail(std::move(got.error()));
    if (!*got) return false;
    const std::uint64_t n = static_cast<std::uint64_t>(std::max(s.frame->nb_samples, 0));
    const std::uint64_t d = std::min(n, skip);
    skip -= d;
    bool appended = false;
    if (n > d) {
      appended = append_frame(s.frame, s.track.channels, static_cast<std::size_t>(d), static_cast<std::size_t>(n - d), out);
    }
    av_frame_unref(s.frame);
    if (appended) return true;
  }
}

// ---- GenericSource ----

runtime::Result<std::unique_ptr<GenericSource>> GenericSource::open(const std::filesystem::path& path) {
  auto d = Decoding::probe(path);
  if (!d) return runtime::fail(d.error());
  const TrackParams t = d->track();
  if (t.sample_rate == 0) return runtime::fail("unknown sample rate");
  // Seeks count from the first decoded frame, so its timestamp is known before
  // any seek; the frame itself is kept for the first read, and so are the
  // frames that bound a coarse clock.
  Decoding::State& s = *d->s_;
  if (!s.origin) {
    if (t.time_base && static_cast<std::uint64_t>(t.sample_rate) * t.time_base->num > t.time_base->den) {
      s.clock = Decoding::State::Clock{static_cast<double>(t.sample_rate) * t.time_base->num / t.time_base->den};
      if (auto ok = calibrate(s); !ok) return runtime::fail(std::move(ok.error()));
    } else {
      auto first = decode_frame(s);
      if (!first) return runtime::fail(std::move(first.error()));
      if (*first && !s.keep_frame()) return runtime::fail("out of memory");
    }
  }
  return std::unique_ptr<GenericSource>(new GenericSource(std::move(*d), t.channels, t.sample_rate, t.time_base));
}

runtime::Result<void> GenericSource::seek(std::uint64_t f) {
  Decoding::State& s = *decoding_.s_;
  if (s.raw) {
    s.drop_ahead();
    avcodec_flush_buffers(s.ctx);
    s.eof_sent = false;
    s.ended = false;
    const std::uint64_t frames = (s.raw->end - s.raw->start) / s.raw->block;
    s.raw->pos = s.raw->start + std::min(f, frames) * s.raw->block;
    decoding_.skip = 0;
    return {};
  }
  const AVCodecParameters* p = s.fmt->streams[s.stream]->codecpar;
  const std::uint64_t per_block = std::string_view(s.fmt->iformat->name) == "wav" && s.data_start >= 0
                                      ? adpcm_frames_per_block(p)
                                      : 0;
  // Decoding starts far enough before the target for the decoder to settle on
  // it: several MP3 frames for the bit reservoir and the overlap, and whatever
  // the codec says it needs on top (80 ms for Opus).
  const std::uint64_t preroll = static_cast<std::uint64_t>(std::max(p->seek_preroll, 0));
  int last = 0;
  for (std::uint64_t back : {8192u, 16384u, 131072u}) {
    back += preroll;
    const std::uint64_t t = f > back ? f - back : 0;
    int r;
    std::uint64_t reached = t;
    if (per_block > 0) {
      const std::uint64_t block = t / per_block;
      reached = block * per_block;
      const std::int64_t pos = s.data_start + static_cast<std::int64_t>(block) * p->block_align;
      r = av_seek_frame(s.fmt, s.stream, pos, AVSEEK_FLAG_BYTE);
    } else {
      std::int64_t ts = static_cast<std::int64_t>(t);
      if (time_base_) {
        ts = static_cast<std::int64_t>(static_cast<unsigned __int128>(t) * time_base_->den /
                                       (static_cast<unsigned __int128>(rate_) * time_base_->num));
      }
      const std::int64_t origin = s.origin.value_or(0);
      // The packet whose frame is the recording's first may need one before
      // it (a Vorbis decoder gives nothing for the first packet it is fed),
      // so the start of the recording is asked for before the origin.
      r = t == 0 ? av_seek_frame(s.fmt, s.stream, origin - 1, AVSEEK_FLAG_BACKWARD) : -1;
      if (r < 0) r = av_seek_frame(s.fmt, s.stream, ts + origin, AVSEEK_FLAG_BACKWARD);
    }
    if (r >= 0) {
      s.drop_ahead();
      if (auto ok = open_decoder(s); !ok) return ok;
      s.eof_sent = false;
      s.ended = false;
      if (per_block == 0) {
        auto at = landed_at(s, t, std::max<std::uint64_t>((f - t) / 2, 1));
        if (!at) return runtime::fail(std::move(at.error()));
        if (!*at) {
          decoding_.skip = 0;
          return {};  // past the end
        }
        reached = **at;
        // Landed after the frame: the next back-off starts further before it.
        if (reached > f && t > 0 && back < 131072 + preroll) continue;
      }
      decoding_.skip = f > reached ? f - reached : 0;
      return {};
    }
    last = r;
    if (f <= back) break;
  }
  if (last == 0) return runtime::fail("could not seek");
  return runtime::fail(runtime::Error(av_error::text(last)).context("could not seek"));
}

// ---- Mp3Source ----

// The decoder is fed the indexed frames themselves, one packet each, so that what
// it delivers never depends on how a demuxer would resynchronise over damage.
struct Mp3Source::Stream {
  file::File file;
  mp3index::Window window;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  std::size_t next = 0;   // the indexed frame to decode next
  std::uint64_t skip = 0;  // frames still to discard from the front

  Stream(file::File f, std::uint64_t size) : file(std::move(f)), window(file.fd(), size) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

Mp3Source::Mp3Source(std::filesystem::path path, std::shared_ptr<const mp3index::Mp3Index> index)
    : path_(std::move(path)), index_(std::move(index)) {}
Mp3Source::~Mp3Source() = default;

runtime::Result<std::unique_ptr<Mp3Source>> Mp3Source::create(std::filesystem::path path,
                                                              std::shared_ptr<const mp3index::Mp3Index> index) {
  std::unique_ptr<Mp3Source> src(new Mp3Source(std::move(path), std::move(index)));
  if (auto r = src->seek(0); !r) return runtime::fail(r.error());
  return src;
}

runtime::Result<void> Mp3Source::seek(std::uint64_t f) {
  const mp3index::Mp3Index& idx = *index_;
  const std::uint64_t spf = std::max<std::uint32_t>(idx.samples_per_frame, 1);
  const std::uint64_t h = f / spf;
  if (h >= idx.offsets.size()) {
    stream_.reset();
    return {};
  }
  auto file = file::File::open(path_);
  if (!file) return runtime::fail(file.error());
  // The frames decoded before the target (two of them, so that the decoder's
  // overlap is primed) and the target itself may take main data from earlier
  // frames: decoding starts at the earliest frame any of them reaches into.
  const std::uint64_t first = h >= 2 ? h - 2 : 0;
  std::uint64_t e = first;
  for (std::uint64_t i = first; i <= h; ++i) {
    auto si = idx.side_info(file->fd(), static_cast<std::size_t>(i));
    if (!si) return runtime::fail(si.error());
    std::uint64_t earliest = i;
    std::uint64_t m = si->main_data_begin;
    if (m > 0 && i > 0) {
      for (std::uint64_t j = i - 1;; --j) {
        auto sj = idx.side_info(file->fd(), static_cast<std::size_t>(j));
        if (!sj) return runtime::fail(sj.error());
        if (m <= sj->main_data_bytes || j == 0) {
          earliest = j;
          break;
        }
        m -= sj->main_data_bytes;
      }
    }
    e = std::min(e, earliest);
  }
  auto size = file->size();
  if (!size) return runtime::fail(size.error().context(fmt::format("opening {}", path_.string())));
  quiet_decoder_log();
  auto s = std::make_unique<Stream>(std::move(*file), *size);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (!codec) return runtime::fail(runtime::Error("no decoder for mp3").context("unsupported codec"));
  s->ctx = avcodec_alloc_context3(codec);
  s->pkt = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->ctx || !s->pkt || !s->frame) return runtime::fail("out of memory");
  if (int r = avcodec_open2(s->ctx, codec, nullptr); r < 0)
    return runtime::fail(runtime::Error(av_error::text(r)).context("unsupported codec"));
  s->next = static_cast<std::size_t>(e);
  s->skip = f - e * spf;
  stream_ = std::move(s);
  return {};
}

runtime::Result<bool> Mp3Source::read(std::vector<float>& out) {
  const mp3index::Mp3Index& idx = *index_;
  const std::size_t spf = std::max<std::uint32_t>(idx.samples_per_frame, 1);
  const std::size_t channels = std::max<std::size_t>(idx.channels, 1);
  while (stream_ && stream_->next < idx.offsets.size()) {
    Stream& s = *stream_;
    const std::size_t i = s.next++;
    const std::uint64_t at = idx.offsets[i];
    auto head = s.window.get(at, 4);
    if (!head) return runtime::fail(runtime::Error("bad frame header in index"));
    auto h = mp3index::parse_header(*head);
    if (!h) return runtime::fail(runtime::Error("bad frame header in index"));
    const std::size_t len = static_cast<std::size_t>(idx.frame_end(i, h->frame_len) - at);
    auto bytes = s.window.get(at, len);
    if (!bytes) return runtime::fail(runtime::Error("the indexed frames run past the end of the file"));
    // The decoder reads a little past a packet's end, so the packet gets its own
    // padded copy of the frame.
    if (int r = av_new_packet(s.pkt, static_cast<int>(len)); r < 0) return runtime::fail(runtime::Error(av_error::text(r)));
    std::memcpy(s.pkt->data, bytes->data(), len);
    int r = avcodec_send_packet(s.ctx, s.pkt);
    av_packet_unref(s.pkt);
    if (r < 0 && !damaged_packet(r)) return runtime::fail(runtime::Error(av_error::text(r)).context("decoding audio"));
    // Exactly one frame's worth comes out of every indexed frame: what the
    // decoder gave, cut or padded with silence to the frame's length, or
    // silence in place of a frame it refused.
    const std::size_t base = out.size();
    std::size_t got = 0;
    while (r >= 0) {
      r = avcodec_receive_frame(s.ctx, s.frame);
      if (r == AVERROR(EAGAIN)) break;
      if (r < 0) {
        if (!damaged_packet(r)) return runtime::fail(runtime::Error(av_error::text(r)).context("decoding audio"));
        break;
      }
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(s.frame->nb_samples, 0)), spf - got);
      if (n > 0 && !append_frame(s.frame, channels, 0, n, out)) out.resize(out.size() + n * channels, 0.0f);
      got += n;
      av_frame_unref(s.frame);
    }
    out.resize(base + spf * channels, 0.0f);
    const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(spf, s.skip));
    s.skip -= d;
    if (d > 0) out.erase(out.begin() + static_cast<std::ptrdiff_t>(base), out.begin() + static_cast<std::ptrdiff_t>(base + d * channels));
    if (d < spf) return true;
  }
  return false;
}

// ---- Silence and MemPcm ----

runtime::Result<void> Silence::seek(std::uint64_t frame) {
  pos_ = std::min(frame, frames_);
  return {};
}

runtime::Result<bool> Silence::read(std::vector<float>& out) {
  const bool more = pos_ < frames_;
  const std::uint64_t n = more ? std::min(frames_ - pos_, kChunkFrames) : 0;
  out.resize(out.size() + static_cast<std::size_t>(n), 0.0f);
  pos_ += n;
  return more;
}

runtime::Result<void> MemPcm::seek(std::uint64_t frame) {
  pos_ = frame;
  return {};
}

runtime::Result<bool> MemPcm::read(std::vector<float>& out) {
  const std::uint64_t end = start_ + samples_->size() / channels_;
  if (pos_ >= end) return false;
  if (pos_ < start_) {
    const std::uint64_t n = std::min(start_ - pos_, kChunkFrames);
    out.resize(out.size() + static_cast<std::size_t>(n * channels_), 0.0f);
    pos_ += n;
    return true;
  }
  const std::uint64_t n = std::min(end - pos_, kChunkFrames);
  const auto from = samples_->begin() + static_cast<std::ptrdiff_t>((pos_ - start_) * channels_);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n * channels_));
  pos_ += n;
  return true;
}

std::uint64_t silence_frames(double secs) { return runtime::saturating_cast<std::uint64_t>(std::round(secs * 48000.0)); }

runtime::Result<std::unique_ptr<PcmSource>> open_source(const std::filesystem::path& path,
                                                        std::shared_ptr<const mp3index::Mp3Index> index) {
  if (index) {
    auto s = Mp3Source::create(path, std::move(index));
    if (!s) return runtime::fail(s.error());
    return std::unique_ptr<PcmSource>(std::move(*s));
  }
  if (auto secs = mp4::silent_video_secs(path)) return std::unique_ptr<PcmSource>(new Silence(silence_frames(*secs)));
  auto s = GenericSource::open(path);
  if (!s) return runtime::fail(s.error());
  return std::unique_ptr<PcmSource>(std::move(*s));
}

}  // namespace velmorin_audio::source
