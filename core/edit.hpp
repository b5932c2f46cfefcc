// Everything decided about one recording: its splits, the detected silences
// (cut out or kept), the title and drop flag of every track, the detection
// settings and the progress status; the tracks derived from them; and the undo
// history of the undoable part. Frames are indices at the recording's own rate.
// Pure in-memory values and functions: no I/O, no threads, no failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frames.hpp"
#include "core/status.hpp"

namespace velmorin_core::edit {

using velmorin_core::FrameRange;

// The end of a silence that runs to the end of the recording.
inline constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// The most splits one recording may hold. A three-hour recording split every
// second stays below it; the tools and views that show every split and track
// stay quick and small up to it, and a cutlist holding more is refused.
inline constexpr std::size_t kMaxSplits = 10000;

enum class SplitState : std::uint8_t { Suggested = 0, Confirmed = 1 };

struct TrackMeta {
  std::string title;
  // A dropped track is left out of preview playback, export and cleaned copies.
  bool drop = false;
  friend bool operator==(const TrackMeta&, const TrackMeta&) = default;
};

// A cut point; the track that starts at it follows it.
struct Split {
  std::uint64_t at = 0;
  SplitState state = SplitState::Suggested;
  // Length in seconds of the detected silence the split was suggested in.
  std::optional<float> silence_secs;
  TrackMeta track;
  // A not-a-number silence length never compares equal.
  friend bool operator==(const Split& a, const Split& b);
};

struct Silence {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive; kToTheEnd when it runs to the end
  // A silence that is not kept is trimmed from the tracks it touches.
  bool keep = false;
  friend bool operator==(const Silence&, const Silence&) = default;
};

struct DetectParams {
  float threshold_db = -45.0f;
  float min_silence_secs = 1.5f;
  float min_track_secs = 30.0f;
  friend bool operator==(const DetectParams&, const DetectParams&) = default;
};

// A derived, read-only view of one track; `meta` points into the edit and is
// valid only while the edit is unchanged.
struct Track {
  const TrackMeta* meta = nullptr;
  size_t index = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t audible_start = 0;
  std::uint64_t audible_end = 0;
  bool audible() const { return audible_start < audible_end; }
  // Audible and not dropped: what the plan, the tracklist and cleaned copies take.
  bool exported() const { return audible() && !meta->drop; }
};

// The undoable part of an edit: first track, splits and silences.
struct Snapshot {
  TrackMeta head;
  std::vector<Split> splits;
  std::vector<Silence> silences;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct RecordingEdit {
  Status status = Status::Todo;
  DetectParams detect;
  bool detected = false;
  TrackMeta head;
  // Sorted by `at`, never two at the same frame.
  std::vector<Split> splits;
  // In position order, as detection produced them.
  std::vector<Silence> silences;
  bool silences_detected = false;

  friend bool operator==(const RecordingEdit&, const RecordingEdit&) = default;

  // The first silence whose end lies after `frame`, when it has begun by then.
  std::optional<size_t> silence_at(std::uint64_t frame) const;
  // Replaces the silences; a new one stays kept when it overlaps a kept old one.
  void set_silences(std::vector<Silence> silences);
  // The track the user is on: the one starting at the selected split, else the
  // one the playhead is in.
  size_t current_track(std::optional<size_t> selected, std::uint64_t playhead) const;
  // Replaces the suggestions with `suggested`: confirmed splits stay, new
  // suggestions closer than `tolerance` to one are dropped, and a suggestion
  // near an old titled or dropped one inherits its title and drop flag. The
  // suggestions beyond kMaxSplits splits are not taken: how many were not.
  std::size_t apply_detection(std::vector<Split> suggested, std::uint64_t tolerance);
  // Removes split `index`; the next suggested split from there (wrapping).
  std::optional<size_t> delete_and_next(size_t index);
  // Confirms the selected split; the next suggested split (wrapping).
  std::optional<size_t> confirm_and_next(std::optional<size_t> selected, std::uint64_t playhead);
  // One name per track: its trimmed title, else "Track {}" numbered among the
  // exported tracks, none for an untitled dropped or inaudible track.
  std::vector<std::optional<std::string>> names(std::uint64_t total) const;
  // The same names, of the tracks `tracks(total)` gave, for a caller that
  // has them already.
  static std::vector<std::optional<std::string>> names(const std::vector<Track>& tracks);
  // (confirmed, suggested).
  std::pair<size_t, size_t> counts() const;
  // Inserts at the sorted place, replacing a split at the same frame; its index.
  // A split at a new frame needs `has_room()`.
  size_t insert(Split split);
  // Whether one more split may be added (kMaxSplits).
  bool has_room() const { return splits.size() < kMaxSplits; }
  std::optional<Split> remove(size_t index);
  std::vector<Track> tracks(std::uint64_t total) const;
  // The kept ranges of the cleaned copy and the edit that copy gets.
  std::pair<std::vector<FrameRange>, RecordingEdit> cleaned(std::uint64_t total) const;
  // Moves split `index` to `frame` (replacing a split there); its new index.
  size_t move_to(size_t index, std::uint64_t frame);
  // The closest split within `tolerance` (inclusive); the earlier on a tie.
  std::optional<size_t> nearest(std::uint64_t frame, std::uint64_t tolerance) const;
  // What preview playback and Apply cuts leave out, sorted and merged.
  std::vector<FrameRange> skipped(std::uint64_t total) const;
  Snapshot snapshot() const;
  // The next or previous split from the selection or the playhead.
  std::optional<size_t> step_from(std::optional<size_t> selected, std::uint64_t playhead, bool forward) const;
};

// The index into `restored` of the first split that differs from `old`; none
// when the lists are equal or `restored` is empty.
std::optional<size_t> first_difference(const std::vector<Split>& old, const std::vector<Split>& restored);

// Whole copies of the undoable state, at most 500 for undo.
class History {
 public:
  static constexpr size_t kLimit = 500;

  // Stores the state taken before a change (a repeat of the top is dropped and
  // keeps the redo stack); clears the redo stack.
  void record(Snapshot before);
  // None when there was nothing to undo; otherwise the first split that differs.
  std::optional<std::optional<size_t>> undo(RecordingEdit& edit);
  std::optional<std::optional<size_t>> redo(RecordingEdit& edit);

  size_t undo_depth() const { return undo_.size(); }
  size_t redo_depth() const { return redo_.size(); }

 private:
  std::vector<Snapshot> undo_;
  std::vector<Snapshot> redo_;
};

}  // namespace velmorin_core::edit
