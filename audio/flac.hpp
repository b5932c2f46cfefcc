// A streaming FLAC encoder: blocks of integer samples go in, and the stream
// goes out to a sink frame by frame as soon as the frames are in order, so a
// long recording never sits in memory. Frames are independent of each other,
// so several libFLAC encoders with the same settings each take every n-th
// block on a thread of their own and their frames are renumbered into one
// stream. What STREAMINFO holds (frame sizes, length, MD5) is only known at
// the end and is then written over its place, so the sink must allow that.
// Threads: one thread makes the encoder and calls every member; between the
// first `add` and `finish` (or the end of the encoder) it runs worker threads
// "velmorin-flac" of its own, one of which alone writes to the sink, unless
// the format leaves it a single thread: then it encodes on the calling one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/bytes.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::flac {

// Frames per FLAC frame, fixed for the whole stream.
inline constexpr std::uint32_t kBlock = 4096;

struct Format {
  std::size_t channels = 0;
  std::uint32_t bits = 16;     // 16 or 24
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;    // the length the caller means to encode (an estimate for libFLAC)
  // The threads the encoding may keep busy, the calling one (which reads the
  // source) among them: 1 encodes on the calling thread, n > 1 starts n - 1
  // encoders; 0 takes one encoder per core. The stream is the same whatever
  // the count, so that tracks encoded side by side can share the cores.
  std::size_t threads = 0;
};

class Encoder {
 public:
  // Sets up the encoders and writes the stream's signature and metadata:
  // STREAMINFO (filled in by `finish`) and a Vorbis comment block with the
  // vendor "velmorin" and `comments` ("NAME=value"). `out` must outlive the
  // encoder. Fails with "FLAC settings: {}" when libFLAC refuses a setting.
  static runtime::Result<std::unique_ptr<Encoder>> start(const Format& format, std::span<const std::string> comments,
                                                         runtime::bytes::Sink& out);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Takes the next block of interleaved samples: `kBlock` frames, only the
  // last block of the stream shorter. Waits while the encoders are far ahead
  // of the sink. Fails with "FLAC encoding: {}" once an encoder has failed,
  // or with the sink's error.
  runtime::Result<void> add(std::span<const std::int32_t> samples);

  // Encodes what is held back, writes every frame and fills in STREAMINFO.
  runtime::Result<void> finish();

  // Ends the stream without finishing it (its input failed): the workers
  // stop. Gives the encoders' or the sink's failure if there was one, which
  // counts before the input's.
  runtime::Result<void> stop();

  struct State;

 private:
  explicit Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmorin_audio::flac
