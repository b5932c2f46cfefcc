#include "app/cleaning.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/tools.hpp"
#include "app/video_export.hpp"
#include "audio/mp4.hpp"
#include "audio/transcode.hpp"
#include "core/export.hpp"
#include "core/recording.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace velmorin::cleaning {
namespace fs = std::filesystem;

fs::path cleaned_path(const fs::path& recording) {
  // A long stem is cut as the export cuts its names, so that the copy's name
  // and its temporary one still fit in a file name.
  const std::string stem = velmorin_core::export_::shorten(runtime::text::lossy_utf8(recording.stem()));
  const std::string ext = velmorin_core::is_video(recording) ? "mp4" : "wav";
  const fs::path folder = recording.parent_path();
  for (std::uint64_t n = 1;; ++n) {
    const std::string name =
        n == 1 ? fmt::format("{} (cleaned).{}", stem, ext) : fmt::format("{} (cleaned {}).{}", stem, n, ext);
    fs::path candidate = folder / name;
    // The link itself is asked, not its target: the copy's final rename would
    // replace a dangling link of the user's.
    std::error_code ec;
    (void)fs::symlink_status(candidate, ec);
    if (ec) return candidate;
  }
}

std::uint64_t delay_frames(double delay_secs, std::uint32_t rate) {
  return runtime::saturating_cast<std::uint64_t>(std::round(delay_secs * static_cast<double>(rate)));
}

runtime::Result<std::uint64_t> write_cleaned(const fs::path& source, const velmorin_audio::scan::Scan& scan,
                                             const std::vector<velmorin_core::FrameRange>& ranges,
                                             const fs::path& output, bool is_video, std::uint8_t crf,
                                             const std::function<void(float)>& progress,
                                             const runtime::cancel::Stopped& stopped) {
  if (!is_video) {
    auto written = velmorin_audio::transcode::write_ranges_to_wav(source, scan, ranges, output, progress, stopped);
    // Callers show the message as it is: the causes go into its text (a stop
    // stays `cancel::cancelled()`, which has none).
    if (!written) return runtime::fail(written.error().full());
    return 0;
  }
  auto ffmpeg = tools::ensure_ffmpeg(tools::dir(), [](float) {}, [&] { return runtime::cancel::now(stopped); });
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  const double delay = velmorin_audio::mp4::audio_delay_secs(source).value_or(0.0);
  const std::uint32_t rate = scan.info.sample_rate;
  if (auto done = video_export::write_ranges(*ffmpeg, source, rate, delay, ranges, output, crf, progress, stopped);
      !done) {
    return std::unexpected(done.error());
  }
  // The AAC encoder's priming samples come first in the new file; its splits
  // move by as many frames.
  return delay_frames(velmorin_audio::mp4::audio_delay_secs(output).value_or(0.0), rate);
}

}  // namespace velmorin::cleaning

namespace velmorin::state {

namespace fs = std::filesystem;
using velmorin_core::edit::kToTheEnd;

namespace {

// Whether two folder paths name one folder ("/a/b" and "/a/b/", or a link).
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

}  // namespace

// ---- Apply cuts

bool App::can_apply_cuts() const {
  auto scan = current_scan();
  if (!scan) return false;
  if (applying.with([](const auto& a) { return a.has_value(); })) return false;
  const std::uint64_t frames = scan->info.frames;
  return edit([&](const RecordingEdit& e) { return !e.skipped(frames).empty(); }).value_or(false);
}

void App::apply_cuts() {
  if (applying.with_untracked([](const auto& a) { return a.has_value(); })) return;
  auto path = selected_path();
  auto scan = current_scan();
  if (!path || !scan) return;
  const std::uint64_t frames = scan->info.frames;
  auto prepared = edit([&](const RecordingEdit& e) { return std::pair(e.cleaned(frames), e.skipped(frames)); });
  if (!prepared) return;
  auto& [cleaned_parts, skipped] = *prepared;
  auto& [kept, copy_edit] = cleaned_parts;
  if (kept.empty()) return show("Every track is left out: there is nothing to keep.");
  if (skipped.empty()) return show("Nothing is cut in this recording yet.");
  fs::path cleaned = cleaning::cleaned_path(*path);
  const bool video = velmorin_core::is_video(*path);
  const std::uint8_t crf = video ? cutlist.with_untracked([](const Cutlist& c) { return c.export_.video.crf; }) : 18;
  auto [tx, rx] = runtime::channel::unbounded<cleaning::Event>();
  auto started = runtime::thread::spawn_detached(
      "velmorin-clean",
      [tx = std::move(tx), source = *path, cleaned, scan, kept = std::move(kept), video, crf]() mutable {
        float last = 0.0f;
        auto written = cleaning::write_cleaned(source, *scan, kept, cleaned, video, crf, [&](float f) {
          if (f - last < 0.01f) return;
          last = f;
          (void)tx.send(cleaning::Progress{f});
        });
        if (written) {
          (void)tx.send(cleaning::Done{*written});
        } else {
          (void)tx.send(cleaning::Failed{fmt::format("Could not apply the cuts: {}", written.error())});
        }
      });
  if (!started) return show(fmt::format("Could not apply the cuts: {}", started.error()));
  applying.set(cleaning::Applying{std::move(rx), *path, std::move(cleaned), std::move(copy_edit), 0.0f});
}

void App::take_apply_events() {
  for (;;) {
    auto event = next_event<cleaning::Event>(applying);
    if (!event) return;
    if (auto* p = std::get_if<cleaning::Progress>(&*event)) {
      applying.update([&](auto& a) { a->progress = p->fraction; });
    } else if (auto* done = std::get_if<cleaning::Done>(&*event)) {
      auto job = std::move(*applying.take());
      for (auto& split : job.edit.splits) split.at = split.at > kToTheEnd - done->offset ? kToTheEnd : split.at + done->offset;
      const fs::path dir = folder_of(job.cleaned);
      const std::string key = key_of(job.cleaned);
      const auto open_dir = folder.peek();
      if (open_dir && same_folder(*open_dir, dir)) {
        cutlist.update([&](Cutlist& c) { c.recordings.insert_or_assign(key, std::move(job.edit)); });
        mark_dirty();
        save_now();
        refresh_recordings(job.cleaned);
        last_applied.set(std::pair(job.source, job.cleaned));
        return;
      }
      // Another folder was opened meanwhile: the copy's edit belongs in the
      // cutlist of the folder the copy lies in.
      return save_elsewhere(dir, key, std::move(job.edit));
    } else {
      applying.set(std::nullopt);
      show(std::get<cleaning::Failed>(*event).message);
      return;
    }
  }
}

}  // namespace velmorin::state
