/*
 * Turns audio frame ranges into FFmpeg command lines and carries one out at a time. Frames become
 * video seconds through the timeline, the builders put those seconds into arguments that stop
 * short of the output, and the runner appends the progress and output options. While FFmpeg works,
 * the calling thread reads its progress from stdout and a second thread collects stderr. The exit
 * status is then checked, and only a successful result is renamed to the requested path.
 */
#include "app/video_export.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/tool_text.hpp"
#include "audio/mp4.hpp"
#include "runtime/error.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace velmorin::video_export {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kAudioKbps = 192;
// Half of the last decimal the volume filter is given: a gain of 0.004 would print as 0.00 and
// gets no filter, while 0.006 prints as 0.01.
constexpr double kMinGainDb = 0.005;
constexpr size_t kReadBuffer = 8192;

std::string six(double seconds) { return fmt::format("{:.6f}", seconds); }

// Numbered filter pads in a row: prefix "sv" with n = 3 gives "[sv0][sv1][sv2]".
std::string labels(std::string_view prefix, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("[{}{}]", prefix, i);
  return out;
}

}  // namespace

double Timeline::seconds(std::uint64_t frame) const {
  // At rate 48000 and delay 0.5, frame 72000 gives 1.5 - 0.5 = 1.0, and frame 12000 gives -0.25,
  // which becomes 0. Frame 0 at rate 0 is 0/0, a NaN, and also becomes 0.
  const double s = static_cast<double>(frame) / static_cast<double>(rate) - delay;
  return s < 0 || std::isnan(s) ? 0.0 : s;
}

void encode_args(std::vector<std::string>& args, std::uint8_t crf, bool sound) {
  // Many players decode H.264 only as yuv420p, so the pixel format is fixed instead of following
  // the source.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", fmt::format("{}", crf), "-pix_fmt",
                           "yuv420p"});
  if (sound) args.insert(args.end(), {"-c:a", "aac", "-b:a", fmt::format("{}k", kAudioKbps)});
  // Moves the MP4 index to the front of the file, so that playback can begin before the whole file
  // has loaded.
  args.insert(args.end(), {"-movflags", "+faststart"});
}

// Each end is clamped on its own, so a range that begins before the video does is shortened: at
// rate 48000 and delay 0.5, frames 12000 to 72000 last 1.0 second, not 1.25.
double clip_duration(const Timeline& timeline, const velmorin_audio::export_::ExportJob& job) {
  return timeline.seconds(job.range.second) - timeline.seconds(job.range.first);
}

Command clip_command(const fs::path& ffmpeg, const fs::path& source, const Timeline& timeline,
                     const velmorin_audio::export_::ExportJob& job, std::uint8_t crf, bool sound,
                     int noise_reduction) {
  const double start = timeline.seconds(job.range.first);
  Command c{ffmpeg, {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"}};
  // Before -i, -ss seeks in the input instead of decoding and discarding everything up to the
  // start. After -i, -t limits the output, so it takes a length and not an end time.
  c.args.insert(c.args.end(), {"-ss", six(start), "-i", source.string(), "-t", six(clip_duration(timeline, job))});
  c.args.insert(c.args.end(), {"-map", "0:v:0"});
  if (sound) c.args.insert(c.args.end(), {"-map", "0:a:0"});
  // The source's own tags, subtitles and data streams are left out; the title, album and track
  // tags are set further down.
  c.args.insert(c.args.end(), {"-map_metadata", "-1", "-sn", "-dn"});
  encode_args(c.args, crf, sound);
  if (sound) {
    // The chain runs in order, so noise is reduced at the recorded level and the gain applied
    // afterwards. Strength 12 with a gain of -3 gives "afftdn=nr=12:tn=1,volume=-3.00dB".
    std::vector<std::string> filters;
    if (noise_reduction > 0) filters.push_back(fmt::format("afftdn=nr={}:tn=1", noise_reduction));
    if (std::abs(job.gain) > kMinGainDb) filters.push_back(fmt::format("volume={:.2f}dB", job.gain));
    if (!filters.empty()) {
      std::string joined;
      for (size_t i = 0; i < filters.size(); ++i) joined += (i ? "," : "") + filters[i];
      c.args.insert(c.args.end(), {"-af", joined});
    }
  }
  c.args.insert(c.args.end(), {"-metadata", fmt::format("title={}", job.title), "-metadata",
                               fmt::format("album={}", job.album), "-metadata",
                               fmt::format("track={}/{}", job.number, job.total)});
  return c;
}

// Splits the input into one copy per range, trims each copy and concatenates them in the given
// order. For two silent ranges the graph starts with "[0:v:0]split=2[sv0][sv1];" and ends with
// "[v0][v1]concat=n=2:v=1:a=0[v]". The caller maps the closing labels [v] and [a].
std::string concat_filter(const std::vector<std::pair<double, double>>& ranges, bool sound) {
  const size_t n = ranges.size();
  std::string g = fmt::format("[0:v:0]split={}{};", n, labels("sv", n));
  if (sound) g += fmt::format("[0:a:0]asplit={}{};", n, labels("sa", n));
  for (size_t i = 0; i < n; ++i) {
    const auto [start, end] = ranges[i];
    // trim keeps the source's timestamps, so setpts restarts each piece at zero, as concat expects
    // of its segments.
    g += fmt::format("[sv{}]trim=start={:.6f}:end={:.6f},setpts=PTS-STARTPTS[v{}];", i, start, end, i);
    if (sound) g += fmt::format("[sa{}]atrim=start={:.6f}:end={:.6f},asetpts=PTS-STARTPTS[a{}];", i, start, end, i);
  }
  if (sound) {
    // concat takes its inputs segment by segment, so the pads must alternate as [v0][a0][v1][a1].
    for (size_t i = 0; i < n; ++i) g += fmt::format("[v{}][a{}]", i, i);
    g += fmt::format("concat=n={}:v=1:a=1[v][a]", n);
  } else {
    g += labels("v", n);
    g += fmt::format("concat=n={}:v=1:a=0[v]", n);
  }
  return g;
}

std::pair<Command, double> ranges_command(const fs::path& ffmpeg, const fs::path& source, std::uint32_t rate,
                                          double delay,
                                          const std::vector<velmorin_core::FrameRange>& ranges,
                                          std::uint8_t crf, bool sound) {
  const Timeline timeline{rate, delay};
  std::vector<std::pair<double, double>> secs;
  // The sum of the kept lengths, which progress is measured against: 0 to 48000 and 96000 to
  // 192000 at rate 48000 without delay give 1 + 2 = 3 seconds.
  double expected = 0;
  for (const auto& [first, end] : ranges) {
    secs.emplace_back(timeline.seconds(first), timeline.seconds(end));
    expected += secs.back().second - secs.back().first;
  }
  Command c{ffmpeg, {"-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-i", source.string()}};
  c.args.insert(c.args.end(), {"-filter_complex", concat_filter(secs, sound), "-map", "[v]"});
  if (sound) c.args.insert(c.args.end(), {"-map", "[a]"});
  c.args.insert(c.args.end(), {"-map_metadata", "-1"});
  encode_args(c.args, crf, sound);
  return {std::move(c), expected};
}

namespace {

runtime::Result<void> create_parent(const fs::path& output) {
  // A bare file name has an empty parent, for which there is no folder to create.
  if (!output.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) {
    return runtime::fail(runtime::Error::from_code(ec).context(fmt::format("Could not create {}", output.parent_path().string())));
  }
  return {};
}

// Reads FFmpeg's `-progress` lines to their end, reporting the share of
// `expected_secs` written; false when `cancel` asked to stop, after killing it.
runtime::Result<bool> follow_progress(runtime::process::Pipe out, runtime::process::Child& child,
                                      const std::function<bool()>& cancel, double expected_secs,
                                      const std::function<void(float)>& progress) {
  bool killed = false;
  auto read = runtime::process::each_line(std::move(out), kReadBuffer, [&](std::string& line) {
    // Ending the read does not end FFmpeg; the kill does, so that the caller's wait can return.
    if (cancel && cancel()) {
      (void)child.kill();
      killed = true;
      return false;
    }
    const auto us = tool_text::ffmpeg_out_time_us(line);
    if (!us) return true;
    if (expected_secs > 0 && progress) {
      // 1,500,000 microseconds of an expected 6 seconds report 0.25. The clamp holds the share at
      // 1 if FFmpeg writes slightly more than expected.
      const double f = static_cast<double>(*us) / 1'000'000.0 / expected_secs;
      progress(static_cast<float>(std::clamp(f, 0.0, 1.0)));
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return !killed;
}

// How FFmpeg ended, as this call's result.
runtime::Result<void> outcome(bool killed, runtime::Result<runtime::process::ExitStatus> status,
                              const std::string& errors) {
  // Tested first, because a killed FFmpeg also has a failing status and would otherwise be
  // reported as an FFmpeg error.
  if (killed) return runtime::fail(runtime::cancel::cancelled());
  if (!status) return runtime::fail(std::move(status.error()).context("ffmpeg"));
  if (!status->success()) {
    const std::string_view last = tool_text::ffmpeg_last_error(errors);
    return runtime::fail(
        fmt::format("ffmpeg failed ({}): {}", status->text(), last.empty() ? std::string_view("no details") : last));
  }
  return {};
}

}  // namespace

runtime::Result<void> run(Command command, const fs::path& output, const std::function<bool()>& cancel,
                          double expected_secs, const std::function<void(float)>& progress) {
  if (auto made = create_parent(output); !made) return made;
  // FFmpeg truncates its output and follows links: it writes into a folder
  // made for it just now, which nobody else can have put anything into.
  runtime::fs::remove_stale_temps(output);
  auto folder = runtime::fs::TempFolder::create(output);
  if (!folder) {
    return runtime::fail(std::move(folder.error()).context(fmt::format("Could not write {}", output.string())));
  }
  // FFmpeg applies options to the output named after them, so the path comes last. "pipe:1" is the
  // stdout that is read below.
  command.args.insert(command.args.end(),
                      {"-progress", "pipe:1", "-nostats", "-f", "mp4", folder->output().string()});

  runtime::process::Command process(command.program.string());
  process.args(command.args)
      .in(runtime::process::Stdio::Null)
      .out(runtime::process::Stdio::Pipe)
      .err(runtime::process::Stdio::Pipe);
  auto child = process.spawn();
  if (!child) return runtime::fail(std::move(child.error()).context("Could not start ffmpeg"));
  auto err = child->take_stderr();
  auto out = child->take_stdout();
  // Stops FFmpeg and reaps it, so that an early return leaves no process behind.
  const auto abandon = [&](std::string message) -> runtime::Result<void> {
    (void)child->kill();
    (void)child->wait();
    return runtime::fail(std::move(message));
  };
  if (!err) return abandon("ffmpeg's errors could not be read");
  if (!out) return abandon("ffmpeg's output could not be read");

  // Written by the reader thread and read here only after the join, so it needs no lock. Text that
  // is not valid UTF-8 leaves it empty.
  std::string errors;
  std::thread reader;
  // Without a reader the error pipe closes with the body, so FFmpeg cannot
  // stall on it.
  if (auto t = runtime::thread::spawn("velmorin-ffmpeg", [&errors, pipe = std::move(*err)]() mutable {
        auto text = pipe.read_to_end();
        if (text && runtime::text::is_valid_utf8(*text)) errors = std::move(*text);
      })) {
    reader = std::move(*t);
  }
  const auto followed = follow_progress(std::move(*out), *child, cancel, expected_secs, progress);
  // Without its progress nothing tells how far FFmpeg is, nor stops it.
  if (!followed) (void)child->kill();
  const bool killed = followed && !*followed;
  // Waiting comes before joining: the reader finishes once FFmpeg's exit closes the error pipe.
  auto status = child->wait();
  if (reader.joinable()) reader.join();

  // Every way out but success drops `folder`, which removes what FFmpeg wrote.
  if (!followed) return runtime::fail(std::move(followed.error()).context("could not read ffmpeg's progress"));
  if (auto ended = outcome(killed, std::move(status), errors); !ended) return ended;
  if (auto renamed = folder->rename_into_place(); !renamed) {
    return runtime::fail(runtime::Error::from_code(renamed.error().code())
                             .context(fmt::format("Could not write {}", output.string())));
  }
  return {};
}

runtime::Result<void> write_ranges(const fs::path& ffmpeg, const fs::path& source, std::uint32_t rate, double delay,
                                   const std::vector<velmorin_core::FrameRange>& ranges,
                                   const fs::path& output, std::uint8_t crf, const std::function<void(float)>& progress,
                                   const runtime::cancel::Stopped& stopped) {
  // A value means a video without sound. The audio branch must then be left out, since FFmpeg
  // fails when a graph names a stream the input lacks.
  const bool sound = !velmorin_audio::mp4::silent_video_secs(source).has_value();
  auto [command, expected] = ranges_command(ffmpeg, source, rate, delay, ranges, crf, sound);
  // Capturing `stopped` by reference is enough, because the call blocks until FFmpeg has ended.
  return run(std::move(command), output, [&] { return runtime::cancel::now(stopped); }, expected, progress);
}

}  // namespace velmorin::video_export
