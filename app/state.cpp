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
#include "core/detect.hpp"
#include "core/tracklist.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace velmorin::state {

namespace fs = std::filesystem;
using velmorin_audio::scan::Scan;
using velmorin_core::Recording;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;

namespace {

constexpr auto kAutosaveDelay = std::chrono::milliseconds(400);
constexpr auto kBannerTime = std::chrono::seconds(10);
constexpr auto kDiskPoll = std::chrono::seconds(1);
constexpr std::uint64_t kMaxFrame = std::numeric_limits<std::uint64_t>::max();

std::string shown(const fs::path& path) { return runtime::text::lossy_utf8(path.native()); }

std::uint64_t frames_of(double seconds, std::uint32_t rate) {
  return runtime::saturating_cast<std::uint64_t>(double(rate) * seconds);
}

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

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
  return runtime::text::lossy_utf8(path.filename().native());
}

std::optional<Stamp> cutlist_stamp(const fs::path& folder) {
  struct ::stat st {};
  const fs::path file = folder / velmorin_core::cutlist::kFileName;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto system = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return Stamp{fs::file_time_type::clock::from_sys(system), std::uintmax_t(st.st_size)};
}

std::optional<fs::file_time_type> cutlist_mtime(const fs::path& folder) {
  auto stamp = cutlist_stamp(folder);
  if (!stamp) return std::nullopt;
  return stamp->mtime;
}

runtime::Result<std::optional<Cutlist>> save_merged(const fs::path& folder, const Cutlist& document,
                                                    const Cutlist& base, const std::optional<Stamp>& seen) {
  std::optional<Cutlist> merged;
  // A file that is gone has nothing to keep; one that changed holds another
  // writer's work, which a whole-document write would silently replace.
  if (auto now = cutlist_stamp(folder); now && now != seen) {
    if (auto disk = Cutlist::load(folder)) {
      Cutlist out = *disk;
      if (document.export_ != base.export_) out.export_ = document.export_;
      std::vector<std::string> keys;
      for (const auto& [key, _] : document.recordings) keys.push_back(key);
      for (const auto& [key, _] : base.recordings) keys.push_back(key);
      for (const auto& key : keys) {
        auto mine = document.recordings.find(key);
        auto old = base.recordings.find(key);
        const bool changed_here = (mine == document.recordings.end()) != (old == base.recordings.end()) ||
                                  (mine != document.recordings.end() && mine->second != old->second);
        if (!changed_here) continue;
        if (mine == document.recordings.end()) {
          out.recordings.erase(key);
        } else {
          out.recordings.insert_or_assign(key, mine->second);
        }
      }
      merged = std::move(out);
    }
    // An unreadable file cannot be merged; this window's document replaces it.
  }
  if (auto saved = (merged ? *merged : document).save(folder); !saved) return std::unexpected(saved.error());
  return merged;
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
    dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    wanted = path;
  }
  auto listing = velmorin_core::list_recordings(dir);
  if (!listing) return show(fmt::format("Could not read {}: {}", shown(dir), listing.error()));
  save_now();
  auto document = Cutlist::load(dir);
  if (!document) return show(fmt::format("Could not read the cutlist in {}: {}", shown(dir), document.error()));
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
  if (!listing) return show(fmt::format("Could not read {}: {}", shown(*dir), listing.error()));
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
            const bool here = recordings.with_untracked([&](const auto& list) {
              return std::any_of(list.begin(), list.end(), [&](const Recording& r) { return r.path == e.path; });
            });
            if (here && editable(e.path)) {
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
    const bool was_cancelled = exports.with_untracked([&](const auto& m) {
      auto it = m.find(s.key);
      return it != m.end() && std::holds_alternative<exporting::Cancelled>(it->second);
    });
    if (was_cancelled && exporting::is_pending(s.status)) continue;
    if (std::holds_alternative<exporting::Done>(s.status)) {
      cutlist.update([&](Cutlist& c) {
        if (auto it = c.recordings.find(s.key); it != c.recordings.end())
          it->second.status = velmorin_core::Status::Exported;
      });
      mark_dirty();
      save_now();
    }
    exports.update([&](auto& m) { m.insert_or_assign(s.key, std::move(s.status)); });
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

void App::autosave() {
  auto at = edited_at.peek();
  if (at && now() - *at > kAutosaveDelay) save_now();
}

// ---- Saving and reloading

void App::mark_dirty() { edited_at.set(now()); }

void App::save_now() {
  if (!edited_at.peek()) return;
  edited_at.set(std::nullopt);
  auto dir = folder.peek();
  if (!dir) return;
  auto written = cutlist.with_untracked([&](const Cutlist& doc) {
    return cutlist_base.with_untracked([&](const Cutlist& base) {
      return save_merged(*dir, doc, base, cutlist_seen_mtime.peek());
    });
  });
  if (!written) {
    show(fmt::format("Could not save the cutlist: {}", written.error()));
  } else if (*written) {
    adopt(std::move(**written));
  } else {
    cutlist_base.set(cutlist.peek());
  }
  cutlist_seen_mtime.set(cutlist_stamp(*dir));
}

void App::adopt(Cutlist document) {
  cutlist_base.set(document);
  if (cutlist.with_untracked([&](const Cutlist& c) { return c == document; })) return;
  // The other writer's entries may not match the undo steps recorded here,
  // nor the split and track the selection points at.
  const auto key = current_key();
  const bool selected_changed = key && cutlist.with_untracked([&](const Cutlist& c) {
    auto a = c.recordings.find(*key);
    auto b = document.recordings.find(*key);
    return (a == c.recordings.end()) != (b == document.recordings.end()) ||
           (a != c.recordings.end() && a->second != b->second);
  });
  history.update([&](auto& h) {
    cutlist.with_untracked([&](const Cutlist& c) {
      for (auto it = h.begin(); it != h.end();) {
        auto a = c.recordings.find(it->first);
        auto b = document.recordings.find(it->first);
        const bool same = (a == c.recordings.end()) == (b == document.recordings.end()) &&
                          (a == c.recordings.end() || a->second == b->second);
        it = same ? std::next(it) : h.erase(it);
      }
    });
  });
  if (selected_changed) {
    selection.set(std::nullopt);
    active_track.set(std::nullopt);
  }
  cutlist.set(std::move(document));
}

void App::reload_if_changed() {
  const TimePoint t = now();
  if (t - last_disk_check.peek() < kDiskPoll) return;
  if (edited_at.peek()) return;
  last_disk_check.set(t);
  auto dir = folder.peek();
  if (!dir) return;
  auto stamp = cutlist_stamp(*dir);
  auto seen = cutlist_seen_mtime.peek();
  if ((stamp ? std::optional(stamp->mtime) : std::nullopt) == (seen ? std::optional(seen->mtime) : std::nullopt))
    return;
  cutlist_seen_mtime.set(stamp);
  auto document = Cutlist::load(*dir);
  if (!document) return;
  if (!cutlist.with_untracked([&](const Cutlist& c) { return c == *document; })) {
    cutlist_base.set(*document);
    cutlist.set(std::move(*document));
    history.set({});
    selection.set(std::nullopt);
    active_track.set(std::nullopt);
  } else {
    cutlist_base.set(std::move(*document));
  }
  auto listing = velmorin_core::list_recordings(*dir);
  const std::vector<fs::path> now_listed = listing ? std::move(*listing) : std::vector<fs::path>{};
  const bool differs = recordings.with_untracked([&](const auto& list) { return paths_of(list) != now_listed; });
  if (differs) {
    if (auto path = selected_path()) refresh_recordings(*path);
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

std::vector<std::pair<std::uint64_t, std::uint64_t>> App::wanted_skips() const {
  if (!preview.get()) return {};
  auto skipped = edit([](const RecordingEdit& e) { return e.skipped(kMaxFrame); });
  return skipped ? std::move(*skipped) : std::vector<std::pair<std::uint64_t, std::uint64_t>>{};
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

void App::undo() { apply_history(true); }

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

// ---- Detection

void App::redetect() {
  auto scan = current_scan();
  if (!scan) return;
  change([&](RecordingEdit& e) { review::detect_again(e, *scan); });
  selection.set(std::nullopt);
}

}  // namespace velmorin::state
