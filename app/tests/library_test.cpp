/*
 * Checks two things: which folder a recording's exports go to, and how sync_folder mirrors a
 * recordings folder into the shared library. The mirror tests put real files and a cutlist into a
 * temporary folder, run sync_folder, then read the resulting items back through kit. An item
 * appears only for a recording that is both in the cutlist and on disk, and its status, files and
 * date follow the tracks found by tracks_of. Later passes must keep what was set by hand, leave
 * foreign items alone and remove nothing when the folder or its cutlist can't be read.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/exporting.hpp"
#include "app/library.hpp"
#include "core/cutlist.hpp"
#include "core/edit.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "support/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = desktop_kit::library;
using velmorin::library::sync_folder;
using velmorin::library::tracks_of;
using velmorin::testing::make_recording;
using velmorin::testing::mtime_ns;
using velmorin::testing::read_bytes;
using velmorin::testing::set_mtime;

// 2026-11-03 12:00 and 2026-11-06 12:00 UTC: the same local day in every zone
// within twelve hours of UTC.
constexpr long long kNov3 = 1793707200;
// 259200 seconds after kNov3, exactly three days, so the two always fall on different days and a
// date taken from the wrong file shows.
constexpr long long kNov6 = 1793966400;

TEST(ExportDir, IsTheRecordingsStemBesideIt) {
  using velmorin::exporting::export_dir_of;
  struct Case {
    const char* path;
    std::optional<fs::path> dir;
  };
  // Only the last extension goes, so a.tar.mp3 gives a.tar, and a leading dot as in .hidden starts
  // no extension. The stems of ..mp3 and ...wav are "." and "..", which as folder names would mean
  // /m itself and its parent, so each dot becomes an underscore. The byte 0xff is not valid UTF-8
  // and turns into U+FFFD (EF BF BD). A path without a usable file name gives no folder at all.
  for (const Case& c : std::vector<Case>{{"/m/Gig 2026.wav", fs::path("/m/Gig 2026")},
                                         {"/m/a.tar.mp3", fs::path("/m/a.tar")},
                                         {"/m/.hidden", fs::path("/m/.hidden")},
                                         {"/m/a.wav/", fs::path("/m/a")},
                                         {"/a.wav", fs::path("/a")},
                                         {"a.wav", fs::path("a")},
                                         {"/m/bad\xff.wav", fs::path("/m/bad\xEF\xBF\xBD")},
                                         {"/m/..mp3", fs::path("/m/_")},
                                         {"/m/...wav", fs::path("/m/__")},
                                         {"/m/.../", fs::path("/m/__")},
                                         {"/", std::nullopt},
                                         {"/m/..", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(export_dir_of(c.path), c.dir) << c.path;
  }
}

class Mirror : public ::testing::Test {
 protected:
  // Must stay the first member: tmp and library are references into it and folder is built from
  // tmp, and members are initialised in the order they are declared.
  desktop_kit::testing::LibraryFolder shared;
  const fs::path& tmp = shared.dir.path();
  fs::path folder = tmp / "recordings";
  const fs::path& library = shared.folder;

  // Adds to the cutlist already in the folder, but a name listed before is reset to a default
  // edit. Names are bare file names and need not exist on disk. A failed ASSERT here only leaves
  // this helper, and the calling test goes on.
  void list_in_cutlist(const std::vector<std::string>& names) {
    auto doc = velmorin_core::cutlist::Cutlist::load(folder);
    ASSERT_TRUE(doc);
    for (const auto& n : names) doc->recordings[n] = velmorin_core::edit::RecordingEdit{};
    ASSERT_TRUE(doc->save(folder));
  }

  std::optional<kit::Item> item_for(const fs::path& recording) {
    return kit::get("velmorin:" + recording.string());
  }

  // The file's name is derived from the item's id, the same "velmorin:" plus full path that
  // item_for looks up, so the two must change together.
  fs::path item_file(const fs::path& recording) const {
    return library / kit::file_name("velmorin:" + recording.string());
  }
};

TEST_F(Mirror, OneItemPerListedRecording) {
  ASSERT_TRUE(make_recording(folder / "b.wav"));
  ASSERT_TRUE(make_recording(folder / "A.mp3"));
  ASSERT_TRUE(make_recording(folder / "clip.mp4"));
  ASSERT_TRUE(make_recording(folder / "unlisted.wav"));
  ASSERT_TRUE(set_mtime(folder / "b.wav", kNov3));
  // gone.wav is listed without a file and unlisted.wav is a file without an entry. Neither may get
  // an item, which leaves three.
  list_in_cutlist({"b.wav", "A.mp3", "clip.mp4", "gone.wav"});

  sync_folder(folder);
  const auto items = kit::load_all();
  ASSERT_EQ(items.size(), 3u);
  const auto b = item_for(folder / "b.wav");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->app, "velmorin");
  EXPECT_EQ(b->kind, kit::Kind::Audio);
  EXPECT_EQ(b->title, "b");
  EXPECT_EQ(b->status, kit::Status::Polishing);
  // The derived status and the shown one agree as long as nobody has set a status by hand.
  EXPECT_EQ(b->auto_, kit::Status::Polishing);
  EXPECT_FALSE(b->manual);
  EXPECT_EQ(b->files, (std::vector<kit::File>{{folder / "b.wav", kit::Role::Source}}));
  EXPECT_EQ(b->date, kit::day_of(std::chrono::system_clock::time_point(std::chrono::seconds(kNov3))));
  EXPECT_EQ(b->open, (folder / "b.wav").string());
  const auto clip = item_for(folder / "clip.mp4");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->kind, kit::Kind::Video);
  EXPECT_FALSE(item_for(folder / "unlisted.wav"));
}

TEST_F(Mirror, ExportedTracksMakeItReadyInPathOrder) {
  const fs::path rec = folder / "gig.wav";
  const fs::path video = folder / "show.mp4";
  ASSERT_TRUE(make_recording(rec, 2.0));
  ASSERT_TRUE(make_recording(video));
  list_in_cutlist({"gig.wav", "show.mp4"});
  // This first pass creates the item, so the pass after the export has to update an existing one.
  sync_folder(folder);
  ASSERT_TRUE(item_for(rec));

  // What an export leaves behind, plus things that are not audio tracks.
  const fs::path out = folder / "gig";
  ASSERT_TRUE(make_recording(out / "02 - Song.flac"));
  ASSERT_TRUE(make_recording(out / "01 - Intro.mp3"));
  // The upper-case extension checks that tracks are recognised whatever the case of their
  // extension.
  fs::rename(out / "01 - Intro.mp3", out / "01 - Intro.MP3");
  ASSERT_TRUE(make_recording(out / "10 - Outro.wav"));
  ASSERT_TRUE(make_recording(out / "cover.mp4"));
  // A directory whose name ends like a track, which must not be counted as one.
  fs::create_directories(out / "sub.wav");
  // The first track by path gets the latest time. The list below would come out differently if
  // sorted by time, and the item's date must be the day of this track, not of the last one listed.
  ASSERT_TRUE(set_mtime(out / "01 - Intro.MP3", kNov6));
  ASSERT_TRUE(set_mtime(out / "02 - Song.flac", kNov3));
  ASSERT_TRUE(set_mtime(out / "10 - Outro.wav", kNov3));
  ASSERT_TRUE(make_recording(folder / "show" / "01 - Opening.mp4"));

  EXPECT_EQ(tracks_of(rec), (std::vector<fs::path>{out / "01 - Intro.MP3", out / "02 - Song.flac", out / "10 - Outro.wav"}));
  sync_folder(folder);
  const auto item = item_for(rec);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, kit::Status::Ready);
  EXPECT_EQ(item->files, (std::vector<kit::File>{{rec, kit::Role::Source},
                                                 {out / "01 - Intro.MP3", kit::Role::Audio},
                                                 {out / "02 - Song.flac", kit::Role::Audio},
                                                 {out / "10 - Outro.wav", kit::Role::Audio}}));
  EXPECT_EQ(item->date, kit::day_of(std::chrono::system_clock::time_point(std::chrono::seconds(kNov6))));
  const auto show = item_for(video);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->status, kit::Status::Polishing);
  // A video in the export folder of show.mp4 is not an audio track, so only the source is listed
  // and the status stays as it was.
  EXPECT_EQ(show->files.size(), 1u);
}

TEST_F(Mirror, SecondPassWithoutChangesWritesNothingAndHandSetStatusStays) {
  const fs::path rec = folder / "gig.wav";
  ASSERT_TRUE(make_recording(rec));
  // With a track present the derived status would be Ready, so Posted below can only survive if
  // the pass respects the hand-set value.
  ASSERT_TRUE(make_recording(folder / "gig" / "01.wav"));
  list_in_cutlist({"gig.wav"});
  sync_folder(folder);
  ASSERT_TRUE(kit::set_status("velmorin:" + rec.string(), kit::Status::Posted));
  ASSERT_TRUE(kit::set_tags("velmorin:" + rec.string(), {"live"}));
  // Comes after set_status and set_tags, which change the item. With the time moved to a fixed
  // day, even a rewrite with identical bytes shows up as a new modification time.
  ASSERT_TRUE(set_mtime(item_file(rec), kNov3));
  const long long before = mtime_ns(item_file(rec));
  const std::string text = read_bytes(item_file(rec));

  sync_folder(folder);
  EXPECT_EQ(mtime_ns(item_file(rec)), before);
  EXPECT_EQ(read_bytes(item_file(rec)), text);
  const auto item = item_for(rec);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, kit::Status::Posted);
  EXPECT_TRUE(item->manual);
  EXPECT_EQ(item->tags, (std::vector<std::string>{"live"}));
}

TEST_F(Mirror, RenamingARecordingReplacesOnlyItsOwnItem) {
  ASSERT_TRUE(make_recording(folder / "old.wav"));
  list_in_cutlist({"old.wav"});
  sync_folder(folder);
  ASSERT_TRUE(item_for(folder / "old.wav"));

  // A sister application's item for the same folder and one of ours elsewhere.
  kit::Item sister;
  sister.id = "fernwicket:take";
  sister.app = "fernwicket";
  sister.kind = kit::Kind::Video;
  sister.title = "take";
  sister.status = kit::Status::Recording;
  sister.open = (folder / "take.mov").string();
  ASSERT_TRUE(kit::write(library, sister));
  kit::Item elsewhere = sister;
  // Carries our prefix and application name but a path outside the folder, so neither of those
  // alone may decide what gets removed.
  elsewhere.id = "velmorin:/elsewhere/x.wav";
  elsewhere.app = "velmorin";
  elsewhere.open = "/elsewhere/x.wav";
  ASSERT_TRUE(kit::write(library, elsewhere));

  fs::rename(folder / "old.wav", folder / "new.wav");
  auto doc = velmorin_core::cutlist::Cutlist::load(folder);
  ASSERT_TRUE(doc);
  // The cutlist entry has to move along with the file; otherwise old.wav would be listed but gone
  // and new.wav present but unlisted, and neither would have an item.
  doc->recordings.erase("old.wav");
  doc->recordings["new.wav"] = velmorin_core::edit::RecordingEdit{};
  ASSERT_TRUE(doc->save(folder));
  sync_folder(folder);

  EXPECT_FALSE(item_for(folder / "old.wav"));
  EXPECT_TRUE(item_for(folder / "new.wav"));
  EXPECT_TRUE(kit::get("fernwicket:take"));
  EXPECT_TRUE(kit::get("velmorin:/elsewhere/x.wav"));

  // A cutlist without any recording left removes every item of ours in the folder.
  fs::remove(folder / "new.wav");
  // The cutlist still has its entry for new.wav; only the file is gone. Because the folder and
  // cutlist can be read, that counts as a real removal, unlike the cases in the next test.
  sync_folder(folder);
  EXPECT_FALSE(item_for(folder / "new.wav"));
  EXPECT_TRUE(kit::get("fernwicket:take"));
}

// An unmounted drive or a damaged cutlist must not cost the user the items of
// that folder, with their tags and notes.
TEST_F(Mirror, UnreadableFolderOrCutlistRemovesNothing) {
  ASSERT_TRUE(make_recording(folder / "a.wav"));
  list_in_cutlist({"a.wav"});
  sync_folder(folder);
  // The note exists only in the item, so an item deleted and made again from the recording would
  // differ from the saved bytes.
  ASSERT_TRUE(kit::set_notes("velmorin:" + (folder / "a.wav").string(), "keep me"));
  const std::string text = read_bytes(item_file(folder / "a.wav"));

  // The folder is gone, or it is the empty mount point of a drive that is not
  // mounted.
  const fs::path away = tmp / "unmounted";
  fs::rename(folder, away);
  sync_folder(folder);
  EXPECT_EQ(read_bytes(item_file(folder / "a.wav")), text);
  fs::create_directory(folder);
  sync_folder(folder);
  EXPECT_EQ(read_bytes(item_file(folder / "a.wav")), text);
  // fs::remove throws on a directory that is not empty, so this also fails the test if the pass
  // left anything in the empty mount point.
  fs::remove(folder);
  fs::rename(away, folder);

  // The cutlist cannot be read as a document.
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".json") {
      // The temporary stream closes at the end of this statement, so the damaged text is on disk
      // before the next pass reads it.
      std::ofstream(e.path(), std::ios::trunc) << "{ damaged";
    }
  }
  sync_folder(folder);
  EXPECT_EQ(read_bytes(item_file(folder / "a.wav")), text);

  // And a folder that is there but cannot be listed.
  fs::remove_all(folder);
  // Same path as folder, so the path exists but listing it as a directory fails.
  std::ofstream(tmp / "recordings") << "now a plain file";
  sync_folder(folder);
  EXPECT_EQ(read_bytes(item_file(folder / "a.wav")), text);
}

}  // namespace
