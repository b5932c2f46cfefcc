/*
 * Exercises the cutlist document end to end: writing it as JSON, reading it back, saving to and
 * loading from a folder, and the errors for damaged or foreign input. The fixture golden() and its
 * expected text kGolden are a matched pair shared by several tests, so a change to one needs the
 * other. Text cases go straight through from_json and to_json; file cases use fresh temporary
 * folders, because load and save find their files by fixed names. Many error cases compare whole
 * messages, line and column included, so a new wording or a different stopping point in the reader
 * fails here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/cutlist.hpp"
#include "core/export.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/planted.hpp"
#include "runtime/tests/support/shell.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin_core;
using namespace velmorin_core::edit;
using velmorin_core::cutlist::Cutlist;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Normalize;
using velmorin_core::export_::Profile;
using runtime::testing::run;
using velmorin_core::testing::TempDir;

// An unreadable file gives a marker text, so that a comparison with the expected contents fails
// and shows why.
std::string read(const fs::path& p) { return runtime::fs::read_file(p).value_or("(unreadable)"); }

// One recording has its optional parts filled in and the other holds only defaults, so the
// expected text shows both what is written and what is left out.
Cutlist golden() {
  Cutlist c;
  c.export_.naming = "{n}. {title}";
  c.export_.profile = Profile::mp3_vbr(2);
  c.export_.normalize = Normalize::track(-14.0f);
  c.export_.denoise = Denoise::Strong;
  c.export_.video.crf = 23;

  RecordingEdit a;
  a.status = Status::InProgress;
  a.detect = DetectParams{-50.0f, 0.1f, 30.0f};
  a.detected = true;
  // The quotes have to come out escaped, and a drop flag that is false is left out of the text.
  a.head = TrackMeta{"Intro \"live\"", false};
  // Here the empty title is left out and only the drop flag is written. The length must appear as
  // 0.1; widened to a double first, it would print as 0.10000000149011612.
  a.splits.push_back(Split{44100, SplitState::Confirmed, 0.1f, TrackMeta{"", true}});
  // A double cannot hold the largest u64: passing through one would turn 18446744073709551615 into
  // 18446744073709551616. The absent silence length and the empty track leave out both of their
  // keys.
  a.splits.push_back(Split{std::numeric_limits<std::uint64_t>::max(), SplitState::Suggested, std::nullopt, TrackMeta{}});
  a.silences.push_back(Silence{100, 200, true});
  // kToTheEnd has no notation of its own in the document: it is stored as the largest u64. A keep
  // flag that is false is left out.
  a.silences.push_back(Silence{300, kToTheEnd, false});
  a.silences_detected = true;
  c.recordings["a.mp3"] = a;
  // Added last but written first, because recordings come out in byte order and "B" sorts before
  // "a". Its empty splits are written as [], whereas its empty silences are left out.
  c.recordings["B.mp3"] = RecordingEdit{};
  return c;
}

// Compared byte for byte with to_json and with a saved file, so the indentation, the key order and
// the missing final newline are all part of the format.
constexpr std::string_view kGolden = R"({
  "version": 1,
  "export": {
    "naming": "{n}. {title}",
    "profile": {
      "kind": "mp3_vbr",
      "quality": 2
    },
    "normalize": {
      "mode": "track",
      "target": -14.0
    },
    "denoise": "strong",
    "video": {
      "kind": "mp4",
      "crf": 23
    }
  },
  "recordings": {
    "B.mp3": {
      "status": "Todo",
      "detect": {
        "threshold_db": -45.0,
        "min_silence_secs": 1.5,
        "min_track_secs": 30.0
      },
      "detected": false,
      "splits": [],
      "silences_detected": false
    },
    "a.mp3": {
      "status": "InProgress",
      "detect": {
        "threshold_db": -50.0,
        "min_silence_secs": 0.1,
        "min_track_secs": 30.0
      },
      "detected": true,
      "head": {
        "title": "Intro \"live\""
      },
      "splits": [
        {
          "at": 44100,
          "state": "Confirmed",
          "silence_secs": 0.1,
          "track": {
            "drop": true
          }
        },
        {
          "at": 18446744073709551615,
          "state": "Suggested"
        }
      ],
      "silences": [
        {
          "start": 100,
          "end": 200,
          "keep": true
        },
        {
          "start": 300,
          "end": 18446744073709551615
        }
      ],
      "silences_detected": true
    }
  }
})";

TEST(Cutlist, WritesTheGoldenDocumentAndReadsItBack) {
  const Cutlist c = golden();
  EXPECT_EQ(c.to_json(), kGolden);
  auto back = Cutlist::from_json(kGolden);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  // Exact equality is meant: the short text 0.1 has to parse to the very float it was written
  // from.
  EXPECT_EQ(back->recordings.at("a.mp3").splits[0].silence_secs, 0.1f);
}

// A link or a file a stranger put at the temporary names the save takes is
// left as it was, and the cutlist is a file of its own.
TEST(Cutlist, ASaveLeavesWhatWasPlantedAtItsTemporaryNames) {
  TempDir dir;
  const auto file = dir / "velmorin.cutlist.json";
  // The planting has to come before the save, since it must occupy the names the save is about to
  // try.
  const auto planted = runtime::testing::Planted::at_next_temps(dir, file, 1, 1);
  ASSERT_TRUE(golden().save(dir.path()));
  EXPECT_EQ(planted.damage(), "");
  EXPECT_TRUE(runtime::testing::is_plain_file(file));
  EXPECT_TRUE(Cutlist::load(dir.path()));
}

TEST(Cutlist, ANonFiniteSettingNeverMakesTheDocumentUnreadable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  TempDir dir;
  Cutlist c;
  RecordingEdit& e = c.recordings["a.wav"];
  // JSON has no token for NaN or an infinity, so a writer that printed them as they are would
  // leave a file that the next load rejects.
  e.detect = {nan, inf, -inf};
  e.detect.min_track_secs = -inf;
  // Unlike the settings, the silence length is optional and has no default number to fall back on,
  // so NaN comes back as absent.
  e.splits.push_back({.at = 10, .state = SplitState::Suggested, .silence_secs = nan, .track = {}});
  RecordingEdit& kept = c.recordings["b.wav"];
  // Only the middle setting is not finite. The replacement works field by field: -30 and 12
  // survive, and 1.5 is the default for the one between them.
  kept.detect = {-30.0f, nan, 12.0f};
  ASSERT_TRUE(c.save(dir.path()));
  auto back = Cutlist::load(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  // The defaults stand in for what cannot be written; the finite ones stay.
  EXPECT_EQ(back->recordings.at("a.wav").detect, DetectParams{});
  EXPECT_EQ(back->recordings.at("a.wav").splits.at(0).silence_secs, std::nullopt);
  EXPECT_EQ(back->recordings.at("b.wav").detect, (DetectParams{-30.0f, 1.5f, 12.0f}));
}

// Earlier versions wrote a non-finite setting as null; such a document opens,
// with the setting's default in its place and every other decision kept.
TEST(Cutlist, ASettingStoredAsNullReadsAsItsDefault) {
  auto c = Cutlist::from_json(R"({"version": 1, "recordings": {"a.wav": {"detect":
      {"threshold_db": null, "min_silence_secs": 2.5, "min_track_secs": null},
      "splits": [{"at": 10, "state": "Confirmed"}]}}})");
  ASSERT_TRUE(c) << c.error().message();
  const RecordingEdit& e = c->recordings.at("a.wav");
  // Taking the expected values from a default-constructed DetectParams keeps this test right when
  // the defaults change; 2.5 is the one number the document really stores.
  const DetectParams defaults;
  EXPECT_EQ(e.detect, (DetectParams{defaults.threshold_db, 2.5f, defaults.min_track_secs}));
  EXPECT_EQ(e.splits, (std::vector<Split>{Split{10, SplitState::Confirmed, std::nullopt, TrackMeta{}}}));
}

// The loudness target is the document's other float: a target that is not
// finite is written as no normalisation, and one an earlier version stored as
// null reads so; a finite one of either mode is kept.
TEST(Cutlist, ANonFiniteLoudnessTargetIsWrittenAsNoNormalisation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each row pairs the target that is saved with the one expected after loading. The last two are
  // finite and have to come back unchanged, mode included.
  const struct {
    Normalize given;
    Normalize loaded;
  } cases[] = {
      {Normalize::track(nan), Normalize{}},     {Normalize::album(nan), Normalize{}},
      {Normalize::track(inf), Normalize{}},     {Normalize::album(-inf), Normalize{}},
      {Normalize::track(-16.5f), Normalize::track(-16.5f)}, {Normalize::album(-14.0f), Normalize::album(-14.0f)},
  };
  for (const auto& [given, loaded] : cases) {
    TempDir dir;
    Cutlist c;
    c.export_.normalize = given;
    // A split beside the bad target lets the comparison of recordings below show that nothing else
    // is lost with it.
    c.recordings["a.wav"].splits.push_back(Split{10, SplitState::Confirmed, std::nullopt, TrackMeta{}});
    ASSERT_TRUE(c.save(dir.path()));
    auto back = Cutlist::load(dir.path());
    ASSERT_TRUE(back) << back.error().message() << "\n" << read(dir.path() / cutlist::kFileName);
    // Compared with the expected value and not the given one, which for NaN would not even equal
    // itself.
    EXPECT_EQ(back->export_.normalize, loaded) << given.target;
    EXPECT_EQ(back->recordings, c.recordings);
  }
  for (const char* mode : {"track", "album"}) {
    // fmt reads doubled braces as literal ones, so the only placeholder is the single pair that
    // takes the mode.
    auto c = Cutlist::from_json(fmt::format(
        R"({{"version": 1, "export": {{"naming": "x", "normalize": {{"mode": "{}", "target": null}}}},
            "recordings": {{}}}})",
        mode));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->export_.normalize, Normalize{}) << mode;
    EXPECT_EQ(c->export_.naming, "x");
  }
  // The null stands in for a number only: other kinds and a missing target stay errors.
  for (const char* normalize : {R"({"mode": "track", "target": "x"})", R"({"mode": "album"})",
                                R"({"mode": "track", "target": null, "target": -14})"}) {
    // A string, an absent target, and a null followed by a second target must all fail: accepting
    // null must not let a repeated key through.
    auto c = Cutlist::from_json(
        fmt::format(R"({{"version": 1, "export": {{"naming": "x", "normalize": {}}}, "recordings": {{}}}})", normalize));
    EXPECT_FALSE(c) << normalize;
  }
}

// Splits out of order or at one frame, as a hand-edited or foreign document may
// hold them, are read in frame order keeping the first of equal frames; the
// tracks and the export plan then cover the recording once, without overlaps.
TEST(Cutlist, SplitsAreReadInFrameOrderWithoutRepeats) {
  // The frames arrive as 500, 100, 100 and 0. Of the two at 100, the earlier entry in the document
  // wins with its title and state, so the split stays Suggested although the dropped repeat was
  // Confirmed.
  auto c = Cutlist::from_json(R"({"version": 1, "recordings": {"a.wav": {"splits": [
      {"at": 500, "state": "Confirmed", "track": {"title": "Five hundred"}},
      {"at": 100, "state": "Suggested", "track": {"title": "First at 100"}},
      {"at": 100, "state": "Confirmed", "track": {"title": "Second at 100"}},
      {"at": 0, "state": "Suggested"}]}}})");
  ASSERT_TRUE(c) << c.error().message();
  const RecordingEdit& e = c->recordings.at("a.wav");
  EXPECT_EQ(e.splits, (std::vector<Split>{Split{0, SplitState::Suggested, std::nullopt, TrackMeta{}},
                                          Split{100, SplitState::Suggested, std::nullopt, TrackMeta{"First at 100", false}},
                                          Split{500, SplitState::Confirmed, std::nullopt, TrackMeta{"Five hundred", false}}}));
  // The split at frame 0 leaves the head as the empty range 0 to 0. Three splits therefore give
  // four tracks, each starting where the one before it ends, up to the 1000 frames passed in.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& t : e.tracks(1000)) ranges.emplace_back(t.start, t.end);
  EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 100}, {100, 500}, {500, 1000}}));

  // The plan leaves out the empty head and numbers only what it exports, so the track starting at
  // frame 0 becomes 01 and, having no title, is called "Track 1". Suggested splits divide the
  // recording just as confirmed ones do.
  const auto plan = export_::plan(e, 1000, "a", export_::ExportSettings{});
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> files;
  for (const auto& p : plan) files.emplace_back(p.file, p.start, p.end);
  EXPECT_EQ(files, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                       {"01 - Track 1", 0, 100}, {"02 - First at 100", 100, 500}, {"03 - Five hundred", 500, 1000}}));

  // The document written back is in order, and reads as the same edit.
  auto again = Cutlist::from_json(c->to_json());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *c);
}

// Python's parser shares no code with the cutlist's own, so a mistake made alike by its writer and
// its reader still shows here. The test needs python3 on the search path.
TEST(Cutlist, AnIndependentReaderSeesTheDeclaredKeyOrder) {
  TempDir dir;
  ASSERT_TRUE(golden().save(dir.path()));
  // The hook receives the pairs of each object in document order, and is called when that object
  // is complete, so inner objects are listed before the one that holds them.
  const auto script = dir.write("order.py", R"(
import json, sys
order = []
def hook(pairs):
    order.append(",".join(k for k, _ in pairs))
    return dict(pairs)
doc = json.load(open(sys.argv[1], encoding="utf-8"), object_pairs_hook=hook)
for line in order:
    print(line)
print(doc["recordings"]["a.mp3"]["splits"][1]["at"])
print(repr(doc["recordings"]["a.mp3"]["splits"][0]["silence_secs"]))
)");
  const std::string out = run("python3 " + script.string() + " " + (dir.path() / "velmorin.cutlist.json").string());
  // The profile, normalize and video objects therefore precede the export object, and the whole
  // document comes last. The final two lines are values: Python integers have no upper bound, so
  // the largest u64 must print exactly, and repr gives 0.1 only when the text itself was that
  // short.
  EXPECT_EQ(out,
            "kind,quality\n"
            "mode,target\n"
            "kind,crf\n"
            "naming,profile,normalize,denoise,video\n"
            "threshold_db,min_silence_secs,min_track_secs\n"
            "status,detect,detected,splits,silences_detected\n"
            "threshold_db,min_silence_secs,min_track_secs\n"
            "title\n"
            "drop\n"
            "at,state,silence_secs,track\n"
            "at,state\n"
            "start,end,keep\n"
            "start,end\n"
            "status,detect,detected,head,splits,silences,silences_detected\n"
            "B.mp3,a.mp3\n"
            "version,export,recordings\n"
            "18446744073709551615\n"
            "0.1\n");
}

TEST(Cutlist, MissingFolderFilesGiveTheDefaultAndLoadingWritesNothing) {
  TempDir dir;
  auto c = Cutlist::load(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Cutlist{});
  EXPECT_EQ(c->version, 1u);
  // Looking into a folder must not leave a new cutlist there; only a save creates one.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Cutlist, LegacyFileIsReadWhenAloneAndDeletedByTheNextSave) {
  TempDir dir;
  Cutlist legacy;
  legacy.recordings["old.mp3"].status = Status::Done;
  dir.write("corvanel.cutlist.json", legacy.to_json());
  auto c = Cutlist::load(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->recordings.at("old.mp3").status, Status::Done);
  EXPECT_FALSE(fs::exists(dir.path() / "velmorin.cutlist.json"));  // loading never writes

  // The move to the current name is left to the save, which writes the new file and removes the
  // legacy one, so the two do not stay side by side.
  ASSERT_TRUE(c->save(dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "velmorin.cutlist.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "corvanel.cutlist.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(Cutlist, TheNewFileWinsOverTheLegacyOne) {
  TempDir dir;
  Cutlist fresh;
  // Indexing alone creates an entry with a default edit. The two differing names tell afterwards
  // which file was read.
  fresh.recordings["new.mp3"];
  Cutlist legacy;
  legacy.recordings["old.mp3"];
  dir.write("velmorin.cutlist.json", fresh.to_json());
  dir.write("corvanel.cutlist.json", legacy.to_json());
  auto c = Cutlist::load(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->recordings.count("new.mp3"), 1u);
  EXPECT_EQ(c->recordings.count("old.mp3"), 0u);
  // The legacy file goes even though it was not the one read. Nothing is merged from it, so its
  // old.mp3 entry is gone after this save.
  ASSERT_TRUE(c->save(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "corvanel.cutlist.json"));
}

// The fallback is for an absent file only. If a broken one also fell back, the user would see old
// edits as current, and the next save would write them over the file that could perhaps have been
// repaired.
TEST(Cutlist, AnInvalidCutlistIsAnErrorEvenWithAValidLegacyFile) {
  // Columns count from 1. A missing field is reported at the closing brace of its object, column
  // 18 in the second case, and trailing text at its first character, column 34 in the last.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"recordings": {}})", "missing field `version` at line 1 column 18"},
      {R"({"version": 1})", "missing field `recordings` at line 1 column 14"},
      {R"({"version": 1, "recordings": {}} {})", "trailing characters at line 1 column 34"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("velmorin.cutlist.json", c.text);
    dir.write("corvanel.cutlist.json", Cutlist{}.to_json());
    auto loaded = Cutlist::load(dir.path());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message(), c.error);
  }
  TempDir dir;
  // A folder bearing the cutlist's name exists but cannot be read as a file. It has to give an
  // error too, rather than count as absent and let the legacy file in.
  fs::create_directory(dir.path() / "velmorin.cutlist.json");
  dir.write("corvanel.cutlist.json", Cutlist{}.to_json());
  auto folder = Cutlist::load(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
}

TEST(Cutlist, WhatIsNoRegularFileOrTooLargeIsRefusedAtOnce) {
  {
    // A FIFO would block the open until some writer came; if it does block,
    // the test opens it for writing itself, so that it fails instead of hanging.
    TempDir dir;
    const auto fifo = dir.path() / "velmorin.cutlist.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::promise<runtime::Result<Cutlist>> result;
    auto done = result.get_future();
    // Loading on a second thread lets the wait below time out, where a direct call that blocked
    // would hang the whole test run.
    std::thread([&result, folder = dir.path()] { result.set_value(Cutlist::load(folder)); }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // ADD_FAILURE records the failure and carries on, so that the writer opened next can release
      // the blocked reader and done.get() can return.
      ADD_FAILURE() << "loading a FIFO blocks";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto loaded = done.get();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), fmt::format("{} is not a regular file", fifo.string()));
  }
  {
    // A link to an endless device would read until memory runs out.
    TempDir dir;
    // What the link leads to decides, not the link itself, yet the message names the path inside
    // the folder.
    fs::create_symlink("/dev/zero", dir.path() / "velmorin.cutlist.json");
    auto loaded = Cutlist::load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(),
              fmt::format("{} is not a regular file", (dir.path() / "velmorin.cutlist.json").string()));
  }
  {
    TempDir dir;
    const auto huge = dir.write("velmorin.cutlist.json");
    fs::resize_file(huge, cutlist::kMaxBytes + 1);  // sparse: nothing is written
    // One byte over the limit is enough to be refused, and the valid legacy file must not be taken
    // in its place.
    dir.write("corvanel.cutlist.json", Cutlist{}.to_json());
    auto loaded = Cutlist::load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), fmt::format("{} is larger than {} bytes", huge.string(), cutlist::kMaxBytes));
  }
}

// A recording holds at most kMaxSplits splits: a document holding more is
// refused when read, where the reading reached the first split too many, and
// is never written.
TEST(Cutlist, ARecordingWithMoreSplitsThanItMayHoldIsRefused) {
  // The frames run 10, 20, 30 and so on, already in order and without repeats, so the reader's
  // sorting and its dropping of equal frames leave the count at n.
  const auto with_splits = [](std::size_t n) {
    Cutlist c;
    RecordingEdit& e = c.recordings["Set.wav"];
    for (std::uint64_t i = 1; i <= n; ++i) e.splits.push_back(Split{i * 10, SplitState::Suggested, std::nullopt, {}});
    return c;
  };
  // The limit is inclusive: exactly kMaxSplits must still be written and read.
  const Cutlist full = with_splits(kMaxSplits);
  auto back = Cutlist::from_json(full.to_json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  TempDir dir;
  // Saving the full cutlist first gives the refused save something it could damage; the load
  // afterwards shows that the earlier file is still intact.
  ASSERT_TRUE(full.save(dir.path()));
  const Cutlist over = with_splits(kMaxSplits + 1);
  auto saved = over.save(dir.path());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            fmt::format("Set.wav holds {} splits; a recording may hold at most {}", kMaxSplits + 1, kMaxSplits));
  EXPECT_EQ(*Cutlist::load(dir.path()), full);

  // to_json does not check the limit, which makes it the source of an overfull document for the
  // reader.
  const std::string text = over.to_json();
  auto refused = Cutlist::from_json(text);
  ASSERT_FALSE(refused);
  // The split beyond the last allowed one is the last in the document.
  const auto last = text.rfind("{\n          \"at\"");
  // Lines count from 1, so the line is the number of newlines before the split's opening brace,
  // plus one. The column is left open, which is why the message is compared only by its beginning.
  const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last), '\n')) + 1;
  EXPECT_TRUE(refused.error().message().starts_with(fmt::format(
      "a recording may hold at most {} splits, and this one holds more at line {} column", kMaxSplits, line)))
      << refused.error().message();
}

// Text that loads gives a marker instead of a message, so a case accepted by mistake shows up as a
// plain mismatch.
std::string load_error(std::string_view text) {
  auto r = Cutlist::from_json(text);
  return r ? std::string("(no error)") : r.error().message();
}

TEST(Cutlist, ReadingRulesAndTheirErrors) {
  // A number outside the range of its type is an invalid value, while another kind of JSON value
  // is an invalid type: 4294967296 is one past the largest u32, whereas 1.5 and null are of the
  // wrong kind. 1e39 fits a double but exceeds the largest f32, about 3.4e38. An unknown name is
  // placed at its last character, so "done" gives column 52.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"version": 1, "recordings": {"a": {"status": "done"}}})",
       "unknown variant `done`, expected one of `Todo`, `InProgress`, `Done`, `Flagged`, `Exported` at line 1 column 52"},
      {R"({"version": 1, "recordings": {"a": {"detect": {"threshold_db": -45, "min_silence_secs": 1.5}}}})",
       "missing field `min_track_secs` at line 1 column 92"},
      {R"({"version": 1, "recordings": {"a": {"splits": [{"at": 5}]}}})", "missing field `state` at line 1 column 56"},
      {R"({"version": 1, "recordings": {"a": {"splits": [{"at": -5, "state": "Suggested"}]}}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 56"},
      {R"({"version": 4294967296, "recordings": {}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": 1, "recordings": {"a": {"detected": null}}})", "invalid type: null, expected a boolean at line 1 column 52"},
      {R"({"version": 1, "recordings": {"a": {"splits": {}}}})", "invalid type: map, expected a sequence at line 1 column 46"},
      {R"({"version": 1, "recordings": {"a": {"splits": [{"at": 1.5, "state": "Suggested"}]}}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 57"},
      {R"({"version": 1, "version": 1, "recordings": {}})", "duplicate field `version` at line 1 column 24"},
      {R"({"version": 1, "recordings": {"a": {"head": {"title": "x", "title": "y"}}}})",
       "duplicate field `title` at line 1 column 66"},
      {R"({"version": 1, "recordings": {"a": {"splits": [{"at": 1, "state": "Suggested", "silence_secs": 1e39}]}}})",
       "invalid value: floating point `1e39`, expected f32 at line 1 column 99"},
      {R"({"version": 1, "export": {}, "recordings": {}})", "missing field `naming` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
}

TEST(Cutlist, AbsentKeysTakeTheirDefaultsAndUndeclaredOnesAreDropped) {
  // Undeclared keys stand at three levels here: the document, a recording and a split. Reading
  // skips them, nested values included, so a save after loading loses them.
  auto c = Cutlist::from_json(R"({"extra": [1, {"x": null}], "version": 7, "recordings": {
      "a.mp3": {},
      "b.mp3": {"splits": [{"at": 10, "state": "Confirmed", "silence_secs": null, "color": "red"}], "future": true},
      "a.mp3": {"status": "Flagged"}}})");
  ASSERT_TRUE(c) << c.error().message();
  // The version is carried through as it was read, neither refused for differing from 1 nor reset
  // when written.
  EXPECT_EQ(c->version, 7u);
  EXPECT_EQ(c->export_, export_::ExportSettings{});
  EXPECT_EQ(c->recordings.at("a.mp3").status, Status::Flagged);  // a repeated name keeps the later entry
  const RecordingEdit& b = c->recordings.at("b.mp3");
  // A recording without a detect object takes all of its defaults, but an object that is present
  // must name each setting: leaving one out is an error, unlike storing it as null.
  EXPECT_EQ(b.detect, DetectParams{});
  EXPECT_EQ(b.splits, (std::vector<Split>{Split{10, SplitState::Confirmed, std::nullopt, TrackMeta{}}}));
  const std::string written = c->to_json();
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("color"), std::string::npos);
  EXPECT_EQ(written.find("future"), std::string::npos);
  EXPECT_NE(written.find("\"version\": 7"), std::string::npos);
}

// Every value of a stored choice is written as its own name and read back as
// itself: a value given no name, or another's, fails here.
TEST(Cutlist, EveryStoredChoiceIsWrittenByItsOwnName) {
  // Looks for the name in the text first, then compares values after a round trip, since the right
  // name could still be read as another value. ASSERT_TRUE leaves only this lambda, so the
  // remaining values are still tried.
  const auto stored = [](const Cutlist& c, std::string_view member) {
    EXPECT_NE(c.to_json().find(member), std::string::npos) << member << " in " << c.to_json();
    auto again = Cutlist::from_json(c.to_json());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, c) << member;
  };
  // These tables are kept by hand: a new kind, mode or enumerator is tested only once it has a row
  // here.
  const std::pair<Profile, std::string_view> profiles[] = {
      {Profile::original(), "original"}, {Profile::mp3_vbr(2), "mp3_vbr"}, {Profile::mp3_cbr(320), "mp3_cbr"},
      {Profile::flac(), "flac"},         {Profile::wav16(), "wav16"},
  };
  for (const auto& [profile, name] : profiles) {
    Cutlist c;
    c.export_.profile = profile;
    // Searching for the key and the name together keeps the match to this member; a bare "track",
    // for one, could also turn up elsewhere in a document.
    stored(c, fmt::format("\"kind\": \"{}\"", name));
  }
  const std::pair<Normalize, std::string_view> modes[] = {
      {Normalize::off(), "off"}, {Normalize::track(-14.0f), "track"}, {Normalize::album(-16.0f), "album"}};
  for (const auto& [normalize, name] : modes) {
    Cutlist c;
    c.export_.normalize = normalize;
    stored(c, fmt::format("\"mode\": \"{}\"", name));
  }
  // Off has no row because it is not written by name: the key is left out instead.
  const std::pair<Denoise, std::string_view> denoises[] = {
      {Denoise::Light, "light"}, {Denoise::Medium, "medium"}, {Denoise::Strong, "strong"}};
  for (const auto& [denoise, name] : denoises) {
    Cutlist c;
    c.export_.denoise = denoise;
    stored(c, fmt::format("\"denoise\": \"{}\"", name));
  }
  const std::pair<Status, std::string_view> statuses[] = {{Status::Todo, "Todo"},
                                                          {Status::InProgress, "InProgress"},
                                                          {Status::Done, "Done"},
                                                          {Status::Flagged, "Flagged"},
                                                          {Status::Exported, "Exported"}};
  for (const auto& [status, name] : statuses) {
    Cutlist c;
    c.recordings["a.wav"].status = status;
    stored(c, fmt::format("\"status\": \"{}\"", name));
  }
  const std::pair<SplitState, std::string_view> states[] = {{SplitState::Suggested, "Suggested"},
                                                             {SplitState::Confirmed, "Confirmed"}};
  for (const auto& [state, name] : states) {
    Cutlist c;
    c.recordings["a.wav"].splits.push_back(Split{10, state, std::nullopt, TrackMeta{}});
    stored(c, fmt::format("\"state\": \"{}\"", name));
  }
}

// Condenses the settings into four labels, for profile, loudness, noise reduction and video, or
// gives the error message, so that one table can hold accepted and refused texts alike.
std::string settings_of(std::string_view export_json) {
  auto c = Cutlist::from_json(fmt::format(R"({{"version": 1, "recordings": {{}}, "export": {}}})", export_json));
  if (!c) return c.error().message();
  return c->export_.profile.label() + " | " + c->export_.normalize.label() + " | " +
         std::string(export_::denoise_name(c->export_.denoise)) + " | " + c->export_.video.label();
}

TEST(Cutlist, ExportSettingsEncoding) {
  // The wrapper puts 43 characters before the settings, which shifts the columns. Errors within a
  // profile or normalize object are placed at the closing brace of the whole export object, after
  // the tagged object has been read: with kbps 320.5 that brace is character 62 of the settings,
  // hence column 105. A wrong video kind is placed at its own last character, 43 + 39 = 82.
  struct Case {
    std::string_view json;
    std::string_view result;
  } cases[] = {
      {R"({"naming": "x"})", "Original (lossless copy) | Loudness unchanged | off | MP4 \u00b7 high quality"},
      {R"({"naming": "x", "profile": {"quality": 2, "kind": "mp3_vbr"}})",
       "MP3 VBR V2 (~190 kbps) | Loudness unchanged | off | MP4 \u00b7 high quality"},
      {R"({"naming": "x", "profile": {"kind": "flac", "quality": 2}})",
       "FLAC (lossless) | Loudness unchanged | off | MP4 \u00b7 high quality"},
      {R"({"naming": "x", "normalize": {"mode": "off", "target": -14}, "denoise": "medium", "video": {"kind": "mp4", "crf": 30}})",
       "Original (lossless copy) | Loudness unchanged | medium | MP4 \u00b7 small files"},
      {R"({"naming": "x", "normalize": {"mode": "album", "target": -16.5}})",
       "Original (lossless copy) | Whole recording to -16.5 LUFS | off | MP4 \u00b7 high quality"},
      {R"({"naming": "x", "profile": {"kind": "mp3_cbr"}})", "missing field `kbps` at line 1 column 90"},
      {R"({"naming": "x", "profile": {"kind": "mp3_cbr", "kbps": 320.5}})",
       "invalid type: floating point `320.5`, expected u16 at line 1 column 105"},
      {R"({"naming": "x", "profile": {"kind": "mp3_cbr", "kbps": 70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 105"},
      {R"({"naming": "x", "normalize": {"mode": "track"}})", "missing field `target` at line 1 column 90"},
      {R"({"naming": "x", "normalize": {"mode": "track", "target": 1e39}})",
       "invalid value: floating point `1e39`, expected f32 at line 1 column 106"},
      {R"({"naming": "x", "video": {"kind": "MP4", "crf": 18}})",
       "unknown variant `MP4`, expected `mp4` at line 1 column 82"},
      {R"({"naming": "x", "profile": "flac"})",
       "invalid type: string \"flac\", expected internally tagged enum Profile at line 1 column 76"},
      {R"({"naming": "x", "denoise": "Strong"})",
       "unknown variant `Strong`, expected one of `off`, `light`, `medium`, `strong` at line 1 column 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_of(c.json), c.result) << c.json;
}

TEST(Cutlist, SettingsWithoutNoiseReductionOmitDenoise) {
  Cutlist c;
  // The default is expressed by the key's absence, and the reader takes a missing key as off in
  // turn.
  EXPECT_EQ(c.to_json().find("denoise"), std::string::npos);
  c.export_.denoise = Denoise::Light;
  EXPECT_NE(c.to_json().find("\"denoise\": \"light\""), std::string::npos);
  c.export_.profile = Profile::mp3_cbr(320);
  auto back = Cutlist::from_json(c.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->export_, c.export_);
}

TEST(Cutlist, SavesUseATemporaryNameOfTheirOwn) {
  TempDir dir;
  // A stale fixed-name temporary file of another writer is neither used nor
  // renamed into place.
  dir.write(".velmorin.cutlist.json.tmp", "garbage");
  // A save killed before its rename left its temporary file; its process is
  // gone, so the next save removes it.
  const pid_t gone = ::fork();
  // _exit ends the child without running the exit handlers it inherited from the test process.
  // Waiting for it then reaps it, so that its id no longer belongs to a process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // This name carries the dead process's id, unlike the fixed name above; only this one is cleared
  // away.
  const auto left = fmt::format(".velmorin.cutlist.json.{}.0.tmp", gone);
  dir.write(left, "{\"version\": 1, \"recor");
  ASSERT_TRUE(golden().save(dir.path()));
  EXPECT_EQ(read(dir.path() / "velmorin.cutlist.json"), kGolden);
  EXPECT_EQ(read(dir.path() / ".velmorin.cutlist.json.tmp"), "garbage");
  EXPECT_FALSE(fs::exists(dir.path() / left));
  auto back = Cutlist::load(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, golden());
}

// Damaged documents (bytes changed, inserted, cut) either load, and then
// survive a write and a second read unchanged, or fail with a placed message;
// under the sanitizers this also shows the reader never reads out of bounds.
TEST(Cutlist, DamagedDocumentsFailCleanlyOrRoundTrip) {
  // Accepts a message only when it ends in a line and a column. sscanf returns 2 if both numbers
  // are read and nothing follows; a further character would fill `rest` and make it 3. Searching
  // from the end passes over the same words quoted earlier from the document.
  auto placed = [](const std::string& message) {
    const size_t at = message.rfind(" at line ");
    if (at == std::string::npos) return false;
    unsigned line = 0, column = 0;
    char rest = 0;
    return std::sscanf(message.c_str() + at, " at line %u column %u%c", &line, &column, &rest) == 2 && line > 0;
  };
  const std::string golden_text(kGolden);
  // The fixed seed gives the same damage on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // Mostly characters that mean something in JSON, which keeps many damaged texts close to valid.
  // The last two are a byte that never occurs in UTF-8 and a control character that JSON strings
  // may not hold unescaped.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \n\tnulltruefalse\\u\xff\x01";
  size_t loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = golden_text;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: text.resize(at); break;
      }
      // Cutting at 0 empties the text, and the next edit would then divide by zero in random() %
      // text.size().
      if (text.empty()) text = "{";
    }
    auto c = Cutlist::from_json(text);
    if (!c) {
      EXPECT_TRUE(placed(c.error().message())) << c.error().message();
      continue;
    }
    ++loaded;
    // The second reading is compared by value, not by text, because a damaged document that loads
    // may differ from the written one in spacing or in undeclared keys.
    auto again = Cutlist::from_json(c->to_json());
    ASSERT_TRUE(again) << again.error().message() << "\n" << text;
    EXPECT_EQ(*again, *c) << text;
  }
  // If no damaged text loaded, the round-trip checks above would pass without ever having run.
  EXPECT_GT(loaded, 0u);
}

}  // namespace
