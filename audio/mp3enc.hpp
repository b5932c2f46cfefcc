// The MP3 encoder: LAME fed blocks of interleaved float samples, the stream
// kept in memory, since LAME's information frame at its start is only known
// once the last frame is made. One thread makes the encoder and calls every
// member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/export.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::mp3enc {

class Encoder {
 public:
  // Sets LAME up for `profile`, which must be `Mp3Vbr` (VBR quality above 9
  // is 9) or `Mp3Cbr` (the next standard bit rate up, at most 320 kb/s), at
  // `rate` in and the nearest rate an MP3 can carry out. More than two
  // channels are encoded as their first two.
  static runtime::Result<std::unique_ptr<Encoder>> start(const velmorin_core::export_::Profile& profile,
                                                         std::size_t channels, std::uint32_t rate);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes whole frames of interleaved samples at the channel count (at
  // least 1) that `start` was given.
  runtime::Result<void> add(std::span<const float> samples);

  // Flushes the encoder and gives the whole stream, beginning with LAME's
  // information frame.
  runtime::Result<std::vector<std::uint8_t>> finish();

  struct State;

 private:
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmorin_audio::mp3enc
