// Video recordings are never encoded here: each exported clip and each cleaned
// copy of a video is one run of the installed FFmpeg. This module fixes those
// command lines, maps audio frames to video time, and runs FFmpeg with progress,
// cancel and an output that takes the final name only on success.
// Threads: everything runs on the calling worker thread; `run` adds one thread
// of its own that drains FFmpeg's error output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio/export.hpp"
#include "core/frames.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"

namespace velmorin::video_export {

// The mapping between a video recording's audio frames and its video time.
struct Timeline {
  std::uint32_t rate = 0;  // frames per second of the recording's audio
  double delay = 0;        // the MP4 audio delay in seconds

  // frame / rate - delay, never below 0.
  double seconds(std::uint64_t frame) const;
};

// A program and its arguments up to the output.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Appends the H.264 (and, with sound, AAC) encoding arguments.
void encode_args(std::vector<std::string>& args, std::uint8_t crf, bool sound);

// The clip of one exported track. `noise_reduction` is afftdn's strength in
// dB, 0 for none; noise reduction and gain need sound and are dropped without.
Command clip_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                     const Timeline& timeline, const velmorin_audio::export_::ExportJob& job, std::uint8_t crf,
                     bool sound, int noise_reduction);

// The clip's length in seconds, as the progress of its run counts it.
double clip_duration(const Timeline& timeline, const velmorin_audio::export_::ExportJob& job);

// The filter graph that cuts `ranges` (start and end seconds) out of the input
// and joins them.
std::string concat_filter(const std::vector<std::pair<double, double>>& ranges, bool sound);

// The cleaned-copy command for the kept frame ranges; also gives the length of
// the result in seconds.
std::pair<Command, double> ranges_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                                          std::uint32_t rate, double delay,
                                          const std::vector<velmorin_core::FrameRange>& ranges,
                                          std::uint8_t crf, bool sound);

// Runs `command` into `output`, written by FFmpeg inside a folder of its own
// beside it (`runtime::fs::TempFolder`) and renamed into place, after removing
// what a killed run for `output` left. `cancel` is asked at
// every line of FFmpeg's progress; progress gets the fraction of
// `expected_secs` written. A failure carries the message for the user.
runtime::Result<void> run(Command command, const std::filesystem::path& output, const std::function<bool()>& cancel,
                          double expected_secs, const std::function<void(float)>& progress);

// Writes the cleaned copy of a video: only the kept frame ranges, joined;
// `stopped` is asked as `run` asks `cancel`. Whether the source has sound is
// asked of its MP4 boxes.
runtime::Result<void> write_ranges(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                                   std::uint32_t rate, double delay,
                                   const std::vector<velmorin_core::FrameRange>& ranges,
                                   const std::filesystem::path& output, std::uint8_t crf,
                                   const std::function<void(float)>& progress,
                                   const runtime::cancel::Stopped& stopped = {});

}  // namespace velmorin::video_export
