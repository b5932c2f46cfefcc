// An MP3 decoded on several threads at once, for the analyses that read a whole
// recording. The recording is cut into stretches of whole MPEG frames; worker
// threads ("velmorin-mp3dec") decode one stretch at a time each, through an
// `Mp3Source` sought to the stretch's first frame, whose pre-roll (the bit
// reservoir and the decoder's overlap) makes every sample the one a single pass
// from the start decodes. What the workers make of their stretches is handed to
// the caller stretch by stretch, in order.
// `decode` may be called from any thread and has ended its workers when it
// returns; `Work::start` and `Part::add` run on the workers, `Work::join` on the
// thread that called `decode`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "audio/mp3index.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::stretches {

// The most threads one analysis decodes with.
inline constexpr unsigned kMaxThreads = 8;

// How an analysis of an MP3 is spread over threads.
struct Parallel {
  unsigned threads = 0;         // 0: one per core; 1: one sequential pass on the calling thread
  std::size_t stretch = 0;      // MPEG frames per stretch; 0: the analysis's own choice
};

// The threads `wanted` comes to: 0 means one per core; never more than the
// machine's cores or `kMaxThreads`, never fewer than 1. Any thread.
unsigned threads_for(unsigned wanted);

// MPEG frames [first, last) of the index; `number` counts the stretches from 0.
struct Stretch {
  std::size_t number = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

// What a worker makes of one stretch's samples.
class Part {
 public:
  virtual ~Part() = default;
  // The stretch's interleaved samples, one block after the other, in the
  // blocks a single pass reads them in (one MPEG frame each). On the worker.
  virtual void add(std::span<const float> samples) = 0;
};

struct Done {
  std::unique_ptr<Part> part;
  // The read error that ended the stretch early; the part holds what came before it.
  std::optional<runtime::Error> error;
};

struct Work {
  // The empty part of a stretch; on the workers, several at once.
  std::function<std::unique_ptr<Part>(const Stretch&)> start;
  // Takes each stretch once it is decoded, in order, on the calling thread.
  // False ends the decoding there, as does an error, which `decode` returns.
  std::function<runtime::Result<bool>(Done)> join;
};

// Decodes the index's frames in stretches of `stretch` frames on `threads`
// workers, at most two stretches per worker ahead of the join so that what waits
// stays small. Errors: those of `join`, a thread that cannot be started, and
// `cancel::cancelled()` once `stopped` (asked on the calling thread while it
// waits) says so.
runtime::Result<void> decode(const std::filesystem::path& path, std::shared_ptr<const mp3index::Mp3Index> index,
                             unsigned threads, std::size_t stretch, const Work& work,
                             const runtime::cancel::Stopped& stopped = {});

}  // namespace velmorin_audio::stretches
