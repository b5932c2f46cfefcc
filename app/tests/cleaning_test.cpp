/*
 * Checks the cleaned copies of recordings: which free name a copy gets, how a delay in seconds
 * becomes frames, and what the writer leaves on disk when it succeeds, fails or is stopped. The
 * copy tests share one path: make a recording in a scratch folder, scan it, pick a name with
 * cleaned_path, hand the scan and the kept frame ranges to write_cleaned, then examine the result
 * with outside tools. The name is picked before writing, because once the copy exists the next
 * call gives another.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/cleaning.hpp"
#include "app/tools.hpp"
#include "audio/scan.hpp"
#include "runtime/fs.hpp"
#include "support/jobs_fixtures.hpp"
#include "support/tolerances.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin::cleaning;
using jobs_test::ScratchDir;
using jobs_test::sh_quote;
using namespace jobs_test::tolerances;

TEST(CleanedPath, TakesTheFirstFreeName) {
  ScratchDir scratch;
  EXPECT_EQ(cleaned_path(scratch / "show.mp3"), scratch / "show (cleaned).wav");
  std::ofstream(scratch / "show (cleaned).wav").close();
  EXPECT_EQ(cleaned_path(scratch / "show.mp3"), scratch / "show (cleaned 2).wav");
  // A dangling link holds its name as well: the copy's rename would replace it.
  fs::create_symlink(scratch / "nowhere", scratch / "show (cleaned 2).wav");
  EXPECT_EQ(cleaned_path(scratch / "show.mp3"), scratch / "show (cleaned 3).wav");
  // A video extension, in either letter case, turns into .mp4, where the MP3 above became .wav;
  // the stem keeps its own case.
  EXPECT_EQ(cleaned_path(scratch / "clip.mov"), scratch / "clip (cleaned).mp4");
  EXPECT_EQ(cleaned_path(scratch / "CLIP.M4V"), scratch / "CLIP (cleaned).mp4");
  // Joining an empty name gives a path that ends in a separator, so there is no stem and the
  // suffix stands alone behind its space.
  EXPECT_EQ(cleaned_path(scratch.path() / ""), scratch / " (cleaned).wav");
}

TEST(DelayFrames, RoundsAndSaturates) {
  struct Case {
    double secs;
    std::uint32_t rate;
    std::uint64_t frames;
  };
  // 0.021 × 48000 is 1008 and 1024/44100 × 44100 is 1024, so whole frames survive the trip through
  // seconds. 0.0000104 × 48000 is 0.4992 and goes to 0, while 0.0000105 × 48000 is 0.504 and goes
  // to 1. A negative delay ends at 0 and a huge one at the 64-bit maximum, because C++ leaves
  // converting such doubles directly undefined.
  const std::vector<Case> cases = {
      {0.021, 48000, 1008},
      {1024.0 / 44100, 44100, 1024},
      {0.0000104, 48000, 0},  // half a frame less a little
      {0.0000105, 48000, 1},  // just past half a frame
      {0, 48000, 0},
      {-0.5, 48000, 0},
      {1e300, 48000, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(delay_frames(c.secs, c.rate), c.frames) << c.secs;
}

TEST(WriteCleaned, AnAudioCopyIsTheKeptTrimsJoined) {
  ScratchDir scratch;
  const fs::path wav = scratch / "show.wav";
  jobs_test::run(fmt::format("sox -n -r 48000 -c 2 -b 16 {} synth 6 sine 300-900 vol 0.4", sh_quote(wav)));
  auto scan = velmorin_audio::scan::scan(wav, {});
  ASSERT_TRUE(scan) << scan.error().full();
  // Occupies the first name, so the copy has to take the second, and this text must still be there
  // at the end.
  std::ofstream(scratch / "show (cleaned).wav") << "an earlier copy";
  const fs::path out = cleaned_path(wav);
  EXPECT_EQ(out.filename(), "show (cleaned 2).wav");
  std::vector<float> seen;
  // The ranges are half-open frame spans: 48000 − 0 plus 240000 − 96000 makes the 192000 frames
  // that soxi counts below. The second between 48000 and 96000 is cut.
  auto offset = write_cleaned(wav, *scan, {{0, 48000}, {96000, 240000}}, out, false, 18,
                              [&](float f) { seen.push_back(f); });
  ASSERT_TRUE(offset) << offset.error().full();
  EXPECT_EQ(*offset, 0u);
  EXPECT_EQ(jobs_test::run("soxi -s " + sh_quote(out)), "192000\n");
  // The two source trims, one behind the other, must equal the copy exactly, so a join that is one
  // frame off, or faded, fails here.
  EXPECT_EQ(jobs_test::samples_of(out),
            jobs_test::samples_of(wav, "trim 0s =48000s") + jobs_test::samples_of(wav, "trim 96000s =240000s"));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_FLOAT_EQ(seen.back(), 1.0f);
  EXPECT_EQ(jobs_test::read_text(scratch / "show (cleaned).wav"), "an earlier copy");
  EXPECT_EQ(cleaned_path(wav).filename(), "show (cleaned 3).wav");
}

TEST(WriteCleaned, AFailedAudioCopyLeavesNothing) {
  ScratchDir scratch;
  const fs::path wav = scratch / "show.wav";
  jobs_test::run(fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth 1 sine 440", sh_quote(wav)));
  auto scan = velmorin_audio::scan::scan(wav, {});
  ASSERT_TRUE(scan) << scan.error().full();
  const fs::path out = cleaned_path(wav);
  // With no range to keep there is nothing to write, and that is an error rather than an empty
  // WAV.
  auto offset = write_cleaned(wav, *scan, {}, out, false, 18, [](float) {});
  ASSERT_FALSE(offset);
  EXPECT_NE(offset.error().full().find("nothing to keep"), std::string::npos) << offset.error().full();
  // The listing covers the whole folder, so a forgotten temporary file would show up just as the
  // copy itself would.
  EXPECT_EQ(jobs_test::names_in(scratch.path()), std::vector<std::string>{"show.wav"});

  // The message that callers show tells the cause, not only what failed.
  const fs::path nowhere = scratch / "gone" / "show (cleaned).wav";
  // The folder does not exist, so creating the temporary file beside the target fails, and the
  // message names that temporary path instead of the final one.
  offset = write_cleaned(wav, *scan, {{0, 4800}}, nowhere, false, 18, [](float) {});
  ASSERT_FALSE(offset);
  EXPECT_EQ(offset.error().message(),
            fmt::format("creating {}: No such file or directory (os error 2)", runtime::fs::part_path(nowhere, "wav.part").string()));
  EXPECT_EQ(jobs_test::names_in(scratch.path()), std::vector<std::string>{"show.wav"});
}

// A stop asked for once the copy has begun (its first progress report) ends
// every kind of copy, the WAV bytes copied, an MP3 decoded and a video through
// FFmpeg, and leaves nothing beside the recording.
TEST(WriteCleaned, AStopEndsTheCopyAndLeavesNothing) {
  ScratchDir scratch;
  jobs_test::EnvScope data("XDG_DATA_HOME", (scratch / "data").string());
  jobs_test::place_ffmpeg(velmorin::tools::dir());
  // The recordings get a folder of their own, so that the data folder stays out of the listing
  // compared before and after.
  const fs::path folder = scratch / "recordings";
  fs::create_directories(folder);
  jobs_test::run(fmt::format("sox -n -r 48000 -c 2 -b 16 {} synth 20 sine 300-900 vol 0.4", sh_quote(folder / "show.wav")));
  jobs_test::run(fmt::format("lame --quiet -b 128 {} {}", sh_quote(folder / "show.wav"), sh_quote(folder / "show.mp3")));
  jobs_test::make_video(folder / "clip.mov", 20, true);
  const std::vector<std::string> before = jobs_test::names_in(folder);

  for (const char* name : {"show.wav", "show.mp3", "clip.mov"}) {
    const fs::path source = folder / name;
    auto scan = velmorin_audio::scan::scan(source, {});
    ASSERT_TRUE(scan) << scan.error().full();
    const bool video = source.extension() == ".mov";
    std::atomic<bool> begun{false};
    // The stop question answers no until the first progress report sets begun, so the copy is
    // under way when it is ended. The ranges run to frame 960000, the end of 20 s at 48000, which
    // leaves much to write after that report.
    auto offset = write_cleaned(source, *scan, {{0, 48000}, {96000, 480000}, {528000, 960000}}, cleaned_path(source),
                                video, 30, [&](float) { begun = true; }, [&] { return begun.load(); });
    EXPECT_TRUE(begun) << name;
    ASSERT_FALSE(offset) << name;
    EXPECT_NE(offset.error().full().find("cancelled"), std::string::npos) << name << ": " << offset.error().full();
    EXPECT_EQ(jobs_test::names_in(folder), before) << name;
  }
}

TEST(WriteCleaned, AVideoCopyGoesThroughFfmpeg) {
  ScratchDir scratch;
  jobs_test::EnvScope data("XDG_DATA_HOME", (scratch / "data").string());
  jobs_test::place_ffmpeg(velmorin::tools::dir());
  const fs::path video = scratch / "clip.mov";
  jobs_test::make_video(video, 5, true);
  auto scan = velmorin_audio::scan::scan(video, {});
  ASSERT_TRUE(scan) << scan.error().full();
  const fs::path out = cleaned_path(video);
  EXPECT_EQ(out.filename(), "clip (cleaned).mp4");
  std::vector<float> seen;
  // The kept 48000 + 96000 frames are 144000, the 3.0 s expected below at 48000 frames per second.
  auto offset = write_cleaned(video, *scan, {{0, 48000}, {96000, 192000}}, out, true, 30,
                              [&](float f) { seen.push_back(f); });
  ASSERT_TRUE(offset) << offset.error().full();
  EXPECT_EQ(jobs_test::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + sh_quote(out)),
            "h264\naac\n");
  const double duration =
      std::stod(jobs_test::run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + sh_quote(out)));
  EXPECT_NEAR(duration, 3.0, kDurationTolerance);
  // The AAC encoder's priming samples lie before the copy's first sound: its
  // first audio packet starts that far before 0, in units of 1/48000 s.
  EXPECT_EQ(jobs_test::run("ffprobe -v error -select_streams a:0 -show_entries stream=time_base -of csv=p=0 " +
                           sh_quote(out)),
            "1/48000\n");
  // Reads a single packet, the first of the audio. In a time base of 1/48000 s its stamp counts
  // frames, so a stamp of −1024, for example, would call for an offset of 1024.
  const std::string first = jobs_test::run(
      "ffprobe -v error -select_streams a:0 -show_entries packet=pts -read_intervals %+#1 -of csv=p=0 " +
      sh_quote(out));
  EXPECT_EQ(static_cast<std::int64_t>(*offset), -std::stoll(first)) << first;
  EXPECT_GT(*offset, 0u);
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen.back(), 1.0f);
}

}  // namespace
