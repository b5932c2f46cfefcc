/*
 * Checks how recordings are found in a folder, recognised by extension, named for display and
 * renamed. The listing tests fill a fresh `TempDir` and compare what `list_recordings` returns,
 * mostly as bare names through `names`. The extension and naming tests work on path texts alone
 * and need no files.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recording.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin_core;
using velmorin_core::testing::TempDir;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// The left-out entries fail for different reasons: a foreign extension, the "._" prefix, a name
// that is nothing but ".mp3", a ".part" ending, and a folder named like a video, which is not
// searched either.
TEST(Recordings, ListsRecordingFilesInLowerCasedNameOrder) {
  TempDir dir;
  for (const char* name : {"b.MP3", "A.wav", "c.mov", "notes.txt", "._a.mp3", ".mp3", "take.mp3.part"}) dir.write(name);
  fs::create_directory(dir.path() / "x.mp4");
  dir.write("x.mp4/inner.mp3");
  auto listed = list_recordings(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"A.wav", "b.MP3", "c.mov"}));
  EXPECT_EQ(listed->front(), dir.path() / "A.wav");
}

// "a-b.mp3" comes before "a.mp3" because '-' (0x2d) is below '.' (0x2e), and the accented name
// comes last because its first byte is 0xc3. No locale takes part.
TEST(Recordings, SortIsBytewiseOnLowerCasedUtf8) {
  TempDir dir;
  for (const char* name : {"\xc3\xa9.mp3", "z.mp3", "ab.mp3", "a.mp3", "a-b.mp3"}) dir.write(name);
  auto listed = list_recordings(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a-b.mp3", "a.mp3", "ab.mp3", "z.mp3", "\xc3\xa9.mp3"}));
}

// Needs a case-sensitive file system, where the two writes make two files. Both names lower-case
// to the same text, so the test sorts them itself and does not rely on their order.
TEST(Recordings, NamesDifferingOnlyInCaseBothAppear) {
  TempDir dir;
  dir.write("Song.mp3");
  dir.write("song.mp3");
  auto listed = list_recordings(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  std::vector<std::string> got = names(*listed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Song.mp3", "song.mp3"}));
}

// The link's own name decides, not the ".data" of its target.
TEST(Recordings, LinksAreFollowedAndBrokenOnesDropped) {
  TempDir dir;
  const auto target = dir.write("real.data");
  fs::create_symlink(target, dir.path() / "live.wav");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dead.wav");
  auto listed = list_recordings(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"live.wav"}));
}

TEST(Recordings, EmptyAndMissingFolders) {
  TempDir dir;
  auto empty = list_recordings(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A missing folder is an error that can be told apart from an empty one, which lists nothing.
  auto missing = list_recordings(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  auto file = list_recordings(dir.write("plain.mp3"));
  EXPECT_FALSE(file);
}

TEST(Recordings, ExtensionTestsLookAtTheNameOnly) {
  EXPECT_TRUE(is_video("clip.M4V"));
  EXPECT_FALSE(is_video("clip.m4a"));
  EXPECT_TRUE(is_recording("/nowhere/x.WAV"));
  // The "._" prefix passes here although the listing leaves such files out: that filter belongs to
  // `list_recordings`, not to the extension test.
  EXPECT_TRUE(is_recording("._x.mp3"));
  EXPECT_FALSE(is_recording(".mp3"));
  EXPECT_FALSE(is_recording("take.mp3.part"));
  EXPECT_FALSE(is_recording("x.mp3 "));
  EXPECT_FALSE(is_recording("x."));
  EXPECT_FALSE(is_recording("x.\xff"));
  EXPECT_TRUE(has_extension("a.Mp3", kAudioExtensions));
}

TEST(Recordings, DisplayNameAndRenamedPath) {
  EXPECT_EQ(Recording{"/music/set.mp3"}.name(), "set.mp3");
  EXPECT_EQ(Recording{"/"}.name(), "");
  // A byte that is not valid UTF-8 shows as U+FFFD (ef bf bd), in the display name and in the key
  // alike.
  EXPECT_EQ(Recording{"/music/b\xffz.mp3"}.name(), "b\xef\xbf\xbdz.mp3");
  EXPECT_EQ(key_of("/music/b\xffz.mp3"), "b\xef\xbf\xbdz.mp3");
  EXPECT_EQ(key_of("set.mp3"), "set.mp3");
  EXPECT_EQ(key_of("/music/"), "");

  // An unchanged stem gives no new path, so there is nothing to rename.
  EXPECT_EQ(renamed("/music/Take1.MP3", "Take1"), std::nullopt);
  EXPECT_EQ(renamed("/music/Take1.MP3", "Intro"), fs::path("/music/Intro.MP3"));
  EXPECT_EQ(renamed("/music/take", "Intro"), fs::path("/music/Intro"));
  // The new stem is cleaned like an export name, and the old extension stays as it was.
  EXPECT_EQ(renamed("/music/take.mp3", "a/b"), fs::path("/music/a_b.mp3"));
  EXPECT_EQ(renamed("/music/take.mp3", " .. "), fs::path("/music/untitled.mp3"));
}

}  // namespace
