/*
 * Checks how library items become a ranked list of files to offer when an application asks for
 * one. A Want says who asks and what fits; candidates looks for the files on disk, while
 * candidates_with takes the existence check as an argument, so most tests can use paths that don't
 * exist. Each file that passes the filters gets a score summed from several reasons and may get a
 * group label, and the list comes back with the highest score first. The items start from a
 * baseline that scores 0, so a test changes one thing and reads its weight directly.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/library.hpp"
#include "desktop-kit/library_pick.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace lib = desktop_kit::library;
namespace pick = desktop_kit::library::pick;
using desktop_kit::testing::TempDir;
using desktop_kit::testing::write_bytes;

// A fixed current time in seconds, passed into each call, so ages come out the same on every run.
constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kDay = 86400;

// Apart from its age and link, the baseline is neutral because it isn't ready, and because its app
// is the one that asks in the scoring tests. Changing any of these defaults shifts the expected
// scores below.
lib::Item item(std::string id, std::string title, std::vector<lib::File> files) {
  lib::Item it;
  it.id = std::move(id);
  it.app = "velmorin";
  it.kind = lib::Kind::Audio;
  it.title = std::move(title);
  it.status = lib::Status::Polishing;
  it.files = std::move(files);
  it.date = "2026-11-05";
  // Old enough for no age reason, linked so "Not used yet" stays out of the way.
  it.updated = kNow - 30 * kDay;
  it.links = {{"mirrowgate", "Post", "post-1"}};
  return it;
}

// Takes every path as existing, so the tests using it need no files on disk.
const pick::Exists kAll = [](const std::filesystem::path&) { return true; };

std::vector<std::string> titles(const std::vector<pick::Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.title);
  return out;
}

TEST(PickWant, BuildersChainAndLowerCaseExtensions) {
  const auto want = pick::Want("velmorin", "Open a recording to split")
                        .with_roles({lib::Role::Source, lib::Role::Audio, lib::Role::Video})
                        .with_extensions({"MP3", "wav", "Flac"});
  EXPECT_EQ(want.app, "velmorin");
  EXPECT_EQ(want.purpose, "Open a recording to split");
  EXPECT_EQ(want.roles, (std::vector{lib::Role::Source, lib::Role::Audio, lib::Role::Video}));
  EXPECT_EQ(want.extensions, (std::vector<std::string>{"mp3", "wav", "flac"}));
  // accept puts a dot before each extension and joins them with commas. With no extensions it is
  // empty, as the last check shows.
  EXPECT_EQ(want.accept(), ".mp3,.wav,.flac");
  EXPECT_FALSE(want.several);
  EXPECT_FALSE(want.reference);
  EXPECT_EQ(pick::Want("a", "b").accept(), "");
}

TEST(PickCandidates, FiltersByExtensionRoleReferenceChosenAndExistence) {
  TempDir tmp;
  // One path for each filter: an extension in upper case, an ordinary one, a name without an
  // extension, and a file that is never written.
  const auto a = tmp / "a.MP3", b = tmp / "b.wav", c = tmp / "c", gone = tmp / "gone.mp3";
  for (const auto& p : {a, b, c}) write_bytes(p, "x");
  const auto alias = tmp / "alias.wav";
  std::filesystem::create_symlink(b, alias);
  std::vector<lib::Item> items = {
      item("one", "One", {{a, lib::Role::Audio}, {b, lib::Role::Audio}, {c, lib::Role::Audio}, {gone, lib::Role::Audio}}),
  };

  // Everything that exists, without filters.
  auto all = pick::candidates(items, pick::Want("x", "y"), kNow);
  // Four files are listed and one of them doesn't exist, which leaves three.
  ASSERT_EQ(all.size(), 3u);
  for (const auto& cand : all) EXPECT_NE(cand.path, gone);

  // Extensions compare lower-cased; a file without one is left out.
  auto by_ext = pick::candidates(items, pick::Want("x", "y").with_extensions({"mp3"}), kNow);
  ASSERT_EQ(by_ext.size(), 1u);
  EXPECT_EQ(by_ext[0].path, a);

  // A chosen file is left out, also when named through a link to it.
  auto want = pick::Want("x", "y");
  // The link points to b.wav, so comparing the paths as text would miss it. Two of the three
  // existing files are left.
  want.chosen = {alias};
  auto not_chosen = pick::candidates(items, want, kNow);
  ASSERT_EQ(not_chosen.size(), 2u);
  for (const auto& cand : not_chosen) EXPECT_NE(cand.path, b);

  // Roles outside the request are left out.
  EXPECT_TRUE(pick::candidates(items, pick::Want("x", "y").with_roles({lib::Role::Source}), kNow).empty());
}

TEST(PickCandidates, ReferenceFileIsNotOfferedAndItsSiblingsRankFirst) {
  std::vector<lib::Item> items = {
      item("other", "Other", {{"/m/other.wav", lib::Role::Audio}}),
      item("rec", "Rec", {{"/m/rec.wav", lib::Role::Source}, {"/m/rec/01.wav", lib::Role::Audio}}),
  };
  auto want = pick::Want("velmorin", "?");
  // Written with a doubled and a trailing slash, so it matches the item's "/m/rec.wav" only if
  // paths are normalised before they are compared.
  want.reference = std::filesystem::path("/m//rec.wav/");
  auto cs = pick::candidates_with(items, want, kNow, kAll);
  // Three files less the reference itself. The other file of its item gets 100 points, far above
  // the unrelated one, which stays at 0 and has no group.
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].path, "/m/rec/01.wav");
  EXPECT_EQ(cs[0].score, 100);
  EXPECT_EQ(cs[0].group, std::optional<std::string_view>("Same recording"));
  EXPECT_EQ(cs[1].path, "/m/other.wav");
  EXPECT_EQ(cs[1].score, 0);
  EXPECT_FALSE(cs[1].group);
}

TEST(PickCandidates, ReasonsAndRoleRanksAddUp) {
  // Applies one change to a copy of the baseline item, so each case below shows only what differs
  // from a score of 0.
  const auto with = [](auto change) {
    lib::Item it = item("i", "Title", {{"/m/f.wav", lib::Role::Audio}});
    change(it);
    return it;
  };
  struct Case {
    const char* name;
    lib::Item it;
    int32_t score;
    std::optional<std::string_view> group;
  };
  // The age steps are half open: less than one day gives 14, from one day up to but not including
  // seven gives 8, and seven days give 0. A time in the future counts as today. Reasons add up but
  // only one names the group: ready, today and unused make 10 + 14 + 15 = 39 under "Not used yet",
  // the largest of the three. The five points for a sister application count without giving a
  // group.
  const std::vector<Case> cases = {
      {"nothing", with([](lib::Item&) {}), 0, std::nullopt},
      {"not used yet", with([](lib::Item& i) { i.links.clear(); }), 15, "Not used yet"},
      {"posted is used", with([](lib::Item& i) { i.links.clear(); i.status = lib::Status::Posted; }), 0, std::nullopt},
      {"updated in the future", with([](lib::Item& i) { i.updated = kNow + 50; }), 14, "Made today"},
      {"just under a day", with([](lib::Item& i) { i.updated = kNow - kDay + 1; }), 14, "Made today"},
      {"exactly a day", with([](lib::Item& i) { i.updated = kNow - kDay; }), 8, "This week"},
      {"exactly a week", with([](lib::Item& i) { i.updated = kNow - 7 * kDay; }), 0, std::nullopt},
      {"ready", with([](lib::Item& i) { i.status = lib::Status::Ready; }), 10, "Ready"},
      {"sister app", with([](lib::Item& i) { i.app = "fernwicket"; i.status = lib::Status::Posted; }), 5, std::nullopt},
      {"library item", with([](lib::Item& i) { i.app = "library"; }), 0, std::nullopt},
      {"ready today unused", with([](lib::Item& i) { i.status = lib::Status::Ready; i.links.clear(); i.updated = kNow; }),
       39, "Not used yet"},
  };
  for (const auto& c : cases) {
    auto cs = pick::candidates_with({c.it}, pick::Want("velmorin", "?"), kNow, kAll);
    ASSERT_EQ(cs.size(), 1u) << c.name;
    EXPECT_EQ(cs[0].score, c.score) << c.name;
    EXPECT_EQ(cs[0].group, c.group) << c.name;
  }
  // Without an asking app nothing is "From another app".
  auto sister = with([](lib::Item& i) { i.app = "fernwicket"; });
  // Even an item from a different app gets no points here, because the asking name is empty.
  EXPECT_EQ(pick::candidates_with({sister}, pick::Want("", "?"), kNow, kAll)[0].score, 0);

  // Role ranks: 18, 12, 6 for three accepted roles.
  lib::Item three = item("r", "R", {{"/m/s.wav", lib::Role::Source}, {"/m/a.wav", lib::Role::Audio},
                                    {"/m/v.mp4", lib::Role::Video}});
  // The order of this list sets the rank: the role named first earns the most, and each place
  // further down earns six points less.
  auto want = pick::Want("velmorin", "?").with_roles({lib::Role::Source, lib::Role::Audio, lib::Role::Video});
  auto cs = pick::candidates_with({three}, want, kNow, kAll);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].score, 18);
  EXPECT_EQ(cs[1].score, 12);
  EXPECT_EQ(cs[2].score, 6);
}

TEST(PickCandidates, ContextWordsCountUpToFour) {
  // The words to match come from the title and the tags together: three from here and two from the
  // tags.
  lib::Item it = item("i", "Alpha Bravo Charlie", {{"/m/f.wav", lib::Role::Audio}});
  it.tags = {"delta", "echo"};
  struct Case {
    std::vector<std::string> context;
    int32_t score;
  };
  // Each matching word is worth 12 points and the fifth adds nothing, so the most is 4 × 12 = 48.
  // A word that isn't found costs nothing. Context words are expected in lower case: "Alpha" isn't
  // lowered and finds no match.
  for (const Case& c : std::vector<Case>{{{"alpha"}, 12},
                                         {{"alpha", "zulu"}, 12},
                                         {{"alpha", "bravo", "charlie"}, 36},
                                         {{"alpha", "bravo", "charlie", "delta"}, 48},
                                         {{"alpha", "bravo", "charlie", "delta", "echo"}, 48},
                                         {{"Alpha"}, 0}}) {
    auto want = pick::Want("velmorin", "?");
    want.context = c.context;
    auto cs = pick::candidates_with({it}, want, kNow, kAll);
    EXPECT_EQ(cs[0].score, c.score) << c.context.size();
    EXPECT_EQ(cs[0].group, c.score ? std::optional<std::string_view>("Matches this post") : std::nullopt);
  }
}

TEST(PickCandidates, TitlesAndDetails) {
  // Two files in the same role would look alike under one title, so the file name is added to tell
  // them apart. The next item also has two files, but in different roles, and keeps the plain
  // title.
  lib::Item two = item("two", "Gig", {{"/m/01 Intro.wav", lib::Role::Audio}, {"/m/02 Song.mp3", lib::Role::Audio}});
  two.tags = {"live", "2026"};
  lib::Item mixed = item("mixed", "Cover", {{"/m/a.wav", lib::Role::Audio}, {"/m/pic.png", lib::Role::Image}});
  mixed.network = "Fediverse";
  // A title of white space only counts as none, and the file name takes its place. Only the last
  // extension is cut, so "take.v2.wav" becomes "take.v2".
  lib::Item blank = item("blank", " \t", {{"/m/take.v2.wav", lib::Role::Audio}});
  auto cs = pick::candidates_with({two, mixed, blank}, pick::Want("", "?"), kNow, kAll);
  std::vector<std::string> details;
  for (const auto& c : cs) details.push_back(c.detail);
  EXPECT_EQ(titles(cs), (std::vector<std::string>{"Gig · 01 Intro", "Gig · 02 Song", "Cover", "Cover", "take.v2"}));
  // The detail starts with the role's label, followed by the tags or the network if the item has
  // them.
  EXPECT_EQ(details, (std::vector<std::string>{"Audio · live, 2026", "Audio · live, 2026", "Audio · Fediverse",
                                               "Picture · Fediverse", "Audio"}));
  EXPECT_EQ(cs[0].links, (std::vector<std::string>{"Post"}));
  EXPECT_EQ(cs[0].id, "two");
  EXPECT_EQ(cs[0].app, "velmorin");
}

TEST(PickCandidates, EqualScoresOrderByLaterDayThenInputOrder) {
  // B and C fall on the same day, and B's time of 09:00 plays no part: they keep the order in
  // which they were given. A is a day earlier and comes after both. D has no date but leads on
  // score, which is compared before the day.
  lib::Item a = item("a", "A", {{"/m/a.wav", lib::Role::Audio}});
  a.date = "2026-11-04";
  lib::Item b = item("b", "B", {{"/m/b.wav", lib::Role::Audio}});
  b.date = "2026-11-05T09:00";
  lib::Item c = item("c", "C", {{"/m/c.wav", lib::Role::Audio}});
  c.date = "2026-11-05";
  lib::Item d = item("d", "D", {{"/m/d.wav", lib::Role::Audio}});
  d.date = "";
  d.status = lib::Status::Ready;  // ten points more than the rest
  auto cs = pick::candidates_with({a, b, c, d}, pick::Want("", "?"), kNow, kAll);
  EXPECT_EQ(titles(cs), (std::vector<std::string>{"D", "B", "C", "A"}));
  // The day is the date with its time cut off.
  EXPECT_EQ(cs[1].day, "2026-11-05");
  EXPECT_EQ(cs[0].day, "");
}

TEST(PickCandidates, MatchesTitleDetailAppAndFileName) {
  lib::Item it = item("i", "Morning Show", {{"/m/Take Three.wav", lib::Role::Audio}});
  it.tags = {"Radio"};
  auto c = pick::candidates_with({it}, pick::Want("", "?"), kNow, kAll)[0];
  EXPECT_TRUE(c.matches(""));
  // The search text is split at white space and each part must be found, in any order and in any
  // case. Parts of words are enough, as "morn" shows.
  EXPECT_TRUE(c.matches("  morn  RADIO "));
  // Each part is found in a different place: the file name, the app and the detail.
  EXPECT_TRUE(c.matches("three.wav velmorin audio"));
  // One part that isn't found is enough to refuse the file, although "morning" is in the title.
  EXPECT_FALSE(c.matches("morning evening"));
}

TEST(PickWords, LowerCasesSkipsShortStopAndRepeatedWords) {
  // The second "hello" is dropped as a repeat once both are in lower case; "of" and "x" are left
  // out too. "été2" is a word of its own, not a repeat of "été".
  EXPECT_EQ(pick::words("Hello the hello, WORLD of été -- été2 x"),
            (std::vector<std::string>{"hello", "world", "été", "été2"}));
  // Accented letters must be lowered as well, which a conversion limited to ASCII would not do.
  EXPECT_EQ(pick::words("ÉTÉ"), (std::vector<std::string>{"été"}));
  // Numbers are word characters; punctuation and symbols are not.
  EXPECT_EQ(pick::words("take-2026_final№"), (std::vector<std::string>{"take", "2026", "final"}));
  // Each of these has at least three letters, as many as "été", which is kept above. It is
  // therefore the list of English and French stop words that removes them, not their length.
  EXPECT_TRUE(pick::words("with your this that from pour avec dans the and for you are was how les des une est "
                          "qui que sur par pas")
                  .empty());
}

}  // namespace
