/*
 * Produces the samples that come back from an export, as interleaved floats. decode_mp3() feeds
 * bytes in memory to libavformat through MemoryInput, passes the packets of one audio track to the
 * decoder and collects its frames with append_frame(). quantised() instead reads a source block by
 * block, rounds each sample to the integer grid and scales it back. Both return the whole result
 * at once, or an error and no partial samples.
 */
#include "audio/roundtrip.hpp"

#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "audio/av_error.hpp"

namespace velmorin_audio::roundtrip {
namespace {

// An MP3 held in memory, read by the decoding library through a custom reader.
struct MemoryInput {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  // Hands over at most what is left, so the library may get fewer bytes than it asked for. The end
  // is reported as AVERROR_EOF, since a read callback must not return 0 for it.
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
    // A query for the total size, which must leave the read position alone.
    if (whence == AVSEEK_SIZE) return size;
    std::int64_t to = offset;
    // AVSEEK_FORCE is a flag that may be combined with the origin, so it is masked off before the
    // comparison.
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: to += static_cast<std::int64_t>(in->pos); break;
      case SEEK_END: to += size; break;
      default: return -1;
    }
    // A target equal to the size is accepted and makes the next read report the end. Keeping pos
    // within the size also keeps the subtraction in read() from wrapping.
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
  // Planar formats hold each channel in its own plane, packed ones interleave them in plane 0. In
  // stereo, channel 1 of sample 3 is element 3 of plane 1, or element 3 x 2 + 1 = 7 of plane 0.
  auto sample = [&](int c, int i) -> float {
    const int plane = planar ? c : 0;
    const int at = planar ? i : i * ch + c;
    const std::uint8_t* d = frame->extended_data[plane];
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(d)[at];
      case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(d)[at]);
      case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const std::int16_t*>(d)[at]) / 32768.0f;
      case AV_SAMPLE_FMT_S32:
        // Divided in double, because a float cannot hold every 32-bit integer exactly; the one
        // rounding happens in the final cast.
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(d)[at]) / 2147483648.0);
      default: return 0.0f;
    }
  };
  // The buffer grows by doubling: reserving each frame's own samples would
  // copy everything decoded so far again at every frame.
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < ch; ++c) out.push_back(sample(c, i));
  }
}

}  // namespace

// The library's gapless trimming removes the delay and padding.
runtime::Result<std::vector<float>> decode_mp3(std::span<const std::uint8_t> mp3) {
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
  // Usable from whichever stage failed, as these functions accept pointers that are still null.
  // The format goes first because it reads through io.
  auto cleanup = [&] {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    // The library may have replaced the buffer it was given, so the context's current one is freed
    // and not io_buffer.
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  };
  auto failed = [&](std::string message) {
    cleanup();
    return runtime::fail(std::move(message));
  };
  if (!format || !packet || !frame) return failed("out of memory for the preview decoder");
  format->pb = io;
  // Tells the library that io belongs to the caller; closing the format then leaves it for cleanup
  // to free.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // No file name, so no hint: the probe looks at the bytes.
  if (int err = avformat_open_input(&format, nullptr, nullptr, nullptr); err < 0) {
    format = nullptr;  // freed by the failed open
    return failed(av_error::text(err));
  }
  if (int err = avformat_find_stream_info(format, nullptr); err < 0) return failed(av_error::text(err));
  const int track = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return failed("no track");
  const AVCodecParameters* params = format->streams[track]->codecpar;
  const AVCodec* decoder = avcodec_find_decoder(params->codec_id);
  if (!decoder) return failed("no decoder for the encoded preview");
  codec = avcodec_alloc_context3(decoder);
  if (!codec) return failed("out of memory for the preview decoder");
  if (int err = avcodec_parameters_to_context(codec, params); err < 0) return failed(av_error::text(err));
  if (int err = avcodec_open2(codec, decoder, nullptr); err < 0) return failed(av_error::text(err));

  std::vector<float> samples;
  // Takes every frame that is ready. EAGAIN means the decoder wants another packet and EOF that it
  // is fully drained, so both count as success; emptying it after each packet lets the next send
  // be accepted.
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
    if (got < 0) return failed(av_error::text(got));
    if (packet->stream_index != track) {
      av_packet_unref(packet);
      continue;
    }
    const int sent = avcodec_send_packet(codec, packet);
    // Released before the result is checked, so the failure path and the next read both start with
    // an empty packet.
    av_packet_unref(packet);
    if (sent < 0) return failed(av_error::text(sent));
    if (int err = drain(); err < 0) return failed(av_error::text(err));
  }
  // A null packet marks the end of the input and makes the decoder give out the frames it still
  // holds back; without it the end of the sound would be lost.
  if (int err = avcodec_send_packet(codec, nullptr); err < 0 && err != AVERROR_EOF) return failed(av_error::text(err));
  if (int err = drain(); err < 0) return failed(av_error::text(err));
  cleanup();
  return samples;
}

runtime::Result<std::vector<float>> quantised(source::PcmSource& source, std::uint64_t start, std::uint64_t end,
                                              std::uint32_t bits) {
  // Half the integer range: 16 bits give 32768, so samples are clamped to -32768 to 32767 and an
  // input of 1.0 comes back as 32767 / 32768.
  const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
  std::vector<float> out;
  // An empty or reversed range reserves nothing; the unsigned subtraction would otherwise wrap to
  // a huge size.
  out.reserve(static_cast<std::size_t>(end > start ? (end - start) * source.channels() : 0));
  auto read = source::read_range(source, start, end, [&](std::span<const float> block) -> runtime::Result<void> {
    for (const float s : block) out.push_back(static_cast<float>(quantise(s, scale, -scale, scale - 1.0) / scale));
    return {};
  });
  if (!read) return runtime::fail(std::move(read.error()));
  return out;
}

}  // namespace velmorin_audio::roundtrip
