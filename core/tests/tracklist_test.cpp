/*
 * Checks the way from pasted text to track titles: what counts as a time, what is stripped from a
 * line, how a text splits into titles and which tracks receive them. Most cases are tables of
 * literal input, and the failing line is printed with the result.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tracklist.hpp"

namespace {

using namespace velmorin_core;
using namespace velmorin_core::tracklist;

TEST(Tracklist, IsTime) {
  for (const char* yes : {"3:45", "03:45", "1:2", "1:02:03"}) EXPECT_TRUE(is_time(yes)) << yes;
  // Each refused text breaks one of the rules: one or two digits per part, two or three parts,
  // nothing but digits and colons.
  for (const char* no : {"123:45", "3:4a", ":45", "1:2:3:4", "345", "", "3:", "1::2"}) EXPECT_FALSE(is_time(no)) << no;
}

// "1984" stays because a number to strip has at most three digits, and "2Pac" because no blank or
// separator follows its digit. "99 Luftballons" does lose its number: it looks just like a
// numbered title.
TEST(Tracklist, CleanLineStripsNumbersBulletsAndTimes) {
  struct Case {
    const char* line;
    const char* title;
  } cases[] = {
      {"1. Song", "Song"},
      {"01 - Song", "Song"},
      {"1) Song", "Song"},
      {"[01] Song", "Song"},
      {"- Song", "Song"},
      {"\u2022 Song", "Song"},
      {"# 1 Song", "Song"},
      {"01 - 3:45 - Song", "Song"},
      {"Song (3:45)", "Song"},
      {"Song [3:45]", "Song"},
      {"Song 3:45", "Song"},
      {"Song (Live)", "Song (Live)"},
      {"Song -", "Song"},
      {"Song \u2014|", "Song"},
      {"Song \u2014 |", "Song \u2014"},  // a blank stops the trailing strip
      {"1984", "1984"},
      {"99 Luftballons", "Luftballons"},
      {"2Pac Song", "2Pac Song"},
      {"(Intro)", "(Intro)"},
      {"3:45", ""},
      {"(3:45)", ""},
      {"\u3000 07\u2013Song\u00a0", "Song"},
      {"Song", "Song"},
      {"1:02:03 Song", "Song"},
      {"[Intro", "[Intro"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_line(c.line), c.title) << c.line;
}

TEST(Tracklist, ParseSplitsLinesAndDropsEmptyOnes) {
  // The line holding just "3:45" cleans to nothing and is dropped like the blank ones, so it uses
  // up no title.
  EXPECT_EQ(parse("1. One\r\n\r\n2. Two\r\n3:45\n  \n03 Three\n"), (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(parse(""), std::vector<std::string>{});
  EXPECT_EQ(parse("Last"), std::vector<std::string>{"Last"});
}

// Of the five tracks, the head and the last two are exported, so "B" lands on the third split. The
// second call offers five titles for those three tracks: it overwrites the earlier ones and leaves
// "4" and "5" unused.
TEST(Tracklist, ApplyGivesTitlesToExportedTracksInOrder) {
  edit::RecordingEdit e;
  e.splits = {edit::Split{100, edit::SplitState::Suggested, std::nullopt, {"old", true}},
              edit::Split{200, edit::SplitState::Suggested, std::nullopt, {"", false}},
              edit::Split{300, edit::SplitState::Suggested, std::nullopt, {"", false}},
              edit::Split{400, edit::SplitState::Suggested, std::nullopt, {"keep me", false}}};
  e.silences = {{190, 310, false}};  // swallows the track [200, 300)
  EXPECT_EQ(apply(e, {"A", "B"}), 2u);
  EXPECT_EQ(e.head.title, "A");
  EXPECT_EQ(e.splits[0].track.title, "old");  // dropped: skipped
  EXPECT_EQ(e.splits[1].track.title, "");  // inaudible: skipped
  EXPECT_EQ(e.splits[2].track.title, "B");
  EXPECT_EQ(e.splits[3].track.title, "keep me");  // fewer titles: the rest keep theirs
  EXPECT_TRUE(e.splits[0].track.drop);

  EXPECT_EQ(apply(e, {"1", "2", "3", "4", "5"}), 3u);
  EXPECT_EQ(e.splits[3].track.title, "3");
}

}  // namespace
