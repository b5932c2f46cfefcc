#include "app/exporting.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/tools.hpp"
#include "app/video_export.hpp"
#include "audio/denoise.hpp"
#include "audio/loudness.hpp"
#include "audio/mp4.hpp"
#include "core/recording.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace velmorin::exporting {
namespace fs = std::filesystem;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Normalize;
using velmorin_core::export_::Profile;

namespace {

// A video track reports its progress only in steps this large, so that a long
// clip does not flood the editor with events.
constexpr float kFractionStep = 0.01f;

using runtime::text::lossy_utf8;

// afftdn's noise reduction in dB for a strength; 0 for none.
int afftdn_strength(Denoise d) {
  switch (d) {
    case Denoise::Light:
      return 8;
    case Denoise::Medium:
      return 14;
    case Denoise::Strong:
      return 20;
    case Denoise::Off:
      break;
  }
  return 0;
}

std::string extension_for(const Profile& profile, const std::string& source_ext) {
  switch (profile.kind) {
    case Profile::Kind::Original:
      return source_ext;
    case Profile::Kind::Mp3Vbr:
    case Profile::Kind::Mp3Cbr:
      return "mp3";
    case Profile::Kind::Flac:
      return "flac";
    case Profile::Kind::Wav16:
      return "wav";
  }
  return source_ext;
}

// The first other recording of the folder, in listing order, whose tracks
// would land in `folder` too ("show.mp3" beside "show.wav"). A folder that
// cannot be listed has none: the export itself then tells what is wrong.
std::optional<fs::path> same_stem_neighbour(const fs::path& path, const fs::path& folder) {
  const fs::path parent = path.parent_path();
  auto listed = velmorin_core::list_recordings(parent.empty() ? fs::path(".") : parent);
  if (!listed) return std::nullopt;
  for (const fs::path& candidate : *listed) {
    if (candidate.filename() == path.filename()) continue;
    const auto theirs = export_dir_of(parent / candidate.filename());
    if (theirs && *theirs == folder) return candidate;
  }
  return std::nullopt;
}

// Sends every status under the recording's key, path and the task's
// generation; a gone editor is ignored.
struct Reporter {
  const Task& task;
  runtime::channel::Sender<Event>& events;
  void operator()(ExportStatus status) const {
    (void)events.send(Status{task.key, task.path, task.generation, std::move(status)});
  }
};

}  // namespace

bool is_pending(const ExportStatus& s) {
  return std::holds_alternative<Queued>(s) || std::holds_alternative<MeasuringLoudness>(s) ||
         std::holds_alternative<LearningNoise>(s) || std::holds_alternative<InstallingFfmpeg>(s) ||
         std::holds_alternative<Exporting>(s);
}

bool is_final(const ExportStatus& s) { return !is_pending(s); }

Exporter Exporter::spawn() {
  auto [task_tx, task_rx] = runtime::channel::unbounded<Task>();
  auto [event_tx, event_rx] = runtime::channel::unbounded<Event>();
  auto cancel = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto started = runtime::thread::spawn_detached(
      "velmorin-export", [tasks = std::move(task_rx), events = std::move(event_tx), cancel]() mutable {
        while (auto task = tasks.recv()) run(std::move(*task), *cancel, events);
      });
  if (!started) {
    // Without its worker the window could not export at all.
    fmt::print(stderr, "spawn export thread: {:#}\n", started.error());
    std::abort();
  }
  return Exporter{std::move(task_tx), std::move(event_rx), std::move(cancel)};
}

std::string Refusal::message(const fs::path& recording) const {
  switch (kind) {
    case Kind::NoFolder:
      return fmt::format("{} has no folder to export into", lossy_utf8(recording));
    case Kind::AllLeftOut:
      return "every track is left out";
    case Kind::SameStem:
      return fmt::format("{} and {} would export into the same folder; rename one of them first",
                         lossy_utf8(recording.filename()), lossy_utf8(other.filename()));
    case Kind::NotAFolder:
      return fmt::format("{} would export into {}, which is a file or a link rather than a folder; rename one of "
                         "them first",
                         lossy_utf8(recording.filename()), lossy_utf8(other.filename()));
  }
  return {};
}

Preview preview_of(const fs::path& path, const velmorin_audio::scan::Scan& analysis,
                   const std::optional<velmorin_core::edit::RecordingEdit>& edit,
                   const velmorin_core::export_::ExportSettings& settings) {
  Preview preview;
  preview.folder = export_dir_of(path);
  preview.video = velmorin_core::is_video(path);
  preview.profile = settings.profile;
  if (preview.profile.kind == Profile::Kind::Original && !velmorin_audio::export_::can_copy(path, analysis)) {
    preview.profile = Profile::flac();
  }
  const std::string ext = path.extension().native();
  const std::string source_ext = ext.size() > 1 ? runtime::text::to_lower(lossy_utf8(ext.substr(1))) : "mp3";
  preview.extension = preview.video ? "mp4" : extension_for(preview.profile, source_ext);
  const velmorin_core::edit::RecordingEdit fresh;
  preview.tracks =
      velmorin_core::export_::plan(edit ? *edit : fresh, analysis.info.frames, lossy_utf8(path.stem()), settings);
  return preview;
}

std::expected<Task, Refusal> task_for(const fs::path& path, std::shared_ptr<const velmorin_audio::scan::Scan> scan,
                                      const std::optional<velmorin_core::edit::RecordingEdit>& edit,
                                      const velmorin_core::export_::ExportSettings& settings,
                                      std::shared_ptr<const velmorin_core::loudness::LoudnessMap> loudness,
                                      std::uint64_t generation) {
  const Preview preview = preview_of(path, *scan, edit, settings);
  const auto& folder = preview.folder;
  const auto& planned = preview.tracks;
  if (!folder) return std::unexpected(Refusal{Refusal::Kind::NoFolder, {}});
  if (planned.empty()) return std::unexpected(Refusal{Refusal::Kind::AllLeftOut, {}});
  if (auto other = same_stem_neighbour(path, *folder)) {
    return std::unexpected(Refusal{Refusal::Kind::SameStem, std::move(*other)});
  }
  // Only a folder of its own takes the tracks: never a link to somewhere else,
  // nor a file whose name the folder would need.
  std::error_code ec;
  if (const auto entry = fs::symlink_status(*folder, ec); fs::exists(entry) && !fs::is_directory(entry)) {
    return std::unexpected(Refusal{Refusal::Kind::NotAFolder, *folder});
  }
  const std::string stem = lossy_utf8(path.stem());

  Task task;
  task.key = lossy_utf8(path.filename());
  task.path = path;
  for (const auto& track : planned) {
    velmorin_audio::export_::ExportJob job;
    job.path = *folder / fmt::format("{}.{}", track.file, preview.extension);
    job.title = track.title;
    job.album = stem;
    job.number = track.number;
    job.total = track.total;
    job.range = {track.start, track.end};
    task.jobs.push_back(std::move(job));
  }
  task.folder = *folder;
  task.normalize = settings.normalize;
  task.scan = std::move(scan);
  task.generation = generation;
  task.loudness = std::move(loudness);
  task.profile = preview.profile;
  task.is_video = preview.video;
  task.crf = settings.video.crf;
  task.denoise = settings.denoise;
  task.tracks = planned.size();
  return task;
}

namespace {

void run_until(Task task, const runtime::cancel::Stopped& stopped, runtime::channel::Sender<Event> events) {
  const Reporter report{task, events};
  const auto cancelled = [&] { return runtime::cancel::now(stopped); };
  if (cancelled()) return report(Cancelled{});

  // A byte copy cannot change the level, so it only measures for ReplayGain
  // values when the map is known already.
  const bool encoded = task.profile.kind != Profile::Kind::Original || task.is_video;
  if (encoded && task.normalize.kind != Normalize::Kind::Off && !task.loudness) {
    report(MeasuringLoudness{});
    auto map = velmorin_audio::loudness::load_or_analyze(task.path, *task.scan, [](float) {}, stopped);
    if (!map) {
      if (cancelled()) return report(Cancelled{});
      return report(Failed{fmt::format("measuring loudness: {:#}", map.error())});
    }
    task.loudness = std::make_shared<const velmorin_core::loudness::LoudnessMap>(std::move(*map));
    (void)events.send(Loudness{task.path, task.loudness});
  }

  std::optional<velmorin_audio::denoise::NoisePrint> print;
  if (encoded && !task.is_video && task.denoise != Denoise::Off) {
    report(LearningNoise{});
    auto learned = velmorin_audio::denoise::learn(task.path, *task.scan);
    if (!learned) return report(Failed{fmt::format("learning the background noise: {:#}", learned.error())});
    print = std::move(*learned);  // none without a quiet stretch: the tracks stay as they are
  }

  // The gains come after the noise print: the ceiling holds for the tracks as
  // written, cut edges and noise reduction included.
  if (task.loudness) {
    std::vector<float> edges;
    if (encoded && !task.is_video) {
      auto measured = velmorin_audio::loudness::edge_peaks(task.path, *task.scan, task.jobs, print ? &*print : nullptr,
                                                           task.denoise);
      if (!measured) return report(Failed{fmt::format("measuring loudness: {:#}", measured.error())});
      edges = std::move(*measured);
    }
    velmorin_audio::loudness::apply_to_jobs(task.jobs, *task.loudness, task.normalize, encoded, edges);
  }

  fs::path ffmpeg;
  video_export::Timeline timeline;
  bool sound = true;
  if (task.is_video) {
    report(InstallingFfmpeg{0});
    auto installed = tools::ensure_ffmpeg(
        tools::dir(), [&](float f) { report(InstallingFfmpeg{f}); }, cancelled);
    if (!installed) {
      if (cancelled()) return report(Cancelled{});
      return report(Failed{fmt::format("installing ffmpeg: {:#}", installed.error())});
    }
    ffmpeg = std::move(*installed);
    timeline = {task.scan->info.sample_rate, velmorin_audio::mp4::audio_delay_secs(task.path).value_or(0.0)};
    sound = !velmorin_audio::mp4::silent_video_secs(task.path).has_value();
  }

  const std::size_t n = task.jobs.size();
  if (!task.is_video) {
    // The tracks are written side by side and put in place in order, so the
    // lowest unwritten track is the one reported, as when they were written
    // one after the other.
    if (cancelled()) return report(Cancelled{});
    report(Exporting{0, n, 0});
    auto written = velmorin_audio::export_::export_with(
        task.path, *task.scan, task.jobs, task.profile, print ? &*print : nullptr, task.denoise,
        [&](std::size_t done) {
          if (done < n) report(Exporting{done, n, 0});
        },
        stopped, task.workers);
    if (!written) {
      if (cancelled()) return report(Cancelled{});
      return report(Failed{fmt::format("{:#}", written.error())});
    }
    return report(Done{task.folder, n});
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cancelled()) return report(Cancelled{});
    report(Exporting{i, n, 0});
    const auto& job = task.jobs[i];
    auto command = video_export::clip_command(ffmpeg, task.path, timeline, job, task.crf, sound,
                                              afftdn_strength(task.denoise));
    float last = 0;
    auto clipped = video_export::run(std::move(command), job.path, cancelled,
                                     video_export::clip_duration(timeline, job), [&](float f) {
                                       if (f - last >= kFractionStep) {
                                         last = f;
                                         report(Exporting{i, n, f});
                                       }
                                     });
    if (!clipped) {
      if (cancelled()) return report(Cancelled{});
      return report(Failed{fmt::format("{:#}", clipped.error())});
    }
  }
  report(Done{task.folder, n});
}

}  // namespace

void run(Task task, const std::atomic<std::uint64_t>& cancel, runtime::channel::Sender<Event> events) {
  const std::uint64_t generation = task.generation;
  run_until(std::move(task), [&] { return cancel.load() != generation; }, std::move(events));
}

runtime::Result<Exported> export_now(const fs::path& path, std::shared_ptr<const velmorin_audio::scan::Scan> scan,
                                     const std::optional<velmorin_core::edit::RecordingEdit>& edit,
                                     const velmorin_core::export_::ExportSettings& settings,
                                     const runtime::cancel::Stopped& stopped) {
  std::shared_ptr<const velmorin_core::loudness::LoudnessMap> map;
  if (auto measured = velmorin_audio::loudness::load_or_analyze(path, *scan, [](float) {}, stopped)) {
    map = std::make_shared<const velmorin_core::loudness::LoudnessMap>(std::move(*measured));
  }
  if (runtime::cancel::now(stopped)) return runtime::fail(runtime::cancel::cancelled());
  auto task = task_for(path, std::move(scan), edit, settings, std::move(map), 0);
  if (!task) return runtime::fail(task.error().message(path));
  Exported exported{task->folder, {}, task->tracks};
  for (const auto& job : task->jobs) exported.files.push_back(job.path);

  auto [tx, rx] = runtime::channel::unbounded<Event>();
  run_until(std::move(*task), stopped, std::move(tx));  // the only sender ends with the run
  std::optional<ExportStatus> last;
  while (auto event = rx.try_recv()) {
    if (auto* status = std::get_if<Status>(&*event)) last = std::move(status->status);
  }
  if (last && std::holds_alternative<Done>(*last)) return exported;
  if (last && std::holds_alternative<Failed>(*last)) return runtime::fail(std::get<Failed>(*last).message);
  if (last && std::holds_alternative<Cancelled>(*last)) return runtime::fail(runtime::cancel::cancelled());
  return runtime::fail("the export stopped without finishing");
}

std::optional<fs::path> export_dir_of(const fs::path& recording) {
  // Trailing separators and "." components name the same file, so they are
  // dropped before the last component is taken.
  std::string_view p = recording.native();
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || p == "/") return std::nullopt;
  std::string_view parent;
  if (slash != std::string_view::npos) {
    parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
  }
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string folder = lossy_utf8(stem);
  // The tracks go into a child of the recording's folder: a stem of "." or
  // ".." ("..mp3", "...wav") would name that folder itself or the one above.
  if (folder.empty() || folder == "." || folder == "..") folder.assign(std::max<size_t>(folder.size(), 1), '_');
  return std::filesystem::path(parent) / folder;
}

}  // namespace velmorin::exporting
