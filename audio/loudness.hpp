// Loudness of a recording measured once with an EBU R 128 meter into a
// `LoudnessMap` (one energy value and one true peak per tenth of a second), kept
// in the "loud" analysis cache, and the export gains and ReplayGain values
// derived from it. Synchronous: runs on the calling worker (the scanner thread or
// an export worker), which feeds the loudness meter while helper threads
// "velmorin-decode" and "velmorin-peak" decode ahead of it and measure the true
// peak behind it (an MP3 decoded in stretches on workers of its own, joined in
// order); all end before `analyze` returns. The map it returns is immutable and
// may be shared with any thread.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "audio/denoise.hpp"
#include "audio/export.hpp"
#include "audio/scan.hpp"
#include "audio/stretches.hpp"
#include "core/export.hpp"
#include "core/loudness.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "runtime/progress.hpp"

namespace velmorin_audio::loudness {

// Called with the fraction done (0..1), at most once per whole percent.
using runtime::Progress;

// Frames per step: a tenth of a second, at least one frame.
std::uint64_t hop_for(std::uint32_t sample_rate);

// Decodes the whole recording once through the meter. A video without sound gives
// an empty map without opening the file. Errors: those of opening and reading the
// source, and a meter error named as the meter names it ("NoMem", "InvalidMode").
// `stopped`, asked at every block decoded, ends the pass with `cancel::cancelled()`.
// An MP3 is decoded on `parallel`'s threads (at most two: the meters, not the
// decoding, set the pace), the meter fed in order: the map is the one of a
// single pass to the bit.
runtime::Result<velmorin_core::loudness::LoudnessMap> analyze(const std::filesystem::path& path,
                                                              const scan::Scan& scan, const Progress& progress,
                                                              const runtime::cancel::Stopped& stopped = {},
                                                              const stretches::Parallel& parallel = {});

// The map from the "loud" cache when it was made from the file as it is now, else
// `analyze` and a cache write. A failed write is reported on standard error and the
// fresh map still returned.
runtime::Result<velmorin_core::loudness::LoudnessMap> load_or_analyze(const std::filesystem::path& path,
                                                                      const scan::Scan& scan,
                                                                      const Progress& progress,
                                                                      const runtime::cancel::Stopped& stopped = {},
                                                                      const stretches::Parallel& parallel = {});

// The linear true peak of the first and the last frames of each job's range as
// its file will hold them, before the gain: cut out of the recording with
// silence on both sides, through the noise reduction when a print and a
// strength are given. A cut through sound rings above the level the recording
// had there, which the map cannot know. Decodes only a few thousand frames
// around each edge; the values line up with `jobs`. Errors: those of opening and
// reading the source.
runtime::Result<std::vector<float>> edge_peaks(const std::filesystem::path& path, const scan::Scan& scan,
                                               std::span<const export_::ExportJob> jobs,
                                               const denoise::NoisePrint* print,
                                               velmorin_core::export_::Denoise strength);

// Sets every job's gain towards the normalisation target (0 for byte copies,
// `encoded` false) and its ReplayGain values against the -18 LUFS reference,
// describing the file after its gain. The gain never lets a file's true peak
// rise above -1 dB: the peak is the larger of the map's over the range, raised
// by the margin the meter can read broadband material low, and `edges` (from
// `edge_peaks`, or empty when unknown).
void apply_to_jobs(std::vector<export_::ExportJob>& jobs, const velmorin_core::loudness::LoudnessMap& map,
                   const velmorin_core::export_::Normalize& normalize, bool encoded,
                   std::span<const float> edges = {});

}  // namespace velmorin_audio::loudness
