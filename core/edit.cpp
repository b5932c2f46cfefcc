/*
 * Keeps the cut points of one recording in order and works out from them, on demand, which frames
 * are heard. Tracks are not stored: tracks() derives them from head, splits and silences, and
 * names(), cleaned() and skipped() build on its result. insert() and remove() keep the splits
 * sorted, which the searches and the link between a split's index and its track's index rely on.
 * Undo works with whole snapshots: the caller records one before a change, and restore() swaps it
 * with the current state, moving that to the opposite stack.
 */
#include "core/edit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace velmorin_core::edit {
namespace {

// Frames are unsigned, so subtracting the larger from the smaller would wrap to a huge distance.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Because split i starts track i + 1, this count is also the index of the track holding the
// playhead: splits at 100 and 200 with the playhead at 150 give 1. In the sorted list it is also
// the index of the first split after the playhead, or the size when there is none.
size_t splits_up_to(const std::vector<Split>& splits, std::uint64_t playhead) {
  return static_cast<size_t>(std::count_if(splits.begin(), splits.end(), [&](const Split& s) { return s.at <= playhead; }));
}

// The first suggested split from `start` on, wrapping around once.
std::optional<size_t> next_suggested(const std::vector<Split>& splits, size_t start) {
  const size_t n = splits.size();
  for (size_t k = 0; k < n; ++k) {
    // `start` may equal n, as after deleting the last split; the modulo then begins at 0. An empty
    // list never gets here, so n is not zero.
    const size_t j = (start + k) % n;
    if (splits[j].state == SplitState::Suggested) return j;
  }
  return std::nullopt;
}

}  // namespace

bool operator==(const Split& a, const Split& b) {
  if (a.at != b.at || a.state != b.state || a.track != b.track) return false;
  // Once both are known to agree on having a value, testing one of them is enough before reading
  // both.
  if (a.silence_secs.has_value() != b.silence_secs.has_value()) return false;
  return !a.silence_secs || *a.silence_secs == *b.silence_secs;
}

std::optional<size_t> RecordingEdit::silence_at(std::uint64_t frame) const {
  // Halving works only while the ends rise. `end` is exclusive, so a silence ending exactly at
  // `frame` is passed over.
  auto it = std::partition_point(silences.begin(), silences.end(), [&](const Silence& s) { return s.end <= frame; });
  if (it == silences.end() || it->start > frame) return std::nullopt;
  return static_cast<size_t>(it - silences.begin());
}

void RecordingEdit::set_silences(std::vector<Silence> fresh) {
  for (auto& s : fresh) {
    // The flag is set from the old list, so this has to finish before that list is replaced.
    // Ranges that merely touch do not overlap: a kept 100-200 does not mark a new 200-300.
    s.keep = std::any_of(silences.begin(), silences.end(),
                         [&](const Silence& old) { return old.keep && old.start < s.end && s.start < old.end; });
  }
  silences = std::move(fresh);
  silences_detected = true;
}

size_t RecordingEdit::current_track(std::optional<size_t> selected, std::uint64_t playhead) const {
  // Track 0 belongs to `head`, hence the + 1. A selection past the end is ignored and the playhead
  // decides.
  if (selected && *selected < splits.size()) return *selected + 1;
  return splits_up_to(splits, playhead);
}

std::size_t RecordingEdit::apply_detection(std::vector<Split> suggested, std::uint64_t tolerance) {
  // The old suggestions are copied before they are erased, as their titles and drop flags would
  // otherwise be lost with them.
  std::vector<Split> donors;
  for (const auto& s : splits) {
    if (s.state == SplitState::Suggested) donors.push_back(s);
  }
  std::erase_if(splits, [](const Split& s) { return s.state == SplitState::Suggested; });
  // Collected once, before anything is inserted, so new suggestions are measured against confirmed
  // splits and not against one another.
  std::vector<std::uint64_t> confirmed;
  for (const auto& s : splits) confirmed.push_back(s.at);

  std::size_t left_out = 0;
  for (auto& fresh : suggested) {
    // The limit itself is allowed: with a tolerance of 50 and a confirmed split at 1000, 1049 is
    // skipped and 1050 is taken.
    const bool near_confirmed =
        std::any_of(confirmed.begin(), confirmed.end(), [&](std::uint64_t at) { return distance(fresh.at, at) < tolerance; });
    if (near_confirmed) continue;
    // The loop goes on when the list is full so that the remaining suggestions are counted. Those
    // near a confirmed split were skipped above and are not in the count.
    if (!has_room()) {
      ++left_out;
      continue;
    }
    // The first match in position order wins, not the closest. A donor is not used up, so two new
    // suggestions near it both inherit from it, which is why its track is copied and not moved.
    auto donor = std::find_if(donors.begin(), donors.end(), [&](const Split& d) {
      return (!d.track.title.empty() || d.track.drop) && distance(fresh.at, d.at) < tolerance;
    });
    if (donor != donors.end()) fresh.track = donor->track;
    insert(std::move(fresh));
  }
  detected = true;
  return left_out;
}

std::optional<size_t> RecordingEdit::delete_and_next(size_t index) {
  if (index >= splits.size()) return std::nullopt;
  splits.erase(splits.begin() + static_cast<std::ptrdiff_t>(index));
  if (splits.empty()) return std::nullopt;
  // After the erase, `index` names the split that followed the deleted one, so the search starts
  // there.
  return next_suggested(splits, index);
}

std::optional<size_t> RecordingEdit::confirm_and_next(std::optional<size_t> selected, std::uint64_t playhead) {
  const size_t n = splits.size();
  if (selected) {
    const size_t i = *selected;
    if (i < n) splits[i].state = SplitState::Confirmed;
    // Has to come before the modulo below, which would divide by zero on an empty list.
    if (n == 0) return std::nullopt;
    // Starting one past the selection makes the selected split the last one looked at; it is
    // confirmed by now and cannot be returned.
    if (auto next = next_suggested(splits, (i + 1) % n)) return next;
    // With no suggestion left, the selection just steps to the following split, and this step does
    // not wrap.
    if (i + 1 < n) return i + 1;
    return std::nullopt;
  }
  // Without a selection nothing is confirmed; the search starts at the first split after the
  // playhead.
  const size_t start = splits_up_to(splits, playhead);
  if (n == 0) return std::nullopt;
  if (auto next = next_suggested(splits, start % n)) return next;
  if (start < n) return start;
  return std::nullopt;
}

std::vector<std::optional<std::string>> RecordingEdit::names(std::uint64_t total) const { return names(tracks(total)); }

std::vector<std::optional<std::string>> RecordingEdit::names(const std::vector<Track>& tracks) {
  std::vector<std::optional<std::string>> out;
  out.reserve(tracks.size());
  size_t counter = 0;
  for (const auto& t : tracks) {
    // Titled tracks count too, so the number is the track's place among the exported ones: an
    // untitled track after "Intro" is "Track 2". plan() numbers the same way.
    if (t.exported()) ++counter;
    const std::string_view title = runtime::text::trim(t.meta->title);
    if (!title.empty()) {
      out.emplace_back(std::string(title));
    } else if (!t.exported()) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(fmt::format("Track {}", counter));
    }
  }
  return out;
}

std::pair<size_t, size_t> RecordingEdit::counts() const {
  const auto confirmed = static_cast<size_t>(
      std::count_if(splits.begin(), splits.end(), [](const Split& s) { return s.state == SplitState::Confirmed; }));
  return {confirmed, splits.size() - confirmed};
}

size_t RecordingEdit::insert(Split split) {
  auto it = std::lower_bound(splits.begin(), splits.end(), split.at, [](const Split& s, std::uint64_t at) { return s.at < at; });
  const auto index = static_cast<size_t>(it - splits.begin());
  // Replacing leaves the size as it was, so it needs no room. For a new frame the limit is not
  // checked here; apply_detection asks has_room() beforehand.
  if (it != splits.end() && it->at == split.at) {
    *it = std::move(split);
  } else {
    splits.insert(it, std::move(split));
  }
  return index;
}

std::optional<Split> RecordingEdit::remove(size_t index) {
  if (index >= splits.size()) return std::nullopt;
  // Taken out before the erase, which shifts the later splits down over this place.
  Split out = std::move(splits[index]);
  splits.erase(splits.begin() + static_cast<std::ptrdiff_t>(index));
  return out;
}

std::vector<Track> RecordingEdit::tracks(std::uint64_t total) const {
  // Detection leaves the silences in order and apart: then the one silence
  // that can hold a track's edge is found by halving, and a recording dense
  // with splits and silences costs no more than its length in steps. In any
  // other order (a document edited by hand) each edge looks through them all.
  const bool apart = std::adjacent_find(silences.begin(), silences.end(), [](const Silence& a, const Silence& b) {
                       // Silences that touch still count as apart, since `end` is exclusive.
                       return b.start < a.end;
                     }) == silences.end() &&
                     std::all_of(silences.begin(), silences.end(), [](const Silence& s) { return s.start <= s.end; });
  // The first silence that is cut and holds `frame` (start <= frame < end).
  const auto cut_from = [&](std::uint64_t frame) -> const Silence* {
    if (apart) {
      // When the silences are apart, at most one can hold the frame, so a kept one there settles
      // it: nothing is trimmed.
      auto it = std::partition_point(silences.begin(), silences.end(), [&](const Silence& s) { return s.end <= frame; });
      return it != silences.end() && !it->keep && it->start <= frame ? &*it : nullptr;
    }
    for (const auto& s : silences) {
      if (!s.keep && s.start <= frame && frame < s.end) return &s;
    }
    return nullptr;
  };
  // The first silence that is cut and holds the frames just before `frame`
  // (start < frame <= end).
  const auto cut_until = [&](std::uint64_t frame) -> const Silence* {
    if (apart) {
      // Here the comparison is strict, because a silence ending exactly at `frame` holds the frame
      // before it: a track 0-100 with a cut silence 80-100 is heard up to 80.
      auto it = std::partition_point(silences.begin(), silences.end(), [&](const Silence& s) { return s.end < frame; });
      return it != silences.end() && !it->keep && it->start < frame ? &*it : nullptr;
    }
    for (const auto& s : silences) {
      if (!s.keep && s.start < frame && frame <= s.end) return &s;
    }
    return nullptr;
  };
  std::vector<Track> out;
  out.reserve(splits.size() + 1);
  for (size_t i = 0; i <= splits.size(); ++i) {
    Track t;
    t.index = i;
    t.meta = i == 0 ? &head : &splits[i - 1].track;
    // Splits past the end of the recording are pulled back to `total`. The tracks after them
    // become empty, hence not audible, but keep their index.
    t.start = i == 0 ? 0 : std::min(splits[i - 1].at, total);
    t.end = i < splits.size() ? std::min(splits[i].at, total) : total;
    t.audible_start = t.start;
    t.audible_end = t.end;
    // Only the first silence that is cut counts on each side.
    if (const Silence* s = cut_from(t.start)) t.audible_start = std::min(t.end, s->end);
    if (const Silence* s = cut_until(t.end)) t.audible_end = std::max(t.start, s->start);
    // A silence covering the whole track makes the two trims cross. For a track 100-200 inside a
    // silence 50-300, the start becomes 200 and the end 100; raising the end to 200 leaves an
    // empty range instead of a negative length.
    t.audible_end = std::max(t.audible_end, t.audible_start);
    out.push_back(t);
  }
  return out;
}

std::pair<std::vector<FrameRange>, RecordingEdit> RecordingEdit::cleaned(std::uint64_t total) const {
  std::vector<FrameRange> ranges;
  RecordingEdit copy;
  copy.detect = detect;
  copy.detected = true;
  copy.silences_detected = true;
  // The length kept so far, which is where the next track starts in the copy. Keeping 0-90 and
  // 120-200 puts a split at 90. Exported tracks are at least one frame long, so these positions
  // rise and push_back keeps the splits sorted.
  std::uint64_t position = 0;
  for (const auto& t : tracks(total)) {
    if (!t.exported()) continue;
    if (ranges.empty()) {
      copy.head = TrackMeta{t.meta->title, false};
    } else {
      copy.splits.push_back(Split{position, SplitState::Confirmed, std::nullopt, TrackMeta{t.meta->title, false}});
    }
    ranges.emplace_back(t.audible_start, t.audible_end);
    position += t.audible_end - t.audible_start;
  }
  return {std::move(ranges), std::move(copy)};
}

size_t RecordingEdit::move_to(size_t index, std::uint64_t frame) {
  auto split = remove(index);
  if (!split) return index;
  split->at = frame;
  // Removing first frees a place, so the limit cannot be passed. The index can change: of splits
  // at 10, 20 and 30, moving the first to 25 returns 1.
  return insert(std::move(*split));
}

std::optional<size_t> RecordingEdit::nearest(std::uint64_t frame, std::uint64_t tolerance) const {
  std::optional<size_t> best;
  for (size_t i = 0; i < splits.size(); ++i) {
    const std::uint64_t d = distance(splits[i].at, frame);
    if (d > tolerance) continue;
    if (!best || d < distance(splits[*best].at, frame)) best = i;
  }
  return best;
}

std::vector<FrameRange> RecordingEdit::skipped(std::uint64_t total) const {
  std::vector<FrameRange> out;
  // Relies on being called with rising starts, so comparing with the last range is enough. A
  // silence 80-120 across a split at 100 arrives as 80-100 and 100-120 and comes out as one range.
  auto emit = [&](std::uint64_t start, std::uint64_t end) {
    if (!out.empty() && out.back().second >= start) {
      out.back().second = std::max(out.back().second, end);
    } else {
      out.emplace_back(start, end);
    }
  };
  for (const auto& t : tracks(total)) {
    std::uint64_t audible_start = t.audible_start;
    std::uint64_t audible_end = t.audible_end;
    // Putting both edges at the end makes the first emit below cover the whole track and the
    // second nothing.
    if (!t.exported()) audible_start = audible_end = t.end;
    if (t.start < audible_start) emit(t.start, audible_start);
    if (audible_end < t.end) emit(audible_end, t.end);
  }
  return out;
}

Snapshot RecordingEdit::snapshot() const { return Snapshot{head, splits, silences}; }

std::optional<size_t> RecordingEdit::step_from(std::optional<size_t> selected, std::uint64_t playhead,
                                               bool forward) const {
  if (selected) {
    const size_t i = *selected;
    if (forward) return i + 1 < splits.size() ? std::optional<size_t>(i + 1) : std::nullopt;
    return i > 0 ? std::optional<size_t>(i - 1) : std::nullopt;
  }
  // Both directions compare strictly, so a split exactly under the playhead is stepped away from,
  // not returned again.
  if (forward) {
    for (size_t i = 0; i < splits.size(); ++i) {
      if (splits[i].at > playhead) return i;
    }
    return std::nullopt;
  }
  // The test comes before the decrement, so the unsigned index stops at 0 without wrapping.
  for (size_t i = splits.size(); i-- > 0;) {
    if (splits[i].at < playhead) return i;
  }
  return std::nullopt;
}

std::optional<size_t> first_difference(const std::vector<Split>& old, const std::vector<Split>& restored) {
  if (old == restored) return std::nullopt;
  if (restored.empty()) return std::nullopt;
  const size_t common = std::min(old.size(), restored.size());
  size_t i = 0;
  while (i < common && old[i] == restored[i]) ++i;
  // If `restored` is just a shorter start of `old`, no split in it differs and i equals its size;
  // its last index is given instead. Going from three splits back to the first two gives 1.
  return std::min(i, restored.size() - 1);
}

void History::record(Snapshot before) {
  if (!undo_.empty() && undo_.back() == before) return;
  // Drops the oldest states until kLimit - 1 are left, so the push below brings the stack to
  // kLimit at most.
  if (undo_.size() >= kLimit) undo_.erase(undo_.begin(), undo_.begin() + static_cast<std::ptrdiff_t>(undo_.size() - kLimit + 1));
  undo_.push_back(std::move(before));
  // The undone states lead on from the state before this change; redoing one would overwrite the
  // change.
  redo_.clear();
}

namespace {

std::optional<std::optional<size_t>> restore(std::vector<Snapshot>& from, std::vector<Snapshot>& to,
                                             RecordingEdit& edit) {
  if (from.empty()) return std::nullopt;
  Snapshot target = std::move(from.back());
  from.pop_back();
  Snapshot current = edit.snapshot();
  // Has to run before the moves below, which empty `target`. Status, detection settings and the
  // detection flags are not part of a snapshot and stay as they are.
  const auto difference = first_difference(current.splits, target.splits);
  edit.head = std::move(target.head);
  edit.splits = std::move(target.splits);
  edit.silences = std::move(target.silences);
  // No limit is needed here: a state moves from one stack to the other, so together they stay
  // within kLimit.
  to.push_back(std::move(current));
  // An empty inner value still means something was restored, for instance when only the silences
  // changed.
  return std::optional<std::optional<size_t>>(difference);
}

}  // namespace

std::optional<std::optional<size_t>> History::undo(RecordingEdit& edit) { return restore(undo_, redo_, edit); }

std::optional<std::optional<size_t>> History::redo(RecordingEdit& edit) { return restore(redo_, undo_, edit); }

}  // namespace velmorin_core::edit
