/*
 * Turns blocks of interleaved float samples into an MP3 stream held in memory. `start` configures
 * a LAME handle and fixes it with `lame_init_params`, after which `add` may be called any number
 * of times and `finish` once at the end. All calls share one `State`, whose buffer grows ahead of
 * each LAME call and whose `used` count marks where the next bytes go. The information frame at
 * the front is overwritten last, because its contents depend on the whole stream.
 */
#include "audio/mp3enc.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <lame/lame.h>

namespace velmorin_audio::mp3enc {
namespace {

using velmorin_core::export_::Profile;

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

// Rates an MP3 can carry are kept, others go to the top rate of their family: 88200 gives 44100,
// 96000 gives 48000.
std::uint32_t out_rate(std::uint32_t rate) {
  static constexpr std::uint32_t kept[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  for (const auto r : kept)
    if (r == rate) return rate;
  return rate % 44100 == 0 ? 44100 : 48000;
}

// Rounds up so the file never gets less than was asked for, up to the cap: 100 gives 112, 64 gives
// 96, 400 gives 320.
std::uint16_t cbr_rate(std::uint16_t kbps) {
  static constexpr std::uint16_t rates[] = {96, 112, 128, 160, 192, 224, 256, 320};
  for (const auto r : rates)
    if (r >= kbps) return r;
  return 320;
}

}  // namespace

// Owns the LAME handle, so every early return in `start` also closes it.
struct Encoder::State {
  lame_global_flags* g = lame_init();
  std::size_t channels = 0;
  std::vector<float> stereo;  // the first two channels of a wider source
  // Its size is the space reserved, usually more than the stream; only the first `used` bytes
  // count.
  std::vector<std::uint8_t> mp3;
  std::size_t used = 0;  // bytes of `mp3` that hold the stream

  ~State() {
    if (g != nullptr) lame_close(g);
  }

  // Room for `extra` more bytes after the stream, and how much there is (as LAME counts it).
  int room(std::size_t extra) {
    // The resize may move the buffer, so pointers into it must be taken after this call.
    if (mp3.size() < used + extra) mp3.resize(used + extra);
    return static_cast<int>(std::min<std::size_t>(mp3.size() - used, 0x7fffffff));
  }
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because `unique_ptr` needs the complete `State` to delete it.
Encoder::~Encoder() = default;

runtime::Result<std::unique_ptr<Encoder>> Encoder::start(const Profile& profile, std::size_t channels,
                                                         std::uint32_t rate) {
  auto s = std::make_unique<State>();
  if (s->g == nullptr) return runtime::fail("could not start the MP3 encoder");
  s->channels = channels;
  lame_global_flags* g = s->g;
  // Capped at two to match `add`, which passes on only the first two channels.
  if (int r = lame_set_num_channels(g, static_cast<int>(std::min<std::size_t>(channels, 2))); r < 0)
    return runtime::fail(fmt::format("MP3 channels: {}", lame_error(r)));
  if (int r = lame_set_in_samplerate(g, static_cast<int>(std::min<std::uint32_t>(rate, 2147483647))); r < 0)
    return runtime::fail(fmt::format("MP3 sample rate: {}", lame_error(r)));
  if (int r = lame_set_out_samplerate(g, static_cast<int>(out_rate(rate))); r < 0)
    return runtime::fail(fmt::format("MP3 output rate: {}", lame_error(r)));
  int r = 0;
  switch (profile.kind) {
    case Profile::Kind::Mp3Vbr:
      r = lame_set_VBR(g, vbr_mtrh);
      if (r >= 0) r = lame_set_VBR_q(g, std::min<int>(profile.quality, 9));
      break;
    case Profile::Kind::Mp3Cbr:
      r = lame_set_VBR(g, vbr_off);
      if (r >= 0) r = lame_set_brate(g, cbr_rate(profile.kbps));
      break;
    case Profile::Kind::Original:
    case Profile::Kind::Flac:
    case Profile::Kind::Wav16: return runtime::fail("the MP3 encoder needs an MP3 format");
  }
  if (r >= 0) r = lame_set_quality(g, 2);
  // Makes LAME reserve the leading frame that `finish` fills in; it has to be set before
  // `lame_init_params`.
  if (r >= 0) r = lame_set_bWriteVbrTag(g, 1);
  if (r < 0) return runtime::fail(lame_error(r));
  if (int ir = lame_init_params(g); ir < 0) return runtime::fail(fmt::format("MP3 encoder: {}", lame_error(ir)));
  return std::unique_ptr<Encoder>(new Encoder(std::move(s)));
}

runtime::Result<void> Encoder::add(std::span<const float> samples) {
  State& s = *state_;
  const std::size_t c = s.channels;
  // Counted per channel: 1152 frames reserve 1152 + 288 + 7200 = 8640 bytes.
  const std::size_t frames = samples.size() / c;
  // LAME's own bound for what a call can make: 1.25 x the frames + 7200 bytes.
  const int cap = s.room(frames + (frames + 3) / 4 + 7200);
  auto* buf = s.mp3.data() + s.used;
  int got;
  if (c == 1) {
    got = lame_encode_buffer_ieee_float(s.g, samples.data(), nullptr, static_cast<int>(frames), buf, cap);
  } else if (c == 2) {
    got = lame_encode_buffer_interleaved_ieee_float(s.g, samples.data(), static_cast<int>(frames), buf, cap);
  } else {
    s.stereo.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
      s.stereo[2 * f] = samples[f * c];
      s.stereo[2 * f + 1] = samples[f * c + 1];
    }
    got = lame_encode_buffer_interleaved_ieee_float(s.g, s.stereo.data(), static_cast<int>(frames), buf, cap);
  }
  if (got < 0) return runtime::fail(fmt::format("MP3 encoding: {}", lame_error(got)));
  // `got` may be 0, since LAME holds samples back until it can complete a frame.
  s.used += static_cast<std::size_t>(got);
  return {};
}

runtime::Result<std::vector<std::uint8_t>> Encoder::finish() {
  State& s = *state_;
  const int cap = s.room(7200);
  const int flushed = lame_encode_flush(s.g, s.mp3.data() + s.used, cap);
  if (flushed < 0) return runtime::fail(fmt::format("MP3 flush: {}", lame_error(flushed)));
  s.used += static_cast<std::size_t>(flushed);
  // The buffer leaves with the stream, trimmed to the bytes really written.
  std::vector<std::uint8_t> mp3 = std::move(s.mp3);
  mp3.resize(s.used);
  s.used = 0;

  // With no buffer the call only reports the size needed, 0 when there is no such frame. It comes
  // after the flush, when the totals are final.
  const std::size_t tag_size = lame_get_lametag_frame(s.g, nullptr, 0);
  if (tag_size > 0) {
    std::vector<std::uint8_t> tag(tag_size);
    const std::size_t written = lame_get_lametag_frame(s.g, tag.data(), tag.size());
    // LAME left a placeholder of exactly this size at the start of the stream.
    if (written > 0 && written <= mp3.size()) std::memcpy(mp3.data(), tag.data(), written);
  }
  return mp3;
}

}  // namespace velmorin_audio::mp3enc
