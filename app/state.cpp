#include "app/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/prefs.hpp"
#include "app/review.hpp"
#include "app/tools.hpp"
#include "app/trash.hpp"
#include "core/detect.hpp"
#include "core/tracklist.hpp"
#include "desktop-kit/launch.hpp"
#include "runtime/fs.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace velmorin::state {

namespace fs = std::filesystem;
using velmorin_audio::scan::Scan;
using velmorin_core::Recording;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;

namespace {

constexpr auto kBannerTime = std::chrono::seconds(10);
constexpr std::uint64_t kMaxFrame = std::numeric_limits<std::uint64_t>::max();

using runtime::text::lossy_utf8;

std::uint64_t frames_of(double seconds, std::uint32_t rate) {
  return runtime::saturating_cast<std::uint64_t>(double(rate) * seconds);
}

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Moves the entry under `from` to `to`, replacing what `to` held; nothing
// happens without an entry under `from`.
template <class Map, class K>
void move_entry(Map& map, const K& from, const K& to) {
  if (from == to) return;
  auto node = map.extract(from);
  if (node.empty()) return;
  map.erase(to);
  node.key() = to;
  map.insert(std::move(node));
}

// Whether something other than `self` answers to `target`. A file system that
// ignores letter case finds `self` under a name differing only in case, which
// is no other file; any other entry (a dangling link too) is one.
bool taken(const fs::path& self, const fs::path& target) {
  struct ::stat there {};
  if (::lstat(target.c_str(), &there) != 0) return false;
  if (velmorin_core::listing_key(target) != velmorin_core::listing_key(self)) return true;
  struct ::stat here {};
  if (::lstat(self.c_str(), &here) != 0) return true;
  return here.st_dev != there.st_dev || here.st_ino != there.st_ino;
}

// Whether two folder paths name one folder ("/a/b" and "/a/b/", or a link).
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// The next event of the job in `cell` without waiting; none without a job or
// with nothing waiting.
template <class Event, class Job>
std::optional<Event> next_event(webui::Signal<std::optional<Job>> cell) {
  if (!cell.with_untracked([](const auto& job) { return job.has_value(); })) return std::nullopt;
  return cell.update([](auto& job) -> std::optional<Event> {
    auto e = job->events.try_recv();
    if (!e) return std::nullopt;
    return std::move(*e);
  });
}

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

std::vector<fs::path> paths_of(const std::vector<Recording>& recordings) {
  std::vector<fs::path> out;
  out.reserve(recordings.size());
  for (const auto& r : recordings) out.push_back(r.path);
  return out;
}

}  // namespace

// ---- Free functions

std::string key_of(const fs::path& path) {
  if (!path.has_filename()) return {};
  return lossy_utf8(path.filename());
}

std::shared_ptr<const Scan> ScanState::ready() const {
  if (auto* r = std::get_if<Ready>(&value)) return r->scan;
  return nullptr;
}

std::uint64_t span_frames(std::uint32_t rate, double width_secs) { return frames_of(width_secs, rate); }

void step_detect(velmorin_core::edit::DetectParams& params, DetectStep step) {
  switch (step) {
    case DetectStep::ThresholdDown:
      params.threshold_db -= 3.0f;
      break;
    case DetectStep::ThresholdUp:
      params.threshold_db = std::min(params.threshold_db + 3.0f, -6.0f);
      break;
    case DetectStep::MinSilenceDown:
      params.min_silence_secs = std::max(params.min_silence_secs - 0.25f, 0.25f);
      break;
    case DetectStep::MinSilenceUp:
      params.min_silence_secs += 0.25f;
      break;
  }
}

// ---- Creation

App App::new_() {
  auto player = velmorin_audio::player::Player::spawn();
  auto scanner = velmorin_audio::scanner::Scanner::spawn();
  return App(std::move(player), std::move(scanner), exporting::Exporter::spawn(), runtime::async::clock());
}

App::App(velmorin_audio::player::Player player, velmorin_audio::scanner::Scanner scanner,
         exporting::Exporter exporter, std::shared_ptr<runtime::async::Clock> clock)
    : player_cell(std::move(player)),
      scanner(std::move(scanner)),
      exporter(std::move(exporter)),
      clock_(std::move(clock)) {
  last_disk_check.set(now());
  if (auto width = prefs::sidebar_width()) sidebar_width.set(*width);
}

// ---- Shared accessors

std::optional<fs::path> App::selected_path() const {
  auto index = selected.get();
  if (!index) return std::nullopt;
  return recordings.with([&](const auto& list) -> std::optional<fs::path> {
    if (*index >= list.size()) return std::nullopt;
    return list[*index].path;
  });
}

std::shared_ptr<const Scan> App::current_scan() const {
  auto path = selected_path();
  if (!path) return nullptr;
  return scans.with([&](const auto& map) -> std::shared_ptr<const Scan> {
    auto it = map.find(*path);
    return it == map.end() ? nullptr : it->second.ready();
  });
}

bool App::editable(const fs::path& path) const {
  if (runtime::text::is_valid_utf8(path.filename().native())) return true;
  // Two names that differ only in their invalid bytes share one key; the
  // first of them (and any valid name) owns it, the others could only
  // overwrite its edit.
  const std::string key = key_of(path);
  return recordings.with([&](const auto& list) {
    for (const auto& r : list) {
      if (r.path == path) return true;
      if (key_of(r.path) == key) return false;
    }
    for (const auto& r : list) {
      if (r.path != path && key_of(r.path) == key && runtime::text::is_valid_utf8(r.path.filename().native()))
        return false;
    }
    return true;
  });
}

std::optional<std::string> App::current_key() const {
  auto path = selected_path();
  if (!path || !editable(*path)) return std::nullopt;
  return key_of(*path);
}

// ---- Opening and selecting

void App::focus_root() {
  auto element = root.peek();
  if (!element) return;
  // Asked on the next turn: the views call this from inside their handlers.
  runtime::async::post([element = std::move(*element)] { (void)element.set_focus(); });
}

void App::queue_unscanned(const std::vector<fs::path>& listing) {
  std::vector<fs::path> work;
  scans.with_untracked([&](const auto& map) {
    for (const auto& p : listing) {
      auto it = map.find(p);
      if (it == map.end() || !it->second.ready()) work.push_back(p);
    }
  });
  scanner.update([&](auto& s) { s.set_queue(work); });
}

void App::open(const fs::path& path) {
  std::error_code ec;
  fs::path dir;
  std::optional<fs::path> wanted;
  if (fs::is_directory(path, ec)) {
    dir = path;
  } else {
    dir = folder_of(path);
    wanted = path;
  }
  auto listing = velmorin_core::list_recordings(dir);
  if (!listing) return show(fmt::format("Could not read {}: {}", lossy_utf8(dir), listing.error()));
  // The old folder's pending change belongs in the old folder's cutlist.
  flush_saves();
  auto document = Cutlist::load(dir);
  if (!document) return show(fmt::format("Could not read the cutlist in {}: {}", lossy_utf8(dir), document.error()));
  webui::batch([&] {
    cutlist_base.set(*document);
    cutlist.set(std::move(*document));
    cutlist_seen_mtime.set(cutlist_stamp(dir));
    history.set({});
    prefs::remember_folder(dir);
    queue_unscanned(*listing);
    std::size_t index = 0;
    if (wanted) {
      auto it = std::find(listing->begin(), listing->end(), *wanted);
      if (it != listing->end()) index = std::size_t(it - listing->begin());
    }
    std::vector<Recording> list;
    list.reserve(listing->size());
    for (auto& p : *listing) list.push_back(Recording{std::move(p)});
    const bool any = !list.empty();
    recordings.set(std::move(list));
    folder.set(dir);
    selected.set(std::nullopt);
    player().unload();
    if (any) select(index);
  });
}

void App::refresh_recordings(const fs::path& path) {
  auto dir = folder.peek();
  if (!dir) return;
  auto listing = velmorin_core::list_recordings(*dir);
  if (!listing) return show(fmt::format("Could not read {}: {}", lossy_utf8(*dir), listing.error()));
  webui::batch([&] {
    queue_unscanned(*listing);
    std::size_t index = 0;
    if (auto it = std::find(listing->begin(), listing->end(), path); it != listing->end())
      index = std::size_t(it - listing->begin());
    std::vector<Recording> list;
    for (auto& p : *listing) list.push_back(Recording{std::move(p)});
    recordings.set(std::move(list));
    selected.set(std::nullopt);
    select(index);
  });
}

void App::select(std::size_t index) {
  if (selected.peek() == index) return;
  if (index >= recordings.with_untracked([](const auto& l) { return l.size(); })) return;
  webui::batch([&] {
    selected.set(index);
    ab_stop();
    selection.set(std::nullopt);
    active_track.set(std::nullopt);
    drag.set(std::nullopt);
    editing_title.set(std::nullopt);
    renaming.set(false);
    paste_prompt.set(std::nullopt);
    player().unload();
    playhead.set(0);
    playing.set(false);
    view.update([](View& v) { v.start = 0; });
    const fs::path path = *selected_path();
    if (auto key = current_key()) {
      cutlist.update([&](Cutlist& c) {
        auto& e = c.recordings[*key];
        if (e.status == velmorin_core::Status::Todo) e.status = velmorin_core::Status::InProgress;
      });
      mark_dirty();
      save_now();
    } else {
      show(fmt::format("{} can't be edited: its name isn't valid UTF-8.", key_of(path)));
    }
    std::optional<ScanState> state = scans.with_untracked([&](const auto& map) -> std::optional<ScanState> {
      auto it = map.find(path);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
    if (!state || std::holds_alternative<ScanState::Scanning>(state->value)) {
      scanner.update([&](auto& s) { s.prioritize(path); });
    } else if (auto scan = state->ready()) {
      load(path, *scan);
      if (!loudness.with_untracked([&](const auto& m) { return m.contains(path); }))
        scanner.update([&](auto& s) { s.prioritize_loudness(path, scan); });
    }
  });
}

void App::load(const fs::path& path, const Scan& scan) {
  std::shared_ptr<const velmorin_audio::mp3index::Mp3Index> index;
  if (scan.mp3) index = std::make_shared<const velmorin_audio::mp3index::Mp3Index>(*scan.mp3);
  player().load(path, std::move(index), scan.info.frames);
}

// ---- The tick

void App::tick() {
  webui::batch([&] {
    take_scanner_events();
    mirror_player();
    follow_playhead();
    take_export_events();
    expire_banner();
    take_ab_result();
    take_download_events();
    take_apply_events();
    take_saves();
    autosave();
    reload_if_changed();
  });
}

void App::take_scanner_events() {
  using velmorin_audio::scanner::ScanEvent;
  for (;;) {
    auto event = scanner.update([](auto& s) { return s.try_recv(); });
    if (!event) return;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ScanEvent::Started>) {
            scans.update([&](auto& m) { m.insert_or_assign(e.path, ScanState{ScanState::Scanning{0.0f}}); });
          } else if constexpr (std::is_same_v<E, ScanEvent::Progress>) {
            scans.update([&](auto& m) { m.insert_or_assign(e.path, ScanState{ScanState::Scanning{e.fraction}}); });
          } else if constexpr (std::is_same_v<E, ScanEvent::Failed>) {
            scans.update([&](auto& m) { m.insert_or_assign(e.path, ScanState{ScanState::Failed{e.message}}); });
          } else if constexpr (std::is_same_v<E, ScanEvent::LoudnessReady>) {
            loudness.update([&](auto& m) { m.insert_or_assign(e.path, e.map); });
          } else {
            // The scanner finishes the job it was on when another folder
            // opens, and its events may still be queued: only recordings of
            // the open folder have an edit in this cutlist.
            if (listed(e.path) && editable(e.path)) {
              const bool changed = cutlist.update(
                  [&](Cutlist& c) { return review::detect_once(c.recordings[key_of(e.path)], *e.scan); });
              if (changed) {
                mark_dirty();
                save_now();
              }
              if (selected_path() == e.path) load(e.path, *e.scan);
            }
            scans.update([&](auto& m) { m.insert_or_assign(e.path, ScanState{ScanState::Ready{e.scan}}); });
          }
        },
        event->event);
  }
}

void App::mirror_player() {
  auto p = player();
  const std::uint64_t position = p.position();
  if (position != playhead.peek() && p.is_loaded()) playhead.set(position);
  playing.set_if_changed(p.is_playing());
  if (auto error = p.take_error()) show(std::move(*error));
}

void App::follow_playhead() {
  if (!playing.peek()) return;
  auto scan = current_scan();
  if (!scan) return;
  const std::uint64_t p = player().position();
  const View v = view.peek();
  const std::uint64_t w = span_frames(scan->info.sample_rate, v.width);
  const std::uint64_t n = scan->info.frames;
  // In integers so that the edges fall on whole frames: 97·w/100 without overflow.
  const std::uint64_t keep = w / 100 * 97 + w % 100 * 97 / 100;
  if (v.start <= p && p - v.start < keep) return;
  const std::uint64_t lead = w / 100 * 3 + w % 100 * 3 / 100;
  view.set(View{std::min(minus_or_zero(p, lead), minus_or_zero(n, w)), v.width});
}

void App::take_export_events() {
  for (;;) {
    auto event = exporter.update([](auto& x) -> std::optional<exporting::Event> {
      auto e = x.events.try_recv();
      if (!e) return std::nullopt;
      return std::move(*e);
    });
    if (!event) return;
    if (auto* l = std::get_if<exporting::Loudness>(&*event)) {
      loudness.update([&](auto& m) { m.insert_or_assign(l->path, l->map); });
      continue;
    }
    auto& s = std::get<exporting::Status>(*event);
    const bool stale = exports.with_untracked([&](const auto& m) {
      auto it = m.find(s.path);
      if (it == m.end()) return false;
      // A report of a task older than the one queued last, or a pending
      // report after a cancel, would bring back what the user left behind.
      if (s.generation < it->second.generation) return true;
      return std::holds_alternative<exporting::Cancelled>(it->second.status) && exporting::is_pending(s.status);
    });
    if (stale) continue;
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
}

void App::expire_banner() {
  const bool has_banner = banner.with_untracked([](const auto& b) { return b.has_value(); });
  auto since = banner_since.peek();
  if (has_banner && !since) {
    banner_since.set(now());
  } else if (has_banner && now() - *since > kBannerTime) {
    banner.set(std::nullopt);
    banner_since.set(std::nullopt);
  } else if (!has_banner && since) {
    banner_since.set(std::nullopt);
  }
}

// ---- Playback and viewport

velmorin_audio::player::Player App::player() const { return player_cell.peek(); }

void App::toggle() { player().toggle(); }

void App::seek(std::uint64_t frame, bool centre) {
  auto scan = current_scan();
  if (!scan) return;
  const std::uint64_t f = std::min(frame, scan->info.frames);
  player().seek(f);
  playhead.set(f);
  reveal(f, centre);
}

void App::nudge(double seconds) {
  auto scan = current_scan();
  if (!scan) return;
  const std::uint64_t d = frames_of(std::fabs(seconds), scan->info.sample_rate);
  const std::uint64_t at = playhead.peek();
  const std::uint64_t target = seconds < 0 ? minus_or_zero(at, d) : (at > kMaxFrame - d ? kMaxFrame : at + d);
  seek(target, false);
}

void App::reveal(std::uint64_t frame, bool centre) {
  auto scan = current_scan();
  if (!scan) return;
  const View v = view.peek();
  const std::uint64_t w = span_frames(scan->info.sample_rate, v.width);
  if (!centre && v.start <= frame && frame - v.start < w) return;
  const std::uint64_t margin = centre ? w / 2 : w / 10;
  view.set_if_changed(View{std::min(minus_or_zero(frame, margin), minus_or_zero(scan->info.frames, w)), v.width});
}

void App::zoom(double factor) {
  auto scan = current_scan();
  if (!scan) return;
  const double n = double(scan->info.frames);
  const double r = double(scan->info.sample_rate);
  const View v = view.peek();
  const double longest = std::max(std::min(n / r, 600.0), 2.0);
  const double width = std::clamp(factor * v.width, 2.0, longest);
  const double start = double(v.start);
  const double head = double(playhead.peek());
  const double anchor = (start <= head && head < start + v.width * r) ? head : start + 0.5 * v.width * r;
  const double new_start = std::max(anchor - (anchor - start) / (v.width * r) * width * r, 0.0);
  const std::uint64_t limit = minus_or_zero(scan->info.frames, frames_of(width, scan->info.sample_rate));
  view.set(View{std::min(runtime::saturating_cast<std::uint64_t>(new_start), limit), width});
}

void App::scroll_view(std::int64_t offset) {
  auto scan = current_scan();
  if (!scan) return;
  const View v = view.peek();
  const std::uint64_t limit = minus_or_zero(scan->info.frames, span_frames(scan->info.sample_rate, v.width));
  // In 128 bits: a start near the top of the range plus an offset must not wrap.
  const __int128 start = std::clamp<__int128>(__int128(v.start) + offset, 0, __int128(limit));
  view.set_if_changed(View{std::uint64_t(start), v.width});
}

void App::select_offset(std::int64_t offset) {
  const std::size_t count = recordings.with_untracked([](const auto& l) { return l.size(); });
  if (count == 0) return;
  const std::int64_t current = selected.peek() ? std::int64_t(*selected.peek()) : -1;
  const std::int64_t target = std::clamp<std::int64_t>(current + offset, 0, std::int64_t(count) - 1);
  select(std::size_t(target));
}

void App::toggle_preview() { preview.update([](bool& p) { p = !p; }); }

std::vector<velmorin_core::FrameRange> App::wanted_skips() const {
  if (!preview.get()) return {};
  auto skipped = edit([](const RecordingEdit& e) { return e.skipped(kMaxFrame); });
  return skipped ? std::move(*skipped) : std::vector<velmorin_core::FrameRange>{};
}

void App::fit_sidebar() {
  std::size_t longest = recordings.with_untracked([](const auto& list) {
    std::size_t c = 0;
    for (const auto& r : list) c = std::max(c, runtime::text::code_points(r.name()));
    return list.empty() ? std::size_t(20) : c;
  });
  const double width = std::clamp(double(longest) * 7.2 + 150.0, 180.0, 900.0);
  sidebar_width.set(width);
  resizing_sidebar.set(false);
  prefs::remember_sidebar_width(width);
}

// ---- Split review

void App::select_split(std::size_t index, bool play) {
  auto at = edit([&](const RecordingEdit& e) -> std::optional<std::uint64_t> {
    if (index >= e.splits.size()) return std::nullopt;
    return e.splits[index].at;
  });
  if (!at || !*at) return;
  const std::uint64_t frame = **at;
  selection.set(index);
  active_track.set(std::nullopt);
  reveal(frame, true);
  if (!play) return;
  auto scan = current_scan();
  if (!scan) return;
  const std::uint64_t pad = frames_of(3.0, scan->info.sample_rate);
  const std::uint64_t start = minus_or_zero(frame, pad);
  const std::uint64_t end = frame > kMaxFrame - pad ? kMaxFrame : frame + pad;
  player().play_range(start, end);
  playhead.set(start);
}

void App::step_split(bool forward) {
  const std::uint64_t at = playhead.peek();
  const auto sel = selection.peek();
  auto next = edit([&](const RecordingEdit& e) { return e.step_from(sel, at, forward); });
  if (next && *next) select_split(**next, true);
}

void App::replay_split() {
  if (auto sel = selection.peek()) return select_split(*sel, true);
  const std::uint64_t at = playhead.peek();
  auto next = edit([&](const RecordingEdit& e) { return e.nearest(at, kMaxFrame); });
  if (next && *next) select_split(**next, true);
}

std::optional<std::size_t> App::split_near(std::uint64_t frame, std::uint64_t tolerance) const {
  auto near = edit([&](const RecordingEdit& e) { return e.nearest(frame, tolerance); });
  return near ? *near : std::nullopt;
}

void App::confirm_and_next() {
  const std::uint64_t at = playhead.peek();
  const auto sel = selection.peek();
  auto next = change([&](RecordingEdit& e) { return e.confirm_and_next(sel, at); });
  if (next && *next) select_split(**next, true);
}

void App::delete_split() {
  const auto sel = selection.peek();
  if (!sel) return;
  auto next = change([&](RecordingEdit& e) { return e.delete_and_next(*sel); });
  selection.set(std::nullopt);
  active_track.set(std::nullopt);
  if (next && *next) select_split(**next, true);
}

void App::nudge_split(double seconds) {
  const auto sel = selection.peek();
  auto scan = current_scan();
  if (!scan || !sel) return;
  const std::int64_t delta = runtime::saturating_cast<std::int64_t>(seconds * double(scan->info.sample_rate));
  const std::uint64_t length = scan->info.frames;
  auto moved = change([&](RecordingEdit& e) -> std::optional<std::size_t> {
    if (*sel >= e.splits.size() || length < 2) return std::nullopt;
    const __int128 target = std::clamp<__int128>(__int128(e.splits[*sel].at) + delta, 1, __int128(length) - 1);
    return e.move_to(*sel, std::uint64_t(target));
  });
  if (moved && *moved) selection.set(**moved);
}

void App::snap_split() {
  const auto sel = selection.peek();
  if (!sel) return;
  auto scan = current_scan();
  if (!scan) return;
  auto moved = change([&](RecordingEdit& e) -> std::optional<std::size_t> {
    if (*sel >= e.splits.size()) return std::nullopt;
    const auto& levels = scan->loudness;
    const std::uint64_t target =
        velmorin_core::detect::snap(levels.db, levels.hop, scan->info.sample_rate, e.splits[*sel].at, 0.5);
    return e.move_to(*sel, target);
  });
  if (moved && *moved) selection.set(**moved);
}

void App::add_split_at_playhead() {
  auto scan = current_scan();
  if (!scan) return;
  const std::uint64_t at = playhead.peek();
  if (at == 0 || at >= scan->info.frames) return;
  auto index = change([&](RecordingEdit& e) {
    return e.insert(Split{.at = at, .state = SplitState::Confirmed, .silence_secs = std::nullopt, .track = {}});
  });
  if (!index) return;
  selection.set(*index);
  active_track.set(*index);
}

void App::play_track(std::size_t track) {
  auto scan = current_scan();
  if (!scan) return;
  auto range = edit([&](const RecordingEdit& e) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto tracks = e.tracks(scan->info.frames);
    if (track >= tracks.size()) return std::nullopt;
    const auto& t = tracks[track];
    if (t.audible_end > t.audible_start) return std::pair(t.audible_start, t.audible_end);
    return std::pair(t.start, t.end);
  });
  if (!range || !*range) return;
  const auto [start, end] = **range;
  if (track > 0) {
    select_split(track - 1, false);
  } else {
    selection.set(std::nullopt);
    active_track.set(std::nullopt);
  }
  player().play_range(start, end);
  playhead.set(start);
  reveal(start, false);
}

void App::finish_recording() {
  change_quiet([](RecordingEdit& e) { e.status = velmorin_core::Status::Done; });
  save_now();
  select_offset(1);
}

// ---- Dragging a split

void App::begin_drag(std::size_t index) {
  auto snap = edit([](const RecordingEdit& e) { return e.snapshot(); });
  if (!snap) return;
  drag.set(std::move(*snap));
  selection.set(index);
}

bool App::dragging() const {
  return drag.with([](const auto& d) { return d.has_value(); });
}

void App::drag_to(std::uint64_t frame) {
  const auto sel = selection.peek();
  if (!sel) return;
  auto scan = current_scan();
  if (!scan) return;
  const std::uint64_t length = scan->info.frames;
  if (length < 2) return;  // no frame lies strictly inside
  const std::uint64_t target = std::clamp<std::uint64_t>(frame, 1, length - 1);
  auto moved = change_quiet([&](RecordingEdit& e) { return e.move_to(*sel, target); });
  if (moved) selection.set(*moved);
}

void App::end_drag() {
  auto before = drag.take();
  if (!before) return;
  auto key = current_key();
  if (!key) return;
  auto now_snap = edit([](const RecordingEdit& e) { return e.snapshot(); });
  if (!now_snap || *now_snap == *before) return;
  history.update([&](auto& h) { h[*key].record(std::move(*before)); });
  mark_dirty();
  save_now();
}

// ---- Undo

void App::undo() {
  if (!undo_apply_cuts()) apply_history(true);
}

bool App::undo_apply_cuts() {
  const auto applied = last_applied.peek();
  if (!applied) return false;
  const auto& [source, cleaned] = *applied;
  if (selected_path() != cleaned) return false;
  const std::string key = key_of(cleaned);
  const bool edited = history.with_untracked([&](const auto& h) {
    auto it = h.find(key);
    return it != h.end() && it->second.undo_depth() > 0;
  });
  if (edited) return false;
  // Taking the copy away under a running job would fail it or lose its work.
  if (export_pending(cleaned)) {
    show("Wait for the export to finish before undoing.");
    return true;
  }
  if (applying.with_untracked([&](const auto& a) { return a && a->source == cleaned; })) {
    show("Wait for Apply cuts to finish before undoing.");
    return true;
  }
  player().unload();
  // To the Trash, not unlinked: the copy may hold work the user wants back.
  if (auto moved = trash::move_to_trash(cleaned); !moved) {
    show(fmt::format("Could not remove {}: {}", key, moved.error()));
    return true;
  }
  webui::batch([&] {
    cutlist.update([&](Cutlist& c) { c.recordings.erase(key); });
    history.update([&](auto& h) { h.erase(key); });
    scans.update([&](auto& m) { m.erase(cleaned); });
    loudness.update([&](auto& m) { m.erase(cleaned); });
    last_applied.set(std::nullopt);
    mark_dirty();
    save_now();
    refresh_recordings(source);
  });
  return true;
}

void App::apply_history(bool undo) {
  auto key = current_key();
  if (!key) return;
  auto step = history.update([&](auto& h) {
    auto& stack = h[*key];
    return cutlist.update([&](Cutlist& c) {
      auto& e = c.recordings[*key];
      return undo ? stack.undo(e) : stack.redo(e);
    });
  });
  if (!step) return;
  active_track.set(std::nullopt);
  mark_dirty();
  save_now();
  const std::size_t count = edit([](const RecordingEdit& e) { return e.splits.size(); }).value_or(0);
  if (*step) {
    select_split(**step, false);
  } else if (auto sel = selection.peek(); sel && *sel >= count) {
    selection.set(count > 0 ? std::optional<std::size_t>(count - 1) : std::nullopt);
  }
}

// ---- Tracks, titles and silences

std::optional<std::size_t> App::current_track() const {
  const auto sel = selection.get();
  const std::uint64_t at = playhead.get();
  const auto active = active_track.get();
  auto track = edit([&](const RecordingEdit& e) {
    if (active && *active <= e.splits.size()) return *active;
    return e.current_track(sel, at);
  });
  return track;
}

void App::edit_title(std::optional<std::size_t> track) {
  auto t = track ? track : current_track();
  if (t) editing_title.set(*t);
}

void App::set_title(std::size_t track, std::string_view text) {
  const std::string title(runtime::text::trim(text));
  change([&](RecordingEdit& e) {
    if (track == 0) {
      e.head.title = title;
    } else if (track - 1 < e.splits.size()) {
      e.splits[track - 1].track.title = title;
    }
  });
}

void App::toggle_drop(std::optional<std::size_t> track) {
  auto t = track ? track : current_track();
  if (!t) return;
  change([&](RecordingEdit& e) {
    if (*t == 0) {
      e.head.drop = !e.head.drop;
    } else if (*t - 1 < e.splits.size()) {
      e.splits[*t - 1].track.drop = !e.splits[*t - 1].track.drop;
    }
  });
}

void App::toggle_silence() {
  std::uint64_t position = playhead.peek();
  if (auto sel = selection.peek()) {
    auto at = edit([&](const RecordingEdit& e) -> std::optional<std::uint64_t> {
      if (*sel >= e.splits.size()) return std::nullopt;
      return e.splits[*sel].at;
    });
    if (at && *at) position = **at;
  }
  change([&](RecordingEdit& e) {
    if (auto i = e.silence_at(position)) e.silences[*i].keep = !e.silences[*i].keep;
  });
}

std::size_t App::apply_tracklist(std::string_view text) {
  const auto titles = velmorin_core::tracklist::parse(text);
  return change([&](RecordingEdit& e) { return velmorin_core::tracklist::apply(e, titles); }).value_or(0);
}

bool App::listed(const fs::path& path) const {
  return recordings.with_untracked([&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const Recording& r) { return r.path == path; });
  });
}

bool App::export_pending(const fs::path& path) const {
  return exports.with_untracked([&](const auto& m) {
    auto it = m.find(path);
    return it != m.end() && exporting::is_pending(it->second.status);
  });
}

// ---- The tick's later steps

void App::take_ab_result() {
  if (!ab_result.with_untracked([](const auto& rx) { return rx.has_value(); })) return;
  auto got = ab_result.update([](auto& rx) -> std::optional<ab::AbPreview> {
    auto m = rx->try_recv();
    if (!m) return std::nullopt;
    return std::move(*m);
  });
  if (!got) return;
  ab_result.set(std::nullopt);
  if (!*got) {
    show(fmt::format("A/B preview failed: {}", got->error()));
    ab.set(ab::Off{});
    return;
  }
  const ab::Rendered& b = **got;
  auto p = player();
  p.set_alt(b.samples, b.start);
  p.set_loop(velmorin_audio::player::FrameRange{b.start, b.end});
  p.seek(b.start);
  p.play();
  playhead.set(b.start);
  reveal(b.start, true);
  ab.set(ab::Comparing{false, b.profile, b.start, b.end});
}

void App::take_download_events() {
  for (;;) {
    auto event = next_event<download::Event>(download);
    if (!event) return;
    if (auto* p = std::get_if<download::Progress>(&*event)) {
      if (download.with_untracked([&](const auto& d) { return d->progress != p->phase; }))
        download.update([&](auto& d) { d->progress = p->phase; });
    } else if (auto* l = std::get_if<download::Line>(&*event)) {
      if (!download_log.with_untracked([](const auto& log) { return log.has_value(); })) continue;
      download_log.update([&](auto& log) {
        if (log->lines.size() > 299) log->lines.erase(log->lines.begin());
        log->lines.push_back(std::move(l->text));
      });
    } else if (auto* done = std::get_if<download::Done>(&*event)) {
      const fs::path target = download.with_untracked([](const auto& d) { return d->target; });
      download.set(std::nullopt);
      // The name comes from yt-dlp's output: a file anywhere else is not opened.
      if (!download::inside(done->path, target)) {
        finish_log(download::Outcome{false, fmt::format("The download named a file outside {}: {}",
                                                        lossy_utf8(target), lossy_utf8(done->path))});
        return;
      }
      finish_log(download::Outcome{true, key_of(done->path)});
      open(done->path);
      return;
    } else {
      download.set(std::nullopt);
      finish_log(download::Outcome{false, std::get<download::Failed>(*event).message});
      return;
    }
  }
}

void App::take_apply_events() {
  for (;;) {
    auto event = next_event<cleaning::Event>(applying);
    if (!event) return;
    if (auto* p = std::get_if<cleaning::Progress>(&*event)) {
      applying.update([&](auto& a) { a->progress = p->fraction; });
    } else if (auto* done = std::get_if<cleaning::Done>(&*event)) {
      auto job = std::move(*applying.take());
      for (auto& split : job.edit.splits) split.at = split.at > kMaxFrame - done->offset ? kMaxFrame : split.at + done->offset;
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

// ---- A/B comparison

void App::ab_toggle() {
  const auto profile = cutlist.with_untracked([](const Cutlist& c) { return c.export_.profile; });
  const std::uint64_t at = playhead.peek();
  const ab::AbState state = ab.peek();
  if (std::holds_alternative<ab::Rendering>(state)) return;
  if (const auto* c = std::get_if<ab::Comparing>(&state);
      c && c->profile == profile && c->start <= at && at <= c->end) {
    const bool b = !c->playing_b;
    player().use_alt(b);
    ab.set(ab::Comparing{b, c->profile, c->start, c->end});
    return;
  }
  const auto path = selected_path();
  if (path && velmorin_core::is_video(*path)) return show("A/B compares audio formats; a video is exported as MP4 clips.");
  if (profile.kind == velmorin_core::export_::Profile::Kind::Original)
    return show("Pick an export format first: Original is the source itself, so there is nothing to compare.");
  auto scan = current_scan();
  if (!path || !scan) return;
  ab_stop();
  const auto denoise = cutlist.with_untracked([](const Cutlist& c) { return c.export_.denoise; });
  const auto [start, end] = ab::window(scan->info.sample_rate, scan->info.frames, at);
  std::optional<std::uint32_t> bits;
  if (const auto* pcm = std::get_if<velmorin_audio::scan::Bitrate::Pcm>(&scan->info.bitrate.value)) bits = pcm->bits;
  auto rx = ab::start(ab::Order{*path, scan, profile, denoise, start, end, bits});
  // Without a thread there is nothing to wait for: said like a failed render.
  if (!rx) return show(fmt::format("A/B preview failed: {}", rx.error()));
  ab_result.set(std::move(*rx));
  ab.set(ab::Rendering{profile, start, end});
}

void App::ab_stop() {
  if (ab.with_untracked([](const ab::AbState& s) { return std::holds_alternative<ab::Off>(s); })) return;
  auto p = player();
  p.set_alt(nullptr, 0);
  p.set_loop(std::nullopt);
  ab.set(ab::Off{});
  ab_result.set(std::nullopt);
}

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
  if (!started) return show(fmt::format("Could not apply the cuts: {:#}", started.error()));
  applying.set(cleaning::Applying{std::move(rx), *path, std::move(cleaned), std::move(copy_edit), 0.0f});
}

// ---- Downloads

void App::ask_url() {
  if (download.with_untracked([](const auto& d) { return d.has_value(); })) return;
  url_prompt.set(std::string());
}

void App::start_download(std::string_view text, download::Kind kind) {
  const std::string link(runtime::text::trim(text));
  if (!link.starts_with("https://") && !link.starts_with("http://"))
    return show("That doesn't look like a link (it should start with https://)");
  download_log.set(download::DownloadLog{
      std::nullopt,
      {fmt::format("Downloading the {} of {}", kind == download::Kind::Audio ? "audio" : "video", link)},
      false});
  auto started = download::Download::start(link, kind, download::downloads_dir(), tools::dir());
  if (!started) return finish_log(download::Outcome{false, fmt::format("{:#}", started.error())});
  download.set(std::move(*started));
}

void App::cancel_download() {
  download.update([](auto& d) {
    if (d) d->cancel();
  });
  download.set(std::nullopt);
  finish_log(download::Outcome{false, "Download cancelled"});
}

void App::finish_log(download::Outcome outcome) {
  if (!download_log.with_untracked([](const auto& log) { return log.has_value(); })) return;
  download_log.update([&](auto& log) {
    if (!outcome.ok) log->show_lines = true;
    log->outcome = std::move(outcome);
  });
}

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
  if (done.empty()) return show("No recording is marked done yet (⌘Enter marks one).");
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

// ---- Recording files

void App::delete_recording(const fs::path& path) {
  const std::string key = key_of(path);
  if (export_pending(path)) return show("Wait for the export to finish before deleting.");
  if (applying.with_untracked([](const auto& a) { return a.has_value(); }))
    return show("Wait for Apply cuts to finish before deleting.");
  const auto current = selected_path();
  const bool was_selected = current && *current == path;
  if (was_selected) {
    ab_stop();
    player().unload();
  }
  const bool owns_key = editable(path);
  if (auto moved = trash::move_to_trash(path); !moved)
    return show(fmt::format("Could not move {} to the Trash: {}", key, moved.error()));
  webui::batch([&] {
    if (owns_key) {
      cutlist.update([&](Cutlist& c) { c.recordings.erase(key); });
      history.update([&](auto& h) { h.erase(key); });
    }
    exports.update([&](auto& m) { m.erase(path); });
    scans.update([&](auto& m) { m.erase(path); });
    loudness.update([&](auto& m) { m.erase(path); });
    if (last_applied.with_untracked([&](const auto& l) { return l && (l->first == path || l->second == path); }))
      last_applied.set(std::nullopt);
    mark_dirty();
    save_now();
    std::optional<fs::path> next;
    if (was_selected) {
      const auto list = paths_of(recordings.peek());
      const auto it = std::find(list.begin(), list.end(), path);
      const std::size_t i = it == list.end() ? 0 : std::size_t(it - list.begin());
      if (i + 1 < list.size()) {
        next = list[i + 1];
      } else if (i >= 1 && i - 1 < list.size()) {
        next = list[i - 1];
      }
    } else {
      next = current;
    }
    if (next) return refresh_recordings(*next);
    refresh_recordings(path);
    selected.set(std::nullopt);
  });
}

bool App::rename_recording(std::string_view name) {
  const auto index = selected.peek();
  const auto old_path = selected_path();
  if (!index || !old_path) return false;
  const auto new_path = velmorin_core::renamed(*old_path, name);
  if (!new_path) return true;
  const std::string old_key = key_of(*old_path);
  const std::string new_key = key_of(*new_path);
  if (export_pending(*old_path)) {
    show("Wait for the export to finish before renaming.");
    return false;
  }
  if (taken(*old_path, *new_path)) {
    show(fmt::format("There is already a file named “{}”.", new_key));
    return false;
  }
  const auto old_dir = exporting::export_dir_of(*old_path);
  const auto new_dir = exporting::export_dir_of(*new_path);
  std::error_code ec;
  const bool move_dir = old_dir && new_dir && *old_dir != *new_dir && fs::is_directory(*old_dir, ec);
  if (move_dir && taken(*old_dir, *new_dir)) {
    show(fmt::format("There is already a folder named “{}”.", lossy_utf8(new_dir->filename())));
    return false;
  }
  const bool owns_key = editable(*old_path);
  ab_stop();
  player().unload();
  if (auto moved = runtime::fs::rename_no_replace(*old_path, *new_path); !moved) {
    show(fmt::format("Could not rename the file: {}", moved.error()));
    return false;
  }
  if (move_dir) {
    if (auto moved = runtime::fs::rename_no_replace(*old_dir, *new_dir); !moved)
      show(fmt::format("Renamed the file, but not its export folder: {}", moved.error()));
  }
  webui::batch([&] {
    if (owns_key) {
      cutlist.update([&](Cutlist& c) { move_entry(c.recordings, old_key, new_key); });
      history.update([&](auto& h) { move_entry(h, old_key, new_key); });
    }
    exports.update([&](auto& m) { move_entry(m, *old_path, *new_path); });
    scans.update([&](auto& m) { move_entry(m, *old_path, *new_path); });
    const bool had_loudness = loudness.with_untracked([&](const auto& m) { return m.contains(*old_path); });
    loudness.update([&](auto& m) { move_entry(m, *old_path, *new_path); });
    auto scan = scans.with_untracked([&](const auto& m) -> std::shared_ptr<const Scan> {
      auto it = m.find(*new_path);
      return it == m.end() ? nullptr : it->second.ready();
    });
    if (!had_loudness && scan) scanner.update([&](auto& s) { s.prioritize_loudness(*new_path, scan); });
    recordings.update([&](std::vector<Recording>& list) {
      if (*index < list.size()) list[*index].path = *new_path;
      std::stable_sort(list.begin(), list.end(), [](const Recording& a, const Recording& b) {
        return velmorin_core::listing_key(a.path) < velmorin_core::listing_key(b.path);
      });
    });
    const auto list = paths_of(recordings.peek());
    const auto it = std::find(list.begin(), list.end(), *new_path);
    selected.set(it == list.end() ? *index : std::size_t(it - list.begin()));
    if (scan) {
      load(*new_path, *scan);
    } else {
      scanner.update([&](auto& s) { s.prioritize(*new_path); });
    }
    // Loaded from its start, it is shown from its start, as a newly selected
    // recording is.
    playhead.set(0);
    view.update([](View& v) { v.start = 0; });
    mark_dirty();
    save_now();
  });
  return true;
}

void App::toggle_flag() {
  if (!selected_path()) return;
  if (auto key = current_key()) {
    cutlist.update([&](Cutlist& c) {
      auto it = c.recordings.find(*key);
      if (it == c.recordings.end()) return;
      auto& status = it->second.status;
      status = status == velmorin_core::Status::Flagged ? velmorin_core::Status::InProgress : velmorin_core::Status::Flagged;
    });
  }
  mark_dirty();
  save_now();
}

// ---- Detection

void App::redetect() {
  auto scan = current_scan();
  if (!scan) return;
  change([&](RecordingEdit& e) { review::detect_again(e, *scan); });
  selection.set(std::nullopt);
}

}  // namespace velmorin::state
