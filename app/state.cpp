/*
 * Carries out the editor's main operations: opening a folder, selecting, renaming, flagging and
 * deleting recordings, and taking in the results of background work once per tick. The selection
 * is an index into the recordings list, while scans, loudness and exports are held by path, and
 * the cutlist's edits and the undo history by the key made from the path. Selecting a recording
 * loads it into the player if its scan is ready; otherwise the scanner is asked to hurry, and a
 * later tick loads it when the scan arrives. Operations that change an edit mark the cutlist dirty
 * and then ask for a save.
 */
#include "app/state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/prefs.hpp"
#include "app/review.hpp"
#include "app/trash.hpp"
#include "runtime/fs.hpp"
#include "runtime/text.hpp"

namespace velmorin::state {

namespace fs = std::filesystem;
using velmorin_audio::scan::Scan;
using velmorin_core::Recording;

namespace {

constexpr auto kBannerTime = std::chrono::seconds(10);
// The largest frame number there is; `wanted_skips` passes it as the bound, so it needs no
// recording's length.
constexpr std::uint64_t kMaxFrame = std::numeric_limits<std::uint64_t>::max();

using runtime::text::lossy_utf8;

// Moves the entry under `from` to `to`, replacing what `to` held; nothing
// happens without an entry under `from`.
template <class Map, class K>
void move_entry(Map& map, const K& from, const K& to) {
  if (from == to) return;
  // Extracting the node takes the entry out without copying its value, and only outside the map
  // may its key be changed.
  auto node = map.extract(from);
  if (node.empty()) return;
  // Inserting a node does not replace an entry already there: without this the old value under
  // `to` would stay and the moved one would be lost.
  map.erase(to);
  node.key() = to;
  map.insert(std::move(node));
}

// Whether something other than `self` answers to `target`. A file system that
// ignores letter case finds `self` under a name differing only in case, which
// is no other file; any other entry (a dangling link too) is one.
bool taken(const fs::path& self, const fs::path& target) {
  struct ::stat there {};
  // `lstat` looks at a link itself and not at what it points to, which is how a dangling link
  // still counts as an entry.
  if (::lstat(target.c_str(), &there) != 0) return false;
  // Names with different listing keys are different names, so whatever answers to `target` is in
  // the way, even a hard link to the same file.
  if (velmorin_core::listing_key(target) != velmorin_core::listing_key(self)) return true;
  struct ::stat here {};
  // When `self` cannot be looked at, the two cannot be shown to be one file, so the name counts as
  // taken.
  if (::lstat(self.c_str(), &here) != 0) return true;
  // The same device and inode mean that both names reach one file, as when only the case of a
  // letter changes on a file system that ignores case; the rename may then go ahead.
  return here.st_dev != there.st_dev || here.st_ino != there.st_ino;
}

std::vector<fs::path> paths_of(const std::vector<Recording>& recordings) {
  std::vector<fs::path> out;
  out.reserve(recordings.size());
  for (const auto& r : recordings) out.push_back(r.path);
  return out;
}

}  // namespace

// ---- Free functions

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Null for a scan still running and for a failed one alike; callers that must tell the two apart
// look at `value` themselves, as `select` does.
std::shared_ptr<const Scan> ScanState::ready() const {
  if (auto* r = std::get_if<Ready>(&value)) return r->scan;
  return nullptr;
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
    // The list can be replaced while the old index is still set, as `open` and
    // `refresh_recordings` do for a moment, so an index past the end reads as no selection.
    if (*index >= list.size()) return std::nullopt;
    return list[*index].path;
  });
}

// Null when nothing is selected, when the recording has no scan state yet, and when its scan is
// running or has failed.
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

// None has two meanings: nothing is selected, or the selected recording's name gives it no key of
// its own. `select` already knows a recording is selected, so there it can only be the second, and
// it says so to the user.
std::optional<std::string> App::current_key() const {
  auto path = selected_path();
  if (!path || !editable(*path)) return std::nullopt;
  return key_of(*path);
}

// ---- Opening and selecting

void App::focus_root() {
  auto element = root.peek();
  if (!element) return;
  // Asked at once, as webui::dom::focus_when_mounted asks it: the page has
  // the request before the patch of this turn's change, so a key pressed
  // once the change shows (the Tracks page after a hand-off, a closed
  // dialog) finds the root focused.
  (void)element->set_focus();
}

void App::queue_unscanned(const std::vector<fs::path>& listing) {
  std::vector<fs::path> work;
  scans.with_untracked([&](const auto& map) {
    for (const auto& p : listing) {
      // Only a finished scan keeps a path out of the queue. One that failed is queued again, so
      // opening the folder anew or refreshing the list retries it, while scans kept from an
      // earlier visit to the folder are not repeated.
      auto it = map.find(p);
      if (it == map.end() || !it->second.ready()) work.push_back(p);
    }
  });
  scanner.update([&](auto& s) { s.set_queue(work); });
}

// Opens the gate in `tick` behind which the scanner's events wait.
void App::first_painted() { painted.set_if_changed(true); }

void App::open(const fs::path& path) {
  std::error_code ec;
  fs::path dir;
  std::optional<fs::path> wanted;
  // With the error code a path that cannot be examined does not throw but counts as a file: its
  // parent folder is opened, and the path is looked for in the listing.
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
  // The stamp before the read: a write landing between the two leaves a file
  // whose stamp differs from the one kept, so the next look reads it.
  auto seen = cutlist_stamp(dir);
  auto document = Cutlist::load(dir);
  if (!document) return show(fmt::format("Could not read the cutlist in {}: {}", lossy_utf8(dir), document.error()));
  // The listing and the document, the two reads that can fail, are both in hand by now, so a
  // failure above leaves the open folder's state in place.
  webui::batch([&] {
    // The base takes its copy first, because the next line moves the document away.
    cutlist_base.set(*document);
    cutlist.set(std::move(*document));
    cutlist_seen.set(seen);
    history.set({});
    prefs::remember_folder(dir);
    queue_unscanned(*listing);
    // A wanted path that is not in the listing, or none at all, falls back to the first recording.
    std::size_t index = 0;
    if (wanted) {
      auto it = std::find(listing->begin(), listing->end(), *wanted);
      if (it != listing->end()) index = std::size_t(it - listing->begin());
    }
    std::vector<Recording> list;
    list.reserve(listing->size());
    // Moves the paths out of the listing, so the scanner's queue and the search for `wanted` have
    // to come before it.
    for (auto& p : *listing) list.push_back(Recording{std::move(p)});
    const bool any = !list.empty();
    recordings.set(std::move(list));
    folder.set(dir);
    // Without this `select` would return at once when the new index equals the old: with row 0
    // selected in the old folder, row 0 of the new one would never be loaded.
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
    // A path no longer in the folder leaves the index at 0, the first recording.
    if (auto it = std::find(listing->begin(), listing->end(), path); it != listing->end())
      index = std::size_t(it - listing->begin());
    std::vector<Recording> list;
    for (auto& p : *listing) list.push_back(Recording{std::move(p)});
    recordings.set(std::move(list));
    // Clearing the selection makes `select` run in full even for the same index, which may now
    // stand for another recording. On an empty listing `select` does nothing and the selection
    // stays empty.
    selected.set(std::nullopt);
    select(index);
  });
}

void App::select(std::size_t index) {
  // Selecting the current row again changes nothing, so the playhead and the view stay where they
  // are. Code that has replaced the list must clear `selected` first.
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
    // The player stays empty until the recording is loaded, either at the end of this function or
    // by `take_scanner_events` once the scan is done.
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
    // There are three outcomes: a scan that is missing or running is moved ahead, and its result
    // loads the player later; a finished one is loaded now; a failed one does neither, so the
    // player stays empty.
    std::optional<ScanState> state = scans.with_untracked([&](const auto& map) -> std::optional<ScanState> {
      auto it = map.find(path);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
    if (!state || std::holds_alternative<ScanState::Scanning>(state->value)) {
      scanner.update([&](auto& s) { s.prioritize(path); });
    } else if (auto scan = state->ready()) {
      load(path, *scan);
      // Loudness is asked for only when no map of it is held for this path.
      if (!loudness.with_untracked([&](const auto& m) { return m.contains(path); }))
        scanner.update([&](auto& s) { s.prioritize_loudness(path, scan); });
    }
  });
}

void App::load(const fs::path& path, const Scan& scan) {
  std::shared_ptr<const velmorin_audio::mp3index::Mp3Index> index;
  // The player gets an index of its own, copied from the scan, so it does not depend on how long
  // the scan is kept. A scan without an MP3 index hands over a null pointer.
  if (scan.mp3) index = std::make_shared<const velmorin_audio::mp3index::Mp3Index>(*scan.mp3);
  player().load(path, std::move(index), scan.info.frames);
}

// ---- The tick

void App::tick() {
  webui::batch([&] {
    // Each report redraws the sidebar, which beside the web view's start held
    // back the window's first paint of a large folder by a third; the
    // analyses themselves go on meanwhile, in the background.
    if (painted.peek()) take_scanner_events();
    mirror_player();
    follow_playhead();
    take_export_events();
    expire_banner();
    take_ab_result();
    take_download_events();
    take_apply_events();
    autosave();
    reload_if_changed();
  });
}

void App::take_scanner_events() {
  using velmorin_audio::scanner::ScanEvent;
  // Takes every event that is waiting, not one per tick, so what piled up before the first paint
  // is worked off in the first tick after it.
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
              // `detect_once` reports whether it changed the edit, so a scan that alters nothing
              // causes no write of the cutlist.
              const bool changed = cutlist.update(
                  [&](Cutlist& c) { return review::detect_once(c.recordings[key_of(e.path)], *e.scan); });
              if (changed) {
                mark_dirty();
                save_now();
              }
              // The recording was selected before its scan was finished, when `select` had nothing
              // to load.
              if (selected_path() == e.path) load(e.path, *e.scan);
            }
            // Kept for recordings outside the open folder too, so that `queue_unscanned` can pass
            // over them when their folder is opened again.
            scans.update([&](auto& m) { m.insert_or_assign(e.path, ScanState{ScanState::Ready{e.scan}}); });
          }
        },
        event->event);
  }
}

// The time runs from the first tick that finds a banner without a start time: one first seen at
// second 5 goes with the first tick after second 15. When a banner was dismissed by hand, the last
// branch drops its start time, so that a later banner does not inherit it.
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

void App::select_offset(std::int64_t offset) {
  const std::size_t count = recordings.with_untracked([](const auto& l) { return l.size(); });
  if (count == 0) return;
  // No selection counts as row -1, so a step of +1 reaches row 0, and a step of -1 gives -2, which
  // is clamped to row 0 as well. At the last of five rows, +1 is clamped back to 4 and `select`
  // returns without doing anything.
  const std::int64_t current = selected.peek() ? std::int64_t(*selected.peek()) : -1;
  const std::int64_t target = std::clamp<std::int64_t>(current + offset, 0, std::int64_t(count) - 1);
  select(std::size_t(target));
}

void App::toggle_preview() { preview.update([](bool& p) { p = !p; }); }

std::vector<velmorin_core::FrameRange> App::wanted_skips() const {
  // An empty list means that nothing is skipped: the preview is off, or there is no edit to take
  // the ranges from.
  if (!preview.get()) return {};
  auto skipped = edit([](const RecordingEdit& e) { return e.skipped(kMaxFrame); });
  return skipped ? std::move(*skipped) : std::vector<velmorin_core::FrameRange>{};
}

void App::fit_sidebar() {
  std::size_t longest = recordings.with_untracked([](const auto& list) {
    std::size_t c = 0;
    // Counted in code points and not in bytes, so that a name with accented letters does not widen
    // the sidebar beyond what it shows.
    for (const auto& r : list) c = std::max(c, runtime::text::code_points(r.name()));
    return list.empty() ? std::size_t(20) : c;
  });
  // A longest name of 40 characters gives 40 × 7.2 + 150 = 438. Four characters give 178.8, raised
  // to 180; 105 give 906, lowered to 900. An empty list counts as 20 characters, which makes 294.
  const double width = std::clamp(double(longest) * 7.2 + 150.0, 180.0, 900.0);
  sidebar_width.set(width);
  resizing_sidebar.set(false);
  prefs::remember_sidebar_width(width);
}

bool App::listed(const fs::path& path) const {
  return recordings.with_untracked([&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const Recording& r) { return r.path == path; });
  });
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
  // A recording that does not own its key must leave the edit and the history under it alone, as
  // they belong to another file. It is asked here, while the list still holds the path.
  const bool owns_key = editable(path);
  // The file is moved before any entry is dropped, so a failed move leaves the edit, the history
  // and the scan as they were.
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
      // The list still holds the deleted path, which gives the place to look for a neighbour: in
      // a, b, c, deleting b goes on to c, and deleting c goes back to b.
      const auto list = paths_of(recordings.peek());
      const auto it = std::find(list.begin(), list.end(), path);
      const std::size_t i = it == list.end() ? 0 : std::size_t(it - list.begin());
      if (i + 1 < list.size()) {
        next = list[i + 1];
      } else if (i >= 1 && i - 1 < list.size()) {
        next = list[i - 1];
      }
    } else {
      // Deleting another recording keeps the current one, but its index may have shifted, so it is
      // found again by its path.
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
  // A name that gives no new path counts as done, with nothing to rename. False is returned when
  // nothing is selected or when the rename was refused or failed.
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
  // The export folder moves along only when both names are known and differ and the old folder
  // exists; a recording never exported usually has none.
  const bool move_dir = old_dir && new_dir && *old_dir != *new_dir && fs::is_directory(*old_dir, ec);
  // Checked before the file is touched, so that a clash over the folder does not leave the file
  // renamed without it.
  if (move_dir && taken(*old_dir, *new_dir)) {
    show(fmt::format("There is already a folder named “{}”.", lossy_utf8(new_dir->filename())));
    return false;
  }
  // Asked while the list still holds the old path, for the same reason as in `delete_recording`.
  const bool owns_key = editable(*old_path);
  ab_stop();
  player().unload();
  // The name may be taken by another process after the check above, so the move itself must not
  // replace a file either.
  if (auto moved = runtime::fs::rename_no_replace(*old_path, *new_path); !moved) {
    show(fmt::format("Could not rename the file: {}", moved.error()));
    return false;
  }
  if (move_dir) {
    // The file already has its new name here, so a failure is only reported, and the state below
    // still follows the file.
    if (auto moved = runtime::fs::rename_no_replace(*old_dir, *new_dir); !moved)
      show(fmt::format("Renamed the file, but not its export folder: {}", moved.error()));
  }
  webui::batch([&] {
    if (owns_key) {
      cutlist.update([&](Cutlist& c) { move_entry(c.recordings, old_key, new_key); });
      history.update([&](auto& h) { move_entry(h, old_key, new_key); });
    }
    // These maps are held by path, which no two recordings share, so their entries move whether or
    // not the recording owns its key.
    exports.update([&](auto& m) { move_entry(m, *old_path, *new_path); });
    scans.update([&](auto& m) { move_entry(m, *old_path, *new_path); });
    // Read before the move, after which the old path no longer has an entry.
    const bool had_loudness = loudness.with_untracked([&](const auto& m) { return m.contains(*old_path); });
    loudness.update([&](auto& m) { move_entry(m, *old_path, *new_path); });
    auto scan = scans.with_untracked([&](const auto& m) -> std::shared_ptr<const Scan> {
      auto it = m.find(*new_path);
      return it == m.end() ? nullptr : it->second.ready();
    });
    if (!had_loudness && scan) scanner.update([&](auto& s) { s.prioritize_loudness(*new_path, scan); });
    // The new name may sort elsewhere, so the list is put in order again and the recording is then
    // looked up by its new path to find its index.
    recordings.update([&](std::vector<Recording>& list) {
      if (*index < list.size()) list[*index].path = *new_path;
      std::stable_sort(list.begin(), list.end(), [](const Recording& a, const Recording& b) {
        return velmorin_core::listing_key(a.path) < velmorin_core::listing_key(b.path);
      });
    });
    const auto list = paths_of(recordings.peek());
    const auto it = std::find(list.begin(), list.end(), *new_path);
    // Set directly and not through `select`, which would also clear the split selection and the
    // other editing state; the recording is still the same one.
    selected.set(it == list.end() ? *index : std::size_t(it - list.begin()));
    if (scan) {
      load(*new_path, *scan);
    } else {
      // The scan comes back under the new path, and `take_scanner_events` then loads it.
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

}  // namespace velmorin::state

// ---- What the views set: the focus element, the banner, the picker, the
// sidebar's drag, the delete dialog, rename mode and the assistant dialog

namespace velmorin::state {

void App::set_focus_root(webui::dom::Mounted element) { root.set(std::move(element)); }

// Leaves `banner_since` to the next tick, where `expire_banner` clears it.
void App::dismiss_banner() { banner.set(std::nullopt); }

void App::open_picker() { picking.set(true); }

void App::close_picker() { picking.set(false); }

void App::begin_sidebar_resize() { resizing_sidebar.set(true); }

// Takes the width as given, without the limits of `fit_sidebar`, and does not store it;
// `end_sidebar_resize` remembers the last one, so a drag writes the preference once.
void App::resize_sidebar(double width) { sidebar_width.set(width); }

void App::end_sidebar_resize() {
  resizing_sidebar.set(false);
  prefs::remember_sidebar_width(sidebar_width.peek());
}

// Only records which file is meant; the file itself is moved by `delete_recording`.
void App::ask_delete(const fs::path& path) { delete_target.set(path); }

void App::close_delete_dialog() { delete_target.set(std::nullopt); }

void App::start_rename() { renaming.set(true); }

void App::end_rename() { renaming.set(false); }

void App::open_mcp_dialog() { mcp_dialog.set(true); }

void App::close_mcp_dialog() { mcp_dialog.set(false); }

}  // namespace velmorin::state
