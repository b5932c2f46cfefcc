#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/edit.hpp"

namespace velmorin_core::edit {
void PrintTo(const Split& s, std::ostream* os) {
  *os << "{" << s.at << (s.state == SplitState::Confirmed ? " C" : " S") << " '" << s.track.title << "'"
      << (s.track.drop ? " drop" : "") << "}";
}
}  // namespace velmorin_core::edit

namespace {

using namespace velmorin_core::edit;
using velmorin_core::Status;

Split suggested(std::uint64_t at, std::string title = {}, bool drop = false) {
  return Split{at, SplitState::Suggested, std::nullopt, TrackMeta{std::move(title), drop}};
}

Split confirmed(std::uint64_t at, std::string title = {}, bool drop = false) {
  return Split{at, SplitState::Confirmed, std::nullopt, TrackMeta{std::move(title), drop}};
}

RecordingEdit with_splits(std::vector<Split> splits, std::vector<Silence> silences = {}) {
  RecordingEdit e;
  e.splits = std::move(splits);
  e.silences = std::move(silences);
  return e;
}

struct Bounds {
  std::uint64_t start, end, audible_start, audible_end;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

std::vector<Bounds> bounds(const RecordingEdit& e, std::uint64_t total) {
  std::vector<Bounds> out;
  for (const auto& t : e.tracks(total)) out.push_back({t.start, t.end, t.audible_start, t.audible_end});
  return out;
}

TEST(RecordingEdit, DefaultIsAFreshEdit) {
  const RecordingEdit e;
  EXPECT_EQ(e.status, Status::Todo);
  EXPECT_EQ(e.detect, (DetectParams{-45.0f, 1.5f, 30.0f}));
  EXPECT_FALSE(e.detected);
  EXPECT_FALSE(e.silences_detected);
  EXPECT_TRUE(e.splits.empty());
  EXPECT_EQ(e.head, TrackMeta{});
}

TEST(RecordingEdit, TracksFollowSplitsAndAreTrimmedByCutSilences) {
  // No splits: one track over the whole recording, carrying the head.
  RecordingEdit none;
  none.head.title = "Whole";
  auto t = none.tracks(1000);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].index, 0u);
  EXPECT_EQ(t[0].meta, &none.head);
  EXPECT_EQ(bounds(none, 1000), (std::vector<Bounds>{{0, 1000, 0, 1000}}));

  // A split at 0 and splits beyond the end give empty tracks.
  EXPECT_EQ(bounds(with_splits({suggested(0), suggested(500), suggested(2000)}), 1000),
            (std::vector<Bounds>{{0, 0, 0, 0}, {0, 500, 0, 500}, {500, 1000, 500, 1000}, {1000, 1000, 1000, 1000}}));

  // Cut silences trim; a kept one does not; one covering a whole track leaves
  // it an empty range at its end; one to the end trims the last track.
  const RecordingEdit e = with_splits({suggested(100), suggested(300), suggested(400)},
                                      {{80, 120, false}, {150, 160, true}, {290, 450, false}, {900, kToTheEnd, false}});
  EXPECT_EQ(bounds(e, 1000), (std::vector<Bounds>{{0, 100, 0, 80},
                                                  {100, 300, 120, 290},
                                                  {300, 400, 400, 400},
                                                  {400, 1000, 450, 900}}));
  const auto tracks = e.tracks(1000);
  EXPECT_EQ(tracks[2].meta, &e.splits[1].track);
  EXPECT_FALSE(tracks[2].audible());
}

// Silences in order and apart, as detection leaves them, trim the tracks
// exactly as the same silences in another order do; of overlapping ones the
// first in the list still counts.
TEST(RecordingEdit, TracksAreTrimmedAlikeWhateverTheOrderOfTheSilences) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Split> splits;
    std::vector<Silence> silences;
    std::uint64_t at = 0;
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t start = at + random() % 30;
      const std::uint64_t end = start + random() % 30;  // empty ones too
      silences.push_back({start, end, random() % 4 == 0});
      at = end + random() % 3;  // touching ones too
      if (random() % 2 == 0) splits.push_back(suggested(start + (end - start) / 2));
    }
    std::sort(splits.begin(), splits.end(), [](const Split& a, const Split& b) { return a.at < b.at; });
    splits.erase(std::unique(splits.begin(), splits.end(), [](const Split& a, const Split& b) { return a.at == b.at; }),
                 splits.end());
    std::vector<Silence> reversed(silences.rbegin(), silences.rend());
    const std::uint64_t total = at + random() % 20;
    EXPECT_EQ(bounds(with_splits(splits, silences), total), bounds(with_splits(splits, reversed), total)) << round;
  }
  const auto overlapping = with_splits({suggested(100)}, {{90, 130, false}, {50, 110, false}});
  EXPECT_EQ(bounds(overlapping, 200), (std::vector<Bounds>{{0, 100, 0, 90}, {100, 200, 130, 200}}));
}

TEST(RecordingEdit, SilenceAtFindsTheSilenceHoldingAFrame) {
  const RecordingEdit e = with_splits({}, {{10, 20, false}, {30, 40, false}});
  EXPECT_EQ(e.silence_at(9), std::nullopt);
  EXPECT_EQ(e.silence_at(10), 0u);
  EXPECT_EQ(e.silence_at(19), 0u);
  EXPECT_EQ(e.silence_at(20), std::nullopt);
  EXPECT_EQ(e.silence_at(35), 1u);
  EXPECT_EQ(e.silence_at(40), std::nullopt);
}

TEST(RecordingEdit, SetSilencesCarriesKeepFlagsByOverlap) {
  RecordingEdit e;
  e.set_silences({{10, 20, true}, {30, 40, true}});
  EXPECT_FALSE(e.silences[0].keep);  // no old silences: nothing is kept
  EXPECT_FALSE(e.silences[1].keep);
  EXPECT_TRUE(e.silences_detected);
  e.silences[1].keep = true;
  e.set_silences({{15, 25, false}, {39, 50, false}, {40, 45, false}});
  EXPECT_FALSE(e.silences[0].keep);
  EXPECT_TRUE(e.silences[1].keep);
  EXPECT_FALSE(e.silences[2].keep);  // touching (old end 40 == new start) is no overlap
}

TEST(RecordingEdit, InsertRemoveMoveAndNearest) {
  RecordingEdit e = with_splits({confirmed(100, "A"), suggested(300)});
  EXPECT_EQ(e.insert(suggested(200)), 1u);
  EXPECT_EQ(e.insert(suggested(100)), 0u);  // replaces the split there, title included
  EXPECT_EQ(e.splits[0], suggested(100));
  EXPECT_EQ(e.move_to(0, 300), 1u);  // onto another split's frame: replaces it
  EXPECT_EQ(e.splits.size(), 2u);
  EXPECT_EQ(e.move_to(7, 5), 7u);  // out of range: nothing changes
  EXPECT_EQ(e.remove(5), std::nullopt);
  EXPECT_EQ(e.remove(0)->at, 200u);

  const RecordingEdit n = with_splits({suggested(100), suggested(200)});
  EXPECT_EQ(n.nearest(150, 50), 0u);  // equal distance: the earlier
  EXPECT_EQ(n.nearest(160, 50), 1u);
  EXPECT_EQ(n.nearest(149, 49), 0u);  // tolerance is inclusive
  EXPECT_EQ(n.nearest(150, 49), std::nullopt);
}

TEST(RecordingEdit, ApplyDetectionKeepsConfirmedAndInheritsTitles) {
  RecordingEdit e = with_splits({suggested(100, "Intro"), confirmed(500, "Kept"), suggested(900, " "), suggested(1300, "", true),
                                 suggested(1700)});
  e.apply_detection({suggested(105), suggested(490), suggested(510 + 0), suggested(895), suggested(1295), suggested(1705),
                     suggested(2000)},
                    10);
  // 490 and 510 are 10 from the confirmed split: exactly at the tolerance they stay.
  std::vector<Split> expected = {suggested(105, "Intro"), suggested(490), confirmed(500, "Kept"), suggested(510),
                                 suggested(895, " "),     suggested(1295, "", true), suggested(1705), suggested(2000)};
  EXPECT_EQ(e.splits, expected);
  EXPECT_TRUE(e.detected);

  RecordingEdit near = with_splits({confirmed(500)});
  near.apply_detection({suggested(495), suggested(100)}, 10);
  EXPECT_EQ(near.splits, (std::vector<Split>{suggested(100), confirmed(500)}));
}

// Detection fills a recording up to the most splits it may hold and says how
// many suggestions found no room; confirmed splits always stay.
TEST(RecordingEdit, ApplyDetectionTakesNoMoreThanTheMostSplitsARecordingHolds) {
  RecordingEdit e = with_splits({confirmed(50)});
  std::vector<Split> many;
  for (std::uint64_t i = 1; i <= kMaxSplits + 5; ++i) many.push_back(suggested(i * 100));
  EXPECT_EQ(e.apply_detection(many, 10), 6u);
  ASSERT_EQ(e.splits.size(), kMaxSplits);
  EXPECT_FALSE(e.has_room());
  EXPECT_EQ(e.splits.front(), confirmed(50));
  EXPECT_EQ(e.splits.back().at, (kMaxSplits - 1) * 100);

  RecordingEdit room = with_splits({});
  EXPECT_EQ(room.apply_detection({suggested(100), suggested(200)}, 10), 0u);
  EXPECT_TRUE(room.has_room());
}

TEST(RecordingEdit, DeleteAndConfirmMoveToTheNextSuggestion) {
  RecordingEdit e = with_splits({suggested(100), confirmed(200), suggested(300)});
  EXPECT_EQ(e.delete_and_next(9), std::nullopt);
  EXPECT_EQ(e.splits.size(), 3u);
  EXPECT_EQ(e.delete_and_next(2), 0u);  // wraps around to the first suggestion
  EXPECT_EQ(e.delete_and_next(0), std::nullopt);  // the last unconfirmed split
  EXPECT_EQ(e.splits, (std::vector<Split>{confirmed(200)}));

  RecordingEdit c = with_splits({suggested(100), suggested(200), suggested(300)});
  EXPECT_EQ(c.confirm_and_next(1, 0), 2u);
  EXPECT_EQ(c.confirm_and_next(2, 0), 0u);
  EXPECT_EQ(c.confirm_and_next(0, 0), 1u);  // every split confirmed: the next in order
  EXPECT_EQ(c.confirm_and_next(2, 0), std::nullopt);  // after the last: none
  EXPECT_EQ(c.counts(), (std::pair<size_t, size_t>{3, 0}));

  RecordingEdit p = with_splits({suggested(100), confirmed(200), suggested(300)});
  EXPECT_EQ(p.confirm_and_next(std::nullopt, 200), 2u);  // a split at the playhead counts as passed
  EXPECT_EQ(p.confirm_and_next(std::nullopt, 300), 0u);
  EXPECT_EQ(p.counts(), (std::pair<size_t, size_t>{1, 2}));
  RecordingEdit all = with_splits({confirmed(100), confirmed(200)});
  EXPECT_EQ(all.confirm_and_next(std::nullopt, 150), 1u);
  EXPECT_EQ(all.confirm_and_next(std::nullopt, 250), std::nullopt);
}

TEST(RecordingEdit, StepAndCurrentTrack) {
  const RecordingEdit e = with_splits({suggested(100), suggested(200)});
  EXPECT_EQ(e.step_from(0, 0, true), 1u);
  EXPECT_EQ(e.step_from(1, 0, true), std::nullopt);
  EXPECT_EQ(e.step_from(0, 0, false), std::nullopt);
  EXPECT_EQ(e.step_from(std::nullopt, 100, true), 1u);
  EXPECT_EQ(e.step_from(std::nullopt, 100, false), std::nullopt);
  EXPECT_EQ(e.step_from(std::nullopt, 150, false), 0u);
  EXPECT_EQ(e.current_track(1, 0), 2u);
  EXPECT_EQ(e.current_track(5, 100), 1u);
  EXPECT_EQ(e.current_track(std::nullopt, 99), 0u);
}

TEST(RecordingEdit, NamesNumberUntitledTracksAmongExportedOnes) {
  RecordingEdit e = with_splits({suggested(100), suggested(200, "", true), suggested(300), suggested(400, "  Outro  ", true)});
  e.head.title = "A";
  EXPECT_EQ(e.names(1000), (std::vector<std::optional<std::string>>{"A", "Track 2", std::nullopt, "Track 3", "Outro"}));
  // A split at 0 leaves an inaudible untitled first track without a name.
  const RecordingEdit zero = with_splits({suggested(0)});
  EXPECT_EQ(zero.names(10), (std::vector<std::optional<std::string>>{std::nullopt, "Track 1"}));
}

TEST(RecordingEdit, SkippedMergesAcrossSplitsAndCoversDroppedTracks) {
  const RecordingEdit e = with_splits({suggested(100), suggested(300, "", true)}, {{90, 120, false}, {250, 260, true}});
  EXPECT_EQ(e.skipped(500), (std::vector<FrameRange>{{90, 120}, {300, 500}}));
  const RecordingEdit swallowed = with_splits({suggested(100), suggested(200)}, {{50, 250, false}});
  EXPECT_EQ(swallowed.skipped(300), (std::vector<FrameRange>{{50, 250}}));
}

TEST(RecordingEdit, CleanedCopyJoinsKeptTracks) {
  RecordingEdit e = with_splits({suggested(100, "B"), suggested(300, "C", true), suggested(400, "D")}, {{90, 120, false}});
  e.head = {"A", false};
  e.status = Status::Done;
  e.detect.threshold_db = -50.0f;
  auto [ranges, copy] = e.cleaned(1000);
  EXPECT_EQ(ranges, (std::vector<FrameRange>{{0, 90}, {120, 300}, {400, 1000}}));
  EXPECT_EQ(copy.head, (TrackMeta{"A", false}));
  EXPECT_EQ(copy.splits, (std::vector<Split>{confirmed(90, "B"), confirmed(270, "D")}));
  EXPECT_TRUE(copy.silences.empty());
  EXPECT_TRUE(copy.detected);
  EXPECT_TRUE(copy.silences_detected);
  EXPECT_EQ(copy.status, Status::Todo);
  EXPECT_EQ(copy.detect.threshold_db, -50.0f);

  RecordingEdit dropped = with_splits({suggested(100, "B", true)});
  dropped.head = {"A", true};
  auto [none, empty] = dropped.cleaned(1000);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(empty.splits.empty());
  EXPECT_EQ(empty.head, TrackMeta{});
}

TEST(RecordingEdit, SplitEqualityTreatsNanLengthsAsUnequal) {
  Split a = suggested(1);
  a.silence_secs = std::nanf("");
  EXPECT_FALSE(a == a);
  Split b = suggested(1);
  b.silence_secs = 2.0f;
  EXPECT_NE(b, suggested(1));
  EXPECT_EQ(b, b);
}

TEST(History, RecordsWholeStatesAndRestoresTheChangedSplit) {
  RecordingEdit e = with_splits({suggested(100), suggested(200)});
  History h;
  EXPECT_EQ(h.undo(e), std::nullopt);

  auto before = e.snapshot();
  e.delete_and_next(1);
  h.record(before);
  h.record(before);  // a repeat is stored once
  EXPECT_EQ(h.undo_depth(), 1u);
  EXPECT_EQ(h.redo_depth(), 0u);

  // Undo after deleting the last split selects the restored one.
  auto undone = h.undo(e);
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, 1u);
  EXPECT_EQ(e.splits.size(), 2u);
  auto redone = h.redo(e);
  ASSERT_TRUE(redone);
  EXPECT_EQ(*redone, 0u);  // the restored list is shorter: its last index
  EXPECT_EQ(e.splits.size(), 1u);
  h.undo(e);
  h.record(e.snapshot());  // same as the top of undo? no: undo is empty now, so it is stored
  EXPECT_EQ(h.redo(e), std::nullopt);  // a record clears the redo stack
}

TEST(History, RepeatOfTheTopKeepsAPendingRedo) {
  RecordingEdit e = with_splits({suggested(100)});
  History h;
  const auto s0 = e.snapshot();
  e.insert(suggested(200));
  h.record(s0);
  const auto s1 = e.snapshot();
  e.insert(suggested(300));
  h.record(s1);
  h.undo(e);  // back to s1, redo holds the 3-split state
  h.record(s0);  // equal to the undo top: dropped, redo kept
  EXPECT_EQ(h.redo_depth(), 1u);
}

TEST(History, KeepsTheLast500States) {
  RecordingEdit e;
  History h;
  for (std::uint64_t i = 0; i < 501; ++i) {
    auto before = e.snapshot();
    e.insert(suggested(i + 1));
    h.record(before);
  }
  EXPECT_EQ(h.undo_depth(), 500u);
  while (h.undo(e)) {
  }
  EXPECT_EQ(e.splits.size(), 1u);  // the empty first state is gone
}

TEST(History, UndoOfHeadOrSilenceChangesSaysSomethingWasUndone) {
  RecordingEdit e = with_splits({suggested(100)});
  e.status = Status::Flagged;
  e.detected = true;
  History h;
  auto before = e.snapshot();
  e.head.title = "New";
  e.silences.push_back({1, 2, false});
  h.record(before);
  e.status = Status::Done;
  auto undone = h.undo(e);
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, std::nullopt);
  EXPECT_EQ(e.head.title, "");
  EXPECT_TRUE(e.silences.empty());
  EXPECT_EQ(e.status, Status::Done);  // never part of the history
  EXPECT_TRUE(e.detected);

  RecordingEdit empty_then = with_splits({});
  History h2;
  auto s = empty_then.snapshot();
  empty_then.insert(suggested(5));
  h2.record(s);
  auto back = h2.undo(empty_then);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::nullopt);  // the restored list is empty
}

TEST(History, FirstDifference) {
  const std::vector<Split> a = {suggested(1), suggested(2), suggested(3)};
  EXPECT_EQ(first_difference(a, a), std::nullopt);
  EXPECT_EQ(first_difference(a, {}), std::nullopt);
  EXPECT_EQ(first_difference(a, {suggested(1), suggested(5), suggested(3)}), 1u);
  EXPECT_EQ(first_difference(a, {suggested(1)}), 0u);
  EXPECT_EQ(first_difference({suggested(1)}, a), 1u);
}

}  // namespace
