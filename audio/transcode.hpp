// Encoding one frame range of a recording into a complete 16-bit WAV, FLAC or
// MP3 file, with the job's gain and optional noise reduction applied on the way.
// Each call runs on one thread (a track writer of an export or the A/B worker)
// and shares nothing with other calls, so tracks can be encoded side by side. FLAC encoding alone starts threads of its own for
// the duration of the call, which encode frames side by side and write them
// to the sink; the source is read on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "audio/denoise.hpp"
#include "audio/export_job.hpp"
#include "audio/scan.hpp"
#include "audio/source.hpp"
#include "core/export.hpp"
#include "core/frames.hpp"
#include "runtime/bytes.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "runtime/progress.hpp"

namespace velmorin_audio::transcode {

// Where an encoder's bytes go: a file being written, a memory buffer.
using Sink = runtime::bytes::Sink;
using MemorySink = runtime::bytes::MemorySink;

// Multiplies every sample of the wrapped source by a linear factor (no
// clipping here; the writers clamp). Borrows `inner` for its whole life.
class Gain final : public source::PcmSource {
 public:
  Gain(source::PcmSource& inner, float factor) : inner_(&inner), factor_(factor) {}
  std::size_t channels() const override;
  std::uint32_t sample_rate() const override;
  runtime::Result<void> seek(std::uint64_t frame) override;
  runtime::Result<bool> read(std::vector<float>& out) override;

 private:
  source::PcmSource* inner_;
  float factor_;
};

// Feeds the FLAC encoder from a source: each request for a block of frames is
// answered with up to that many frames of integer samples. A read failure is
// parked in the caller's slot, because the encoder cannot carry it.
class FlacFeed {
 public:
  FlacFeed(source::PcmSource& source, std::uint32_t bits, std::uint64_t samples, std::optional<runtime::Error>& failure);
  // Fills `samples()` with up to `frames` whole frames and returns how many;
  // 0 ends the stream.
  std::size_t fill(std::size_t frames);
  std::span<const std::int32_t> samples() const { return {ints_.data(), count_}; }

 private:
  std::vector<float> floats_;
  std::vector<std::int32_t> ints_;
  source::PcmSource* source_;
  std::optional<runtime::Error>* failure_;
  std::uint32_t bits_;
  std::uint64_t remaining_;
  std::size_t read_pos_ = 0;
  std::size_t count_ = 0;  // the samples of `ints_` the last fill made
};

// The three writers read [start, end) of an already processed source.
runtime::Result<void> encode_wav16(source::PcmSource& chain, std::uint64_t start, std::uint64_t end, Sink& out);
// `threads` is what the FLAC encoder may keep busy, the calling thread
// included (0: one per core; see `flac::Format`); the other writers use the
// calling thread alone.
runtime::Result<void> encode_flac(source::PcmSource& chain, std::uint64_t start, std::uint64_t end, std::uint32_t bits,
                                  const export_::ExportJob& job, Sink& out, std::size_t threads = 0);
// The whole MP3 stream in memory, beginning with LAME's information frame.
// `profile` must be `Mp3Vbr` or `Mp3Cbr`.
runtime::Result<std::vector<std::uint8_t>> encode_mp3(const velmorin_core::export_::Profile& profile,
                                                      source::PcmSource& chain, std::uint64_t start,
                                                      std::uint64_t end);

// One output file: denoise (when a print and a strength are given), then gain,
// then the profile's writer. `pcm` and `pcm_bits` tell whether the recording is
// plain PCM and at which depth (FLAC keeps 24 bits for such sources).
runtime::Result<void> encode_track(const velmorin_core::export_::Profile& profile, source::PcmSource& source,
                                   std::uint64_t start, std::uint64_t end, bool pcm, double gain_db,
                                   std::uint32_t pcm_bits, const denoise::NoisePrint* print,
                                   velmorin_core::export_::Denoise strength, const export_::ExportJob& job,
                                   Sink& out, std::size_t threads = 0);

// ---- whole-file conversions to 16-bit WAV ----

// Called with the fraction done, on the converting thread.
using runtime::Progress;

// Both conversions write through the temporary "{output stem}.{pid}.wav.part"
// (`runtime::fs::part_path`), forced to disk, then renamed, after removing
// what a killed conversion to `output` left (`runtime::fs::remove_stale_temps`).

// Decodes a whole media file into a 16-bit WAV at `output`. Progress is
// reported when the container states the track's length. Any failure before
// the rename removes the temporary file; a failed rename leaves it.
runtime::Result<void> decode_to_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                                    const Progress& progress);

using velmorin_core::FrameRange;

// Writes the given ranges of a recording one after the other into a WAV at
// `output`: the bytes of an uncompressed WAV copied as they are, anything else
// decoded to 16 bits. Ranges ascending, not overlapping, inside the recording.
// "nothing to keep" when they hold no frame; any failure before the rename
// removes the temporary file, and so does a stop that `stopped` asks for as
// the file is written (`cancel::cancelled()`).
runtime::Result<void> write_ranges_to_wav(const std::filesystem::path& path, const scan::Scan& scan,
                                          std::span<const FrameRange> ranges, const std::filesystem::path& output,
                                          const Progress& progress, const runtime::cancel::Stopped& stopped = {});

// ---- the B of an A/B comparison ----

// Renders [start, end) of an opened recording as it would sound after export
// (noise reduction, then the format's round trip), as exactly (end - start) x
// channels interleaved samples at the recording's rate. Runs on the A/B worker.
runtime::Result<std::vector<float>> preview(const velmorin_core::export_::Profile& profile, source::PcmSource& source,
                                            std::uint64_t start, std::uint64_t end, bool pcm, std::uint32_t pcm_bits,
                                            const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength);

}  // namespace velmorin_audio::transcode
