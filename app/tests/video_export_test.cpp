/*
 * Checks video export at two levels. The first tests compare the argument lists and filter graphs
 * word for word without starting anything; the later ones run them and look at the resulting file,
 * the progress and the error text. VideoFixtures supplies a real ffmpeg and two short videos,
 * while small shell scripts stand in for ffmpeg where a test needs a certain failure. Those
 * scripts write to their last argument, which is where run() puts its temporary output path.
 * Positions are audio frames, 48000 to the second.
 */
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/video_export.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/planted.hpp"
#include "support/jobs_fixtures.hpp"
#include "support/tolerances.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin::video_export;
using jobs_test::ScratchDir;
using jobs_test::sh_quote;
using namespace jobs_test::tolerances;

// The range is given in frames and its length is end minus first: 48000 to 168000 is 120000
// frames, or 2.5 seconds. The tests that run ffmpeg pass their output path to run() separately, so
// nothing is written to j.path.
velmorin_audio::export_::ExportJob job(std::uint64_t first, std::uint64_t end, double gain = 0) {
  velmorin_audio::export_::ExportJob j;
  j.title = "Intro";
  j.album = "Live at home";
  j.number = 2;
  j.total = 5;
  j.range = {first, end};
  j.gain = gain;
  j.path = "/out/Intro.mp4";
  return j;
}

// Gives the words from the first match to the end, or an empty list when there is none, so
// indexing the result needs the option to be present.
std::vector<std::string> tail_from(const std::vector<std::string>& args, const std::string& first) {
  const auto at = std::find(args.begin(), args.end(), first);
  return at == args.end() ? std::vector<std::string>{} : std::vector<std::string>(at, args.end());
}

bool has(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Debian's FFmpeg copied into a tools folder, and short test-pattern videos
// with and without a sine tone.
struct VideoFixtures {
  // The videos last five seconds, so ranges may reach up to frame 240000.
  explicit VideoFixtures(const ScratchDir& scratch)
      : ffmpeg(jobs_test::place_ffmpeg(scratch / "tools")), with_sound(scratch / "talk.mp4"),
        silent(scratch / "silent.mp4") {
    jobs_test::make_video(with_sound, 5, true);
    jobs_test::make_video(silent, 5, false);
  }
  fs::path ffmpeg, with_sound, silent;
};

// What in `folder` looks like a writer's temporary file or folder.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& name : jobs_test::names_in(folder)) {
    // A running export's folder has both the leading dot and the ".tmp" ending, as in
    // ".clip.mp4.123.0.tmp".
    if (name.starts_with(".") || name.ends_with(".part") || name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

std::string probe(const fs::path& file, const std::string& what) {
  // nw=1 drops the section lines but keeps the keys, so a stream prints as "codec_name=h264".
  return jobs_test::run(fmt::format("ffprobe -v error {} -of default=nw=1 {}", what, sh_quote(file)));
}

double duration_of(const fs::path& file) {
  // p=0 drops the section name, which leaves the bare number that stod needs; it throws on
  // anything else.
  return std::stod(jobs_test::run(
      fmt::format("ffprobe -v error -show_entries format=duration -of csv=p=0 {}", sh_quote(file))));
}

TEST(EncodeArgs, VideoAlwaysAudioOnlyWithSound) {
  std::vector<std::string> with, without;
  // The number becomes the -crf value. The sound flag decides only about the three audio options,
  // which stand before -movflags.
  encode_args(with, 23, true);
  encode_args(without, 18, false);
  EXPECT_EQ(with, (std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p",
                                            "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}));
  EXPECT_EQ(without, (std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt",
                                               "yuv420p", "-movflags", "+faststart"}));
}

TEST(ClipCommand, IsTheFixedArgumentList) {
  const Timeline timeline{48000, 0};
  // Frame 48000 is 1 second in, and 120000 frames last 2.5 seconds. The gain of -3.256 is rounded
  // to -3.26 dB, and number 2 of 5 becomes the track tag "2/5". -ss stands before -i and so seeks
  // in the input. The list holds no output path; run() adds it.
  const auto c = clip_command("/tools/ffmpeg", "/rec/talk.mp4", timeline, job(48000, 168000, -3.256), 23, true, 14);
  EXPECT_EQ(c.program, fs::path("/tools/ffmpeg"));
  EXPECT_EQ(c.args, (std::vector<std::string>{
                        "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-ss", "1.000000", "-i",
                        "/rec/talk.mp4", "-t", "2.500000", "-map", "0:v:0", "-map", "0:a:0", "-map_metadata", "-1",
                        "-sn", "-dn", "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-af",
                        "afftdn=nr=14:tn=1,volume=-3.26dB", "-metadata", "title=Intro", "-metadata",
                        "album=Live at home", "-metadata", "track=2/5"}));
  EXPECT_DOUBLE_EQ(clip_duration(timeline, job(48000, 168000)), 2.5);
}

TEST(ClipCommand, FiltersFollowGainAndNoiseAndNeedSound) {
  const Timeline timeline{48000, 0};
  struct Case {
    double gain;
    int nr;
    bool sound;
    std::vector<std::string> filters;  // empty: no -af at all
  };
  // A gain counts only if it survives rounding to two decimals: 0.004 becomes 0.00 and adds no
  // filter, 0.006 becomes 0.01 and does. With both filters the noise reduction comes before the
  // volume, and without sound neither appears.
  const std::vector<Case> cases = {
      {0.004, 0, true, {}},
      {-0.004, 0, true, {}},
      {0.006, 0, true, {"-af", "volume=0.01dB"}},
      {0, 8, true, {"-af", "afftdn=nr=8:tn=1"}},
      {2.5, 20, true, {"-af", "afftdn=nr=20:tn=1,volume=2.50dB"}},
      {-3.256, 14, false, {}},
  };
  for (const auto& c : cases) {
    const auto cmd = clip_command("ffmpeg", "in.mp4", timeline, job(0, 48000, c.gain), 20, c.sound, c.nr);
    const auto af = tail_from(cmd.args, "-af");
    // The tags follow the filter in the list, so only the option and its value are compared. An
    // empty tail has to be left alone, as begin() + 2 would run past its end.
    EXPECT_EQ(af.empty() ? af : std::vector<std::string>(af.begin(), af.begin() + 2), c.filters) << c.gain;
    EXPECT_EQ(has(cmd.args, "0:a:0"), c.sound);
    EXPECT_EQ(has(cmd.args, "aac"), c.sound);
  }
}

TEST(Timeline, FramesBeforeTheAudioDelayStartAtZero) {
  // The delay is taken off each position and the result is held at zero: frame 12000 is 0.25 -
  // 0.5, so 0, and frame 48000 is 1.0 - 0.5, so 0.5.
  const Timeline timeline{48000, 0.5};
  EXPECT_DOUBLE_EQ(timeline.seconds(0), 0.0);
  EXPECT_DOUBLE_EQ(timeline.seconds(12000), 0.0);
  EXPECT_DOUBLE_EQ(timeline.seconds(48000), 0.5);
  // Both ends are converted before the length is taken: the start is held at 0 and the end is 2.0
  // - 0.5, so the clip lasts 1.5 seconds, not the 1.75 that the 84000 frames alone would give.
  const auto c = clip_command("ffmpeg", "in.mp4", timeline, job(12000, 96000), 23, true, 0);
  EXPECT_EQ(tail_from(c.args, "-ss")[1], "0.000000");
  EXPECT_EQ(tail_from(c.args, "-t")[1], "1.500000");
}

TEST(ConcatFilter, LabelsEveryRange) {
  // A labelled stream can be used only once in a filter graph, so each input is first split into
  // one copy per range. Every piece then has its timestamps reset to zero, and concat takes the
  // pieces in pairs, picture before sound.
  const std::vector<std::pair<double, double>> ranges = {{0, 1}, {2.5, 3}, {4, 4.25}};
  EXPECT_EQ(concat_filter(ranges, true),
            "[0:v:0]split=3[sv0][sv1][sv2];[0:a:0]asplit=3[sa0][sa1][sa2];"
            "[sv0]trim=start=0.000000:end=1.000000,setpts=PTS-STARTPTS[v0];"
            "[sa0]atrim=start=0.000000:end=1.000000,asetpts=PTS-STARTPTS[a0];"
            "[sv1]trim=start=2.500000:end=3.000000,setpts=PTS-STARTPTS[v1];"
            "[sa1]atrim=start=2.500000:end=3.000000,asetpts=PTS-STARTPTS[a1];"
            "[sv2]trim=start=4.000000:end=4.250000,setpts=PTS-STARTPTS[v2];"
            "[sa2]atrim=start=4.000000:end=4.250000,asetpts=PTS-STARTPTS[a2];"
            "[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[v][a]");
  // Without sound the audio chains are gone, and concat is told a=0 and has a single output.
  EXPECT_EQ(concat_filter({{0, 1}, {2, 3}}, false),
            "[0:v:0]split=2[sv0][sv1];"
            "[sv0]trim=start=0.000000:end=1.000000,setpts=PTS-STARTPTS[v0];"
            "[sv1]trim=start=2.000000:end=3.000000,setpts=PTS-STARTPTS[v1];"
            "[v0][v1]concat=n=2:v=1:a=0[v]");
  // The length is the sum of the kept ranges, 1.0 + 0.5 seconds, and not the 2.5 from the first
  // frame to the last. It is what progress is measured against.
  const auto [cmd, secs] = ranges_command("ffmpeg", "in.mp4", 48000, 0, {{0, 48000}, {96000, 120000}}, 23, false);
  EXPECT_DOUBLE_EQ(secs, 1.5);
  EXPECT_EQ(tail_from(cmd.args, "-map"),
            (std::vector<std::string>{"-map", "[v]", "-map_metadata", "-1", "-c:v", "libx264", "-preset", "medium",
                                      "-crf", "23", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
}

TEST(Run, WritesAClipWithSoundAndTags) {
  ScratchDir scratch;
  VideoFixtures v(scratch);
  // The "export" folder doesn't exist yet, so run() has to create it.
  const fs::path out = scratch / "export" / "02 Intro.mp4";
  const Timeline timeline{48000, 0};
  auto c = clip_command(v.ffmpeg, v.with_sound, timeline, job(48000, 168000), 30, true, 0);
  std::vector<float> seen;
  auto done = run(c, out, [] { return false; }, clip_duration(timeline, job(48000, 168000)),
                  [&](float f) { seen.push_back(f); });
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(temporaries(out.parent_path()), std::vector<std::string>{});
  // The streams come in the order of the -map options, picture first.
  EXPECT_EQ(probe(out, "-show_entries stream=codec_name"), "codec_name=h264\ncodec_name=aac\n");
  EXPECT_NEAR(duration_of(out), 2.5, kDurationTolerance);
  const std::string tags = probe(out, "-show_entries format_tags=title,album,track");
  // Each tag is looked for separately, so the order in which they are printed doesn't matter.
  EXPECT_NE(tags.find("TAG:title=Intro"), std::string::npos) << tags;
  EXPECT_NE(tags.find("TAG:album=Live at home"), std::string::npos) << tags;
  EXPECT_NE(tags.find("TAG:track=2/5"), std::string::npos) << tags;
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Encoded time can pass the expected length slightly, so the fraction must be held at 1. The
  // last report only has to lie beyond the middle.
  EXPECT_LE(seen.back(), 1.0f);
  EXPECT_GT(seen.back(), 0.5f);
}

TEST(Run, AVideoWithoutSoundAndNoExpectedLengthStillCompletes) {
  ScratchDir scratch;
  VideoFixtures v(scratch);
  const fs::path out = scratch / "clip.mp4";
  // A gain and noise reduction are asked for, but sound is false, so no audio filter or mapping
  // reaches ffmpeg and the silent video still encodes.
  auto c = clip_command(v.ffmpeg, v.silent, {48000, 0}, job(0, 96000, 6.0), 30, false, 20);
  int reports = 0;
  // An expected length of 0 gives nothing to divide by, so no progress is reported.
  auto done = run(c, out, [] { return false; }, 0, [&](float) { ++reports; });
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(probe(out, "-show_entries stream=codec_name"), "codec_name=h264\n");
  EXPECT_NEAR(duration_of(out), 2.0, kDurationTolerance);
}

TEST(Run, AMissingInputFailsAndLeavesNoFile) {
  ScratchDir scratch;
  VideoFixtures v(scratch);
  const fs::path out = scratch / "clip.mp4";
  auto c = clip_command(v.ffmpeg, scratch / "gone.mp4", {48000, 0}, job(0, 48000), 30, true, 0);
  auto done = run(c, out, [] { return false; }, 1.0, [](float) {});
  ASSERT_FALSE(done);
  // The message joins the exit status with the last line that ffmpeg wrote about the error, which
  // here names the missing input.
  EXPECT_TRUE(done.error().full().starts_with("ffmpeg failed (exit status: 1): ")) << done.error().full();
  EXPECT_NE(done.error().full().find("gone.mp4"), std::string::npos) << done.error().full();
  EXPECT_EQ(done.error().full().find('\n'), std::string::npos) << "only the last line";
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(temporaries(out.parent_path()), std::vector<std::string>{});
}

TEST(Run, ExitWithoutErrorTextSaysNoDetails) {
  ScratchDir scratch;
  const fs::path fake = scratch / "ffmpeg";
  // The empty loop leaves the last argument in $last, the output path added by run(). The script
  // writes there and fails without an error text, so the partial file has to be removed and "no
  // details" takes the place of the reason.
  jobs_test::write_script(fake, "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\nexit 1\n");
  const fs::path out = scratch / "clip.mp4";
  auto done = run({fake, {}}, out, [] { return false; }, 1.0, [](float) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(), "ffmpeg failed (exit status: 1): no details");
  EXPECT_EQ(temporaries(out.parent_path()), std::vector<std::string>{});
}

TEST(Run, ACancelKillsFfmpegAndKeepsTheOldFile) {
  ScratchDir scratch;
  const fs::path fake = scratch / "ffmpeg";
  // The script reports progress for ever and doesn't exit by itself, so only the cancel can end
  // this run.
  jobs_test::write_script(fake,
                          "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\n"
                          "while :; do echo out_time_us=1000; sleep 0.05; done\n");
  const fs::path out = scratch / "clip.mp4";
  std::ofstream(out) << "the earlier export";
  int lines = 0;
  // The callback counts its own calls and answers true from the fourth on, so the cancel arrives
  // while the program is already running.
  auto done = run({fake, {}}, out, [&] { return ++lines > 3; }, 10.0, [](float) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full(), "cancelled");
  // The earlier export is untouched because output goes to a temporary path and takes the final
  // name only after success.
  EXPECT_EQ(jobs_test::read_text(out), "the earlier export");
  EXPECT_EQ(temporaries(out.parent_path()), std::vector<std::string>{});
}

TEST(Run, AProgramThatCannotStartIsReported) {
  ScratchDir scratch;
  // The program doesn't exist, so the failure comes from starting it and has its own message,
  // without an exit status.
  auto done = run({scratch / "no-ffmpeg", {}}, scratch / "x.mp4", [] { return false; }, 1.0, [](float) {});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().full().starts_with("Could not start ffmpeg: ")) << done.error().full();
  EXPECT_EQ(temporaries(scratch.path()), std::vector<std::string>{});
}

TEST(WriteRanges, JoinsTheKeptRangesOfAVideo) {
  ScratchDir scratch;
  VideoFixtures v(scratch);
  for (const auto& source : {v.with_sound, v.silent}) {
    // The name includes that of the source, so the second pass doesn't overwrite the first result.
    const fs::path out = scratch / ("cleaned-" + source.filename().string());
    std::vector<float> seen;
    // The ranges hold 48000 and 96000 frames, 144000 together, which makes 3 seconds. The source's
    // sound is detected inside the call, as no flag is passed.
    auto done = write_ranges(v.ffmpeg, source, 48000, 0, {{0, 48000}, {96000, 192000}}, out, 30,
                             [&](float f) { seen.push_back(f); });
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_NEAR(duration_of(out), 3.0, kDurationTolerance) << source;
    EXPECT_EQ(probe(out, "-show_entries stream=codec_name"),
              source == v.with_sound ? "codec_name=h264\ncodec_name=aac\n" : "codec_name=h264\n");
    EXPECT_FALSE(seen.empty());
  }
}

// FFmpeg truncates its output and follows links: whatever a stranger put at
// the names beside the clip (the old "{clip}.part", the temporary names the
// run is about to take) is left as it was, and the clip is a file of its own.
// A run killed earlier left its folder, which goes; a live writer's stays.
TEST(Run, PlantedLinksAndFilesBesideTheClipAreLeftAndAKilledRunsFolderGoes) {
  ScratchDir scratch;
  const fs::path fake = scratch / "ffmpeg";
  jobs_test::write_script(fake, "#!/bin/sh\nfor last; do :; done\necho clip > \"$last\"\n");
  const fs::path out = scratch / "rec" / "01 - Track 1.mp4";
  fs::create_directories(out.parent_path());
  // The temporary folder's name includes its writer's process id, which is how a folder left by a
  // killed run is told from one still in use.
  const pid_t dead = runtime::testing::dead_pid();
  const fs::path killed = out.parent_path() / fmt::format(".01 - Track 1.mp4.{}.0.tmp", dead);
  // The parent process is alive during the test and is not the test itself, so this folder looks
  // like that of another running export.
  const fs::path alive = out.parent_path() / fmt::format(".01 - Track 1.mp4.{}.0.tmp", ::getppid());
  for (const auto& folder : {killed, alive}) {
    fs::create_directory(folder);
    std::ofstream(folder / out.filename()) << "half a clip";
  }
  // This must stay close before run(): it takes the names that the next export will use, and
  // another export in between would use them up.
  auto planted = runtime::testing::Planted::at_next_temps(scratch, out, 2, 1);
  const runtime::testing::Planted old_name(scratch, {out.string() + ".part"}, {});
  auto done = run({fake, {}}, out, [] { return false; }, 1.0, [](float) {});
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(planted.damage(), "");
  EXPECT_EQ(old_name.damage(), "");
  // A write through a planted link could also show the right text, so the clip is checked to be a
  // plain file as well.
  EXPECT_TRUE(runtime::testing::is_plain_file(out));
  EXPECT_EQ(jobs_test::read_text(out), "clip\n");
  EXPECT_FALSE(fs::exists(killed));
  // The file inside is checked, not just the folder, since a live writer's half-finished clip must
  // survive too.
  EXPECT_TRUE(fs::exists(alive / out.filename()));
}

// The cleaned copy of a video goes the same way.
TEST(WriteRanges, APlantedLinkBesideTheCopyIsLeftAsItWas) {
  ScratchDir scratch;
  VideoFixtures v(scratch);
  const fs::path out = scratch / "talk (cleaned).mp4";
  const runtime::testing::Planted old_name(scratch, {out.string() + ".part"}, {});
  // The temporary names are planted before the call, so the copy has to reach its final name
  // without writing through any of them.
  auto planted = runtime::testing::Planted::at_next_temps(scratch, out, 1, 0);
  auto done = write_ranges(v.ffmpeg, v.with_sound, 48000, 0, {{0, 48000}}, out, 30, [](float) {});
  ASSERT_TRUE(done) << done.error().full();
  EXPECT_EQ(old_name.damage(), "");
  EXPECT_EQ(planted.damage(), "");
  EXPECT_TRUE(runtime::testing::is_plain_file(out));
  // One range of 48000 frames is one second of the five-second source.
  EXPECT_NEAR(duration_of(out), 1.0, kDurationTolerance);
}

}  // namespace
