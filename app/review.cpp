/*
 * Derives splits and silences from a recording's loudness analysis, and carries out the editor's
 * commands by working on the edit, the player and the view together. The commands share the
 * playhead, the selected split, the active track and the view. Reads of the edit go through
 * `edit`, changes through `change` or `change_quiet`; a split index that comes back is mostly
 * handed to `select_split`, which selects, scrolls and optionally plays. Track 0 is the
 * recording's head and track n begins at split n - 1, so track and split numbers differ by one
 * throughout. Positions are unsigned frames, so subtractions stop at zero instead of wrapping.
 */
#include "app/review.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/trash.hpp"
#include "core/detect.hpp"
#include "core/tracklist.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace velmorin::review {

namespace detect = velmorin_core::detect;
using velmorin_core::edit::RecordingEdit;

namespace {

// Works from the loudness levels kept in the scan, so trying other settings needs no second
// reading of the audio. The settings are the edit's own, which is why they must be changed before
// this runs.
std::size_t suggest(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  const auto& levels = scan.loudness;
  return edit.apply_detection(detect::suggest(levels.db, levels.hop, scan.info.sample_rate, edit.detect),
                       tolerance(scan.info.sample_rate));
}

void tag(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  const auto& levels = scan.loudness;
  edit.set_silences(detect::tag(levels.db, levels.hop, scan.info.sample_rate, edit.detect));
}

}  // namespace

// At 44100 frames a second this is 88200 frames.
std::uint64_t tolerance(std::uint32_t rate) { return runtime::saturating_cast<std::uint64_t>(double(rate) * 2.0); }

// With splits already suggested but silences not yet tagged, only the tagging runs, so a review
// already under way keeps its splits.
bool detect_once(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  if (edit.detected && edit.silences_detected) return false;
  if (!edit.detected) suggest(edit, scan);
  tag(edit, scan);
  return true;
}

// The count is taken from the suggesting step alone; tagging follows even when some suggestions
// found no room.
std::size_t detect_again(RecordingEdit& edit, const velmorin_audio::scan::Scan& scan) {
  const std::size_t left_out = suggest(edit, scan);
  tag(edit, scan);
  return left_out;
}

}  // namespace velmorin::review

// The editor's review of the selected recording: its playback and viewport,
// its splits, their dragging and undo, its tracks, titles and silences, and
// detection run again.

namespace velmorin::state {

using velmorin_core::edit::kToTheEnd;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;

namespace {

// Three seconds at 44100 are 132300 frames. The product is computed in floating point, so the cast
// has to saturate: a plain conversion of a value outside the integer's range is undefined.
std::uint64_t frames_of(double seconds, std::uint32_t rate) {
  return runtime::saturating_cast<std::uint64_t>(double(rate) * seconds);
}

// Frames are unsigned: 1000 minus 44100 gives 0 here, where a plain subtraction would wrap to a
// huge position.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// ---- Playback and viewport

std::uint64_t span_frames(std::uint32_t rate, double width_secs) { return frames_of(width_secs, rate); }

// Turns the page instead of scrolling steadily: the view stays put until the playhead has crossed
// 97% of it or lies before it, then jumps so that the playhead sits 3% from the left. With a view
// of 1234 frames, `keep` is 12 * 97 + 32 = 1196 and `lead` is 36 + 1 = 37. Near the end the start
// is held at the last full view.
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
  // The first comparison guards the second: with the playhead before the view, `p - v.start` would
  // wrap.
  if (v.start <= p && p - v.start < keep) return;
  const std::uint64_t lead = w / 100 * 3 + w % 100 * 3 / 100;
  view.set(View{std::min(minus_or_zero(p, lead), minus_or_zero(n, w)), v.width});
}

// Copies the player's state into the values the views read. The position is copied only while
// something is loaded, so unloading the player does not move the playhead.
void App::mirror_player() {
  auto p = player();
  const std::uint64_t position = p.position();
  if (position != playhead.peek() && p.is_loaded()) playhead.set(position);
  playing.set_if_changed(p.is_playing());
  if (auto error = p.take_error()) show(std::move(*error));
}

// The frame may lie past the end, and `nudge` relies on that: it is cut to the recording's length
// here. The playhead is set at once, without waiting for the next `mirror_player`.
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
  // The sign picks the direction and `d` is the distance, as frames cannot be negative. Going
  // forward, the room left is compared before adding, so the sum cannot overflow; `seek` then
  // brings the target back to the recording's end.
  const std::uint64_t target = seconds < 0 ? minus_or_zero(at, d) : (at > kToTheEnd - d ? kToTheEnd : at + d);
  seek(target, false);
}

// Without `centre`, a frame already in view leaves the view alone; otherwise it lands a tenth of
// the way in, and with `centre` halfway. For a view of 1000 frames and frame 5000 the start
// becomes 4900 or 4500. In a recording of 10000 frames, centring frame 9950 gives 9000, the last
// full view, and a recording shorter than the view starts at 0.
void App::reveal(std::uint64_t frame, bool centre) {
  auto scan = current_scan();
  if (!scan) return;
  const View v = view.peek();
  const std::uint64_t w = span_frames(scan->info.sample_rate, v.width);
  if (!centre && v.start <= frame && frame - v.start < w) return;
  const std::uint64_t margin = centre ? w / 2 : w / 10;
  view.set_if_changed(View{std::min(minus_or_zero(frame, margin), minus_or_zero(scan->info.frames, w)), v.width});
}

// Changes the width around an anchor that keeps its relative place on screen: the playhead when it
// is in view, else the view's middle. With a view from 0 to 10 seconds, the playhead at 4 and a
// factor of 0.5, the anchor stays 40% in, so the new view runs from 2 to 7 seconds.
void App::zoom(double factor) {
  auto scan = current_scan();
  if (!scan) return;
  const double n = double(scan->info.frames);
  const double r = double(scan->info.sample_rate);
  const View v = view.peek();
  // The longest view is the whole recording or 600 seconds, whichever is less, but not under 2:
  // for a shorter recording the upper bound would otherwise fall below the lower one, which
  // `std::clamp` does not allow.
  const double longest = std::max(std::min(n / r, 600.0), 2.0);
  const double width = std::clamp(factor * v.width, 2.0, longest);
  const double start = double(v.start);
  const double head = double(playhead.peek());
  const double anchor = (start <= head && head < start + v.width * r) ? head : start + 0.5 * v.width * r;
  const double new_start = std::max(anchor - (anchor - start) / (v.width * r) * width * r, 0.0);
  // The limit uses the new width, since zooming out near the end would otherwise leave the view
  // running past the recording.
  const std::uint64_t limit = minus_or_zero(scan->info.frames, frames_of(width, scan->info.sample_rate));
  view.set(View{std::min(runtime::saturating_cast<std::uint64_t>(new_start), limit), width});
}

// The offset is in frames and may be negative; the start stops at 0 and at the last full view.
void App::scroll_view(std::int64_t offset) {
  auto scan = current_scan();
  if (!scan) return;
  const View v = view.peek();
  const std::uint64_t limit = minus_or_zero(scan->info.frames, span_frames(scan->info.sample_rate, v.width));
  // In 128 bits: a start near the top of the range plus an offset must not wrap.
  const __int128 start = std::clamp<__int128>(__int128(v.start) + offset, 0, __int128(limit));
  view.set_if_changed(View{std::uint64_t(start), v.width});
}

// ---- Split review

void App::select_split(std::size_t index, bool play) {
  // Two layers of optional: the outer one comes from `edit` itself, the inner one is empty for an
  // index past the last split. Either way nothing is selected or played.
  auto at = edit([&](const RecordingEdit& e) -> std::optional<std::uint64_t> {
    if (index >= e.splits.size()) return std::nullopt;
    return e.splits[index].at;
  });
  if (!at || !*at) return;
  const std::uint64_t frame = **at;
  selection.set(index);
  // An active track takes precedence in `current_track`, so it is cleared to let the selected
  // split decide.
  active_track.set(std::nullopt);
  reveal(frame, true);
  if (!play) return;
  auto scan = current_scan();
  if (!scan) return;
  // Plays three seconds either side of the split. At 44100, a split at frame 100000 plays from 0
  // to 232300.
  const std::uint64_t pad = frames_of(3.0, scan->info.sample_rate);
  const std::uint64_t start = minus_or_zero(frame, pad);
  const std::uint64_t end = frame > kToTheEnd - pad ? kToTheEnd : frame + pad;
  player().play_range(start, end);
  playhead.set(start);
}

void App::step_split(bool forward) {
  const std::uint64_t at = playhead.peek();
  const auto sel = selection.peek();
  auto next = edit([&](const RecordingEdit& e) { return e.step_from(sel, at, forward); });
  if (next && *next) select_split(**next, true);
}

// With nothing selected, the split nearest the playhead is taken at whatever distance, which is
// what the tolerance `kToTheEnd` stands for.
void App::replay_split() {
  if (auto sel = selection.peek()) return select_split(*sel, true);
  const std::uint64_t at = playhead.peek();
  auto next = edit([&](const RecordingEdit& e) { return e.nearest(at, kToTheEnd); });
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
  // The old index may now name another split or none, so it is dropped before the next one is
  // selected. With no next split, nothing stays selected.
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
  // The target is kept strictly inside the recording, at 1 to length - 1, which needs at least two
  // frames. The sum is made in 128 bits so that a large delta cannot wrap: a split at 5 moved by
  // -10 goes to 1.
  auto moved = change([&](RecordingEdit& e) -> std::optional<std::size_t> {
    if (*sel >= e.splits.size() || length < 2) return std::nullopt;
    const __int128 target = std::clamp<__int128>(__int128(e.splits[*sel].at) + delta, 1, __int128(length) - 1);
    return e.move_to(*sel, std::uint64_t(target));
  });
  // The selection follows the index that the move returns, because splits are addressed by
  // position in the list.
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
  // A split at either end would leave a track with no frames.
  if (at == 0 || at >= scan->info.frames) return;
  // The callback returns none when the list is full, but that alone would not say why; the flag
  // lets the message be shown after the change.
  bool full = false;
  auto index = change([&](RecordingEdit& e) -> std::optional<std::size_t> {
    // A split already there is confirmed in place; only a new one needs room.
    const bool taken = std::ranges::any_of(e.splits, [&](const Split& s) { return s.at == at; });
    if (!taken && !e.has_room()) {
      full = true;
      return std::nullopt;
    }
    return e.insert(Split{.at = at, .state = SplitState::Confirmed, .silence_secs = std::nullopt, .track = {}});
  });
  if (full) {
    show(fmt::format("A recording holds at most {} splits.", velmorin_core::edit::kMaxSplits));
    return;
  }
  if (!index || !*index) return;
  selection.set(**index);
  active_track.set(**index);
}

void App::play_track(std::size_t track) {
  auto scan = current_scan();
  if (!scan) return;
  auto range = edit([&](const RecordingEdit& e) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto tracks = e.tracks(scan->info.frames);
    if (track >= tracks.size()) return std::nullopt;
    const auto& t = tracks[track];
    // Plays the audible part without the silence around it, and the whole track when that part is
    // empty.
    if (t.audible_end > t.audible_start) return std::pair(t.audible_start, t.audible_end);
    return std::pair(t.start, t.end);
  });
  if (!range || !*range) return;
  const auto [start, end] = **range;
  // Track 3 begins at split 2, so that split is selected, without playing. The playhead and view
  // are set afterwards, as `select_split` centres on the split while playback may start later.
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

// However many times `drag_to` ran, the drag becomes one undo step, made from the snapshot taken
// at its start. A drag that ends where it began records nothing.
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

// True means the undo was dealt with, including when it was refused with a message, so `undo` does
// not go on to the edit's history. False comes back unless the cleaned copy is selected and has no
// undo steps of its own: its edits are undone first.
bool App::undo_apply_cuts() {
  const auto applied = last_applied.peek();
  if (!applied) return false;
  const auto& [source, cleaned] = *applied;
  if (selected_path() != cleaned) return false;
  const std::string key = key_of(cleaned);
  const bool edited = history.with_untracked([&](const auto& h) {
    auto it = h.find(key);
    // An entry alone proves no edit, since `apply_history` creates an empty one when it looks up
    // the key; the depth decides.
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
    // The cutlist and history are keyed by the recording's key, the scans and loudness by its
    // path. `mark_dirty` has to come before `save_now`, which does nothing when no change is
    // marked.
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
  // No step means there was nothing to undo or redo, so nothing is marked or saved.
  if (!step) return;
  active_track.set(std::nullopt);
  mark_dirty();
  save_now();
  const std::size_t count = edit([](const RecordingEdit& e) { return e.splits.size(); }).value_or(0);
  if (*step) {
    // A step that names a split selects it. Otherwise a selection past the end falls back to the
    // last split: going from 5 splits to 3 turns selection 4 into 2.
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
    // The bound is inclusive because there is one more track than splits: 4 splits make tracks 0
    // to 4. A stale active track beyond that is ignored.
    if (active && *active <= e.splits.size()) return *active;
    return e.current_track(sel, at);
  });
  return track;
}

void App::edit_title(std::optional<std::size_t> track) {
  auto t = track ? track : current_track();
  if (t) editing_title.set(*t);
}

// The text is trimmed first, and a track number past the last one changes no title.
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

// The silence is looked up at the selected split, or at the playhead without a valid selection.
// Where no silence is found, nothing is toggled.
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

void App::redetect() {
  auto scan = current_scan();
  if (!scan) return;
  const auto left_out = change([&](RecordingEdit& e) { return review::detect_again(e, *scan); });
  // Detection can replace splits, so an index chosen before it may no longer mean the same one.
  selection.set(std::nullopt);
  if (left_out && *left_out > 0) {
    show(fmt::format("Detection found more splits than the {} a recording holds: the first {} are kept.",
                     velmorin_core::edit::kMaxSplits, velmorin_core::edit::kMaxSplits));
  }
}

// ---- The editor's selection, title editor and paste dialog as the views set
// them

void App::clear_selection() {
  selection.set(std::nullopt);
  active_track.set(std::nullopt);
}

void App::close_title_editor() { editing_title.set(std::nullopt); }

// An empty string means the dialog is open with nothing typed; none means it is closed.
void App::ask_tracklist() { paste_prompt.set(std::string()); }

void App::type_tracklist(std::string text) { paste_prompt.set(std::move(text)); }

void App::close_paste_dialog() { paste_prompt.set(std::nullopt); }

}  // namespace velmorin::state
