#include "app/exporting.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/shortcuts.hpp"
#include "app/state.hpp"
#include "app/tools.hpp"
#include "app/video_export.hpp"
#include "audio/denoise.hpp"
#include "audio/loudness.hpp"
#include "audio/mp4.hpp"
#include "core/recording.hpp"
#include "desktop-kit/launch.hpp"
#include "runtime/fs.hpp"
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
    fmt::print(stderr, "spawn export thread: {}\n", started.error());
    std::abort();
  }
  return Exporter{std::move(task_tx), std::move(event_rx), std::move(cancel)};
}

Drained Exporter::drain(std::chrono::steady_clock::time_point deadline) {
  Drained out;
  // The marker is stale from the start, so the worker reports it cancelled
  // as soon as it reaches it; it runs its tasks one at a time in order, so by
  // then every task queued before has ended and reported its end. No
  // recording's path is empty, which tells the marker's report from theirs.
  Task marker;
  marker.generation = cancel->load() - 1;
  if (!tasks.send(std::move(marker))) return out;
  for (;;) {
    auto event = events.recv_until(deadline);
    if (!event) return out;
    if (const auto* s = std::get_if<Status>(&*event); s && s->path.empty()) {
      out.reached = true;
      return out;
    }
    out.events.push_back(std::move(*event));
  }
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
  if (preview.profile.kind == Profile::Kind::Original && !velmorin_audio::export_::can_copy(analysis)) {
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
  const std::string stem = lossy_utf8(path.stem());

  Task task;
  task.key = velmorin_core::key_of(path);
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

std::optional<Refusal> refusal_in_folder(const Task& task) {
  if (auto other = same_stem_neighbour(task.path, task.folder)) {
    return Refusal{Refusal::Kind::SameStem, std::move(*other)};
  }
  // Only a folder of its own takes the tracks: never a link to somewhere else,
  // nor a file whose name the folder would need.
  std::error_code ec;
  if (const auto entry = fs::symlink_status(task.folder, ec); fs::exists(entry) && !fs::is_directory(entry)) {
    return Refusal{Refusal::Kind::NotAFolder, task.folder};
  }
  return std::nullopt;
}

namespace {

// The parts of one export, in the order `run_until` takes them. A part that
// ends the export early hands back the status it ends with, which the caller
// reports; nothing when the export goes on.
using Ending = std::optional<ExportStatus>;

// A part that fails once its stop is asked for was most likely ended by the
// stop: Cancelled then, else the failure.
ExportStatus failed_unless_stopped(const runtime::cancel::Stopped& stopped, std::string message) {
  if (runtime::cancel::now(stopped)) return Cancelled{};
  return Failed{std::move(message)};
}

// Whether the tracks are encoded rather than copied byte for byte.
bool encodes(const Task& task) { return task.profile.kind != Profile::Kind::Original || task.is_video; }

// A byte copy cannot change the level, so it only measures for ReplayGain
// values when the map is known already. The map just measured also goes to
// the editor, so that a later export need not measure again.
Ending measure_loudness(Task& task, const runtime::cancel::Stopped& stopped, const Reporter& report) {
  if (!encodes(task) || task.normalize.kind == Normalize::Kind::Off || task.loudness) return std::nullopt;
  report(MeasuringLoudness{});
  auto map = velmorin_audio::loudness::load_or_analyze(task.path, *task.scan, [](float) {}, stopped);
  if (!map) return failed_unless_stopped(stopped, fmt::format("measuring loudness: {}", map.error()));
  task.loudness = std::make_shared<const velmorin_core::loudness::LoudnessMap>(std::move(*map));
  (void)report.events.send(Loudness{task.path, task.loudness});
  return std::nullopt;
}

// The background noise of an audio recording, when its tracks are to be
// cleaned of it; none without a quiet stretch, and then the tracks stay as
// they are.
std::expected<std::optional<velmorin_audio::denoise::NoisePrint>, Failed> learn_noise(const Task& task,
                                                                                     const Reporter& report) {
  if (!encodes(task) || task.is_video || task.denoise == Denoise::Off) return std::nullopt;
  report(LearningNoise{});
  auto learned = velmorin_audio::denoise::learn(task.path, *task.scan);
  if (!learned) return std::unexpected(Failed{fmt::format("learning the background noise: {}", learned.error())});
  return std::move(*learned);
}

// The gains come after the noise print: the ceiling holds for the tracks as
// written, cut edges and noise reduction included.
Ending apply_gains(Task& task, const velmorin_audio::denoise::NoisePrint* print) {
  if (!task.loudness) return std::nullopt;
  const bool encoded = encodes(task);
  std::vector<float> edges;
  if (encoded && !task.is_video) {
    auto measured = velmorin_audio::loudness::edge_peaks(task.path, *task.scan, task.jobs, print, task.denoise);
    if (!measured) return Failed{fmt::format("measuring loudness: {}", measured.error())};
    edges = std::move(*measured);
  }
  velmorin_audio::loudness::apply_to_jobs(task.jobs, *task.loudness, task.normalize, encoded, edges);
  return std::nullopt;
}

// The tracks of an audio recording are written side by side and put in place
// in order, so the lowest unwritten track is the one reported, as when they
// were written one after the other.
ExportStatus export_audio(const Task& task, const velmorin_audio::denoise::NoisePrint* print,
                          const runtime::cancel::Stopped& stopped, const Reporter& report) {
  const std::size_t n = task.jobs.size();
  if (runtime::cancel::now(stopped)) return Cancelled{};
  report(Exporting{0, n, 0});
  auto written = velmorin_audio::export_::export_with(
      task.path, *task.scan, task.jobs, task.profile, print, task.denoise,
      [&](std::size_t done) {
        if (done < n) report(Exporting{done, n, 0});
      },
      stopped, task.workers);
  if (!written) return failed_unless_stopped(stopped, fmt::format("{}", written.error()));
  return Done{task.folder, n};
}

// The tracks of a video recording are one FFmpeg clip each, after one another,
// with FFmpeg installed first when it is not yet.
ExportStatus export_video(const Task& task, const runtime::cancel::Stopped& stopped, const Reporter& report) {
  const auto cancelled = [&] { return runtime::cancel::now(stopped); };
  report(InstallingFfmpeg{0});
  auto installed = tools::ensure_ffmpeg(
      tools::dir(), [&](float f) { report(InstallingFfmpeg{f}); }, cancelled);
  if (!installed) return failed_unless_stopped(stopped, fmt::format("installing ffmpeg: {}", installed.error()));
  const fs::path& ffmpeg = *installed;
  const video_export::Timeline timeline{task.scan->info.sample_rate,
                                        velmorin_audio::mp4::audio_delay_secs(task.path).value_or(0.0)};
  const bool sound = !velmorin_audio::mp4::silent_video_secs(task.path).has_value();

  const std::size_t n = task.jobs.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (cancelled()) return Cancelled{};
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
    if (!clipped) return failed_unless_stopped(stopped, fmt::format("{}", clipped.error()));
  }
  // FFmpeg's clips are renamed into place without waiting for the disk; the
  // status "exported" that names them must not outlive them.
  if (auto synced = runtime::fs::sync_file_system(task.folder); !synced) {
    return Failed{fmt::format("{}", synced.error())};
  }
  return Done{task.folder, n};
}

void run_until(Task task, const runtime::cancel::Stopped& stopped, runtime::channel::Sender<Event> events) {
  const Reporter report{task, events};
  if (runtime::cancel::now(stopped)) return report(Cancelled{});
  if (auto refused = refusal_in_folder(task)) return report(Failed{refused->message(task.path)});
  if (auto ended = measure_loudness(task, stopped, report)) return report(std::move(*ended));
  auto print = learn_noise(task, report);
  if (!print) return report(std::move(print.error()));
  const velmorin_audio::denoise::NoisePrint* noise = *print ? &**print : nullptr;
  if (auto ended = apply_gains(task, noise)) return report(std::move(*ended));
  report(task.is_video ? export_video(task, stopped, report) : export_audio(task, noise, stopped, report));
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

namespace velmorin::state {

namespace fs = std::filesystem;
using velmorin_audio::scan::Scan;

// ---- Export commands

bool App::enqueue(const fs::path& path) {
  if (export_pending(path)) return true;
  // A second name that shares its key with another recording has no edit of
  // its own: its export would be the other's.
  if (!editable(path)) return false;
  auto scan = scans.with_untracked([&](const auto& m) -> std::shared_ptr<const Scan> {
    auto it = m.find(path);
    return it == m.end() ? nullptr : it->second.ready();
  });
  if (!scan) return false;
  const std::string key = key_of(path);
  auto [recording_edit, settings] = cutlist.with_untracked([&](const Cutlist& c) {
    auto it = c.recordings.find(key);
    return std::pair(it == c.recordings.end() ? std::nullopt : std::optional(it->second), c.export_);
  });
  auto map = loudness.with_untracked([&](const LoudnessMaps& m) -> LoudnessMaps::mapped_type {
    auto it = m.find(path);
    return it == m.end() ? nullptr : it->second;
  });
  const std::uint64_t generation = exporter.with_untracked([](const auto& x) { return x.cancel->load(); });
  auto record = [&](exporting::ExportStatus status) {
    exports.update([&](auto& m) { m.insert_or_assign(path, ExportEntry{std::move(status), generation}); });
  };
  auto task = exporting::task_for(path, std::move(scan), recording_edit, settings, std::move(map), generation);
  if (!task) {
    if (task.error().kind == exporting::Refusal::Kind::NoFolder) return false;
    record(exporting::Failed{task.error().message(path)});
    return false;
  }
  if (!exporter.update([&](auto& x) { return x.tasks.send(std::move(*task)); })) {
    // Nothing would ever report on it.
    record(exporting::Failed{"the export worker has stopped"});
    return false;
  }
  record(exporting::Queued{});
  return true;
}

void App::export_current() {
  auto path = selected_path();
  if (!path) return;
  if (!enqueue(*path)) show("This recording can't be exported yet (still analysing, or nothing kept).");
}

std::vector<fs::path> App::done_recordings() const {
  std::vector<fs::path> out;
  const auto list = recordings.peek();
  cutlist.with_untracked([&](const Cutlist& c) {
    for (const auto& r : list) {
      auto it = c.recordings.find(key_of(r.path));
      if (it != c.recordings.end() && it->second.status == velmorin_core::Status::Done && editable(r.path))
        out.push_back(r.path);
    }
  });
  return out;
}

void App::export_done() {
  const auto done = done_recordings();
  if (done.empty()) {
    return show(fmt::format("No recording is marked done yet ({} marks one).", shortcuts::label("Enter", {.ctrl = true})));
  }
  std::size_t skipped = 0;
  for (const auto& path : done) skipped += enqueue(path) ? 0 : 1;
  if (skipped > 0) show(fmt::format("{} recording(s) skipped: still analysing, or nothing kept.", skipped));
}

void App::cancel_exports() {
  exporter.with_untracked([](const auto& x) { x.cancel->fetch_add(1); });
  exports.update([](auto& m) {
    for (auto& [_, entry] : m) {
      if (exporting::is_pending(entry.status)) entry.status = exporting::Cancelled{};
    }
  });
}

namespace {

using velmorin_core::export_::ExportSettings;

// How an export setting changes: whether the stored value again changes
// nothing, and whether a change stops the A/B comparison first, since it
// would go on comparing against what is no longer chosen.
struct ExportChange {
  bool equal_does_nothing = true;
  bool stops_ab = false;
};

// Writes one field of the folder's export settings into the cutlist and
// saves it at once, so that the change does not wait for the autosave.
template <class Field>
void set_export(App& app, Field ExportSettings::*field, Field value, ExportChange change) {
  if (change.equal_does_nothing &&
      app.cutlist.with_untracked([&](const Cutlist& c) { return c.export_.*field == value; })) {
    return;
  }
  if (change.stops_ab) app.ab_stop();
  app.cutlist.update([&](Cutlist& c) { c.export_.*field = value; });
  app.mark_dirty();
  app.save_now();
}

}  // namespace

void App::set_profile(velmorin_core::export_::Profile profile) {
  set_export(*this, &ExportSettings::profile, profile, {.equal_does_nothing = true, .stops_ab = true});
}

void App::set_normalize(velmorin_core::export_::Normalize normalize) {
  set_export(*this, &ExportSettings::normalize, normalize, {.equal_does_nothing = false, .stops_ab = false});
}

void App::set_denoise(velmorin_core::export_::Denoise denoise) {
  set_export(*this, &ExportSettings::denoise, denoise, {.equal_does_nothing = true, .stops_ab = true});
}

void App::set_video_profile(velmorin_core::export_::VideoProfile video) {
  set_export(*this, &ExportSettings::video, video, {.equal_does_nothing = true, .stops_ab = false});
}

void App::reveal_export(const fs::path& dir) const {
  // Not reported: the file manager shows itself or it does not.
  (void)desktop_kit::launch::open_file(dir);
}

bool App::export_pending(const fs::path& path) const {
  return exports.with_untracked([&](const auto& m) {
    auto it = m.find(path);
    return it != m.end() && exporting::is_pending(it->second.status);
  });
}

void App::take_export_events() {
  for (;;) {
    auto event = exporter.update([](auto& x) -> std::optional<exporting::Event> {
      auto e = x.events.try_recv();
      if (!e) return std::nullopt;
      return std::move(*e);
    });
    if (!event) return;
    take_export_event(std::move(*event));
  }
}

void App::take_export_event(exporting::Event event) {
  if (auto* l = std::get_if<exporting::Loudness>(&event)) {
    loudness.update([&](auto& m) { m.insert_or_assign(l->path, l->map); });
    return;
  }
  auto& s = std::get<exporting::Status>(event);
  // A drain's marker reported after the drain gave up on it.
  if (s.path.empty()) return;
  const bool stale = exports.with_untracked([&](const auto& m) {
    auto it = m.find(s.path);
    if (it == m.end()) return false;
    // A report of a task older than the one queued last, or a pending
    // report after a cancel, would bring back what the user left behind.
    if (s.generation < it->second.generation) return true;
    return std::holds_alternative<exporting::Cancelled>(it->second.status) && exporting::is_pending(s.status);
  });
  if (stale) return;
  // Only the open folder's recordings have their edit in this cutlist.
  if (std::holds_alternative<exporting::Done>(s.status) && listed(s.path) && editable(s.path)) {
    cutlist.update([&](Cutlist& c) {
      if (auto it = c.recordings.find(s.key); it != c.recordings.end())
        it->second.status = velmorin_core::Status::Exported;
    });
    mark_dirty();
    save_now();
  }
  exports.update([&](auto& m) { m.insert_or_assign(s.path, ExportEntry{std::move(s.status), s.generation}); });
}

bool App::drain_exports(std::chrono::steady_clock::time_point deadline) {
  auto drained = exporter.update([&](exporting::Exporter& x) { return x.drain(deadline); });
  webui::batch([&] {
    for (auto& event : drained.events) take_export_event(std::move(event));
  });
  return drained.reached;
}

}  // namespace velmorin::state
