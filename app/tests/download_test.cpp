/*
 * Exercises the downloader from parsing yt-dlp's output up to a whole cancelled job, without
 * fetching anything from a real site. Most tests put a shell script in yt-dlp's place, which logs
 * its arguments and then plays the part the test gives it. Some call the blocking run through
 * run_download and look at the collected events afterwards; the cancel tests use Download::start,
 * whose thread reports over a channel, and read that channel until it disconnects. The disconnect
 * is the sign that the job has ended, so the folder is examined only after it.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/download.hpp"
#include "app/tools.hpp"
#include "runtime/tests/support/home.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "support/jobs_fixtures.hpp"
#include "support/tolerances.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin::download;
using jobs_test::ScratchDir;
using jobs_test::process_gone;
using jobs_test::sh_quote;
using namespace jobs_test::tolerances;

// A tools folder whose yt-dlp is a shell script of the test's making; deno and
// FFmpeg are there too and the update stamp is fresh, so nothing is installed
// or updated.
struct FakeTools {
  FakeTools(const ScratchDir& scratch, const std::string& body)
      : folder(scratch / "tools"), target(scratch / "Downloads"), args_log(scratch / "args.log") {
    fs::create_directories(folder);
    // The script first appends each argument as a line to the log, then shifts through them all
    // and keeps the one after -P as dir. The body runs last, so it can write to $dir, but it no
    // longer has any positional arguments.
    jobs_test::write_script(folder / "yt-dlp",
                            fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> {}; done\n"
                                        "while [ $# -gt 0 ]; do [ \"$1\" = -P ] && dir=\"$2\"; shift; done\n{}",
                                        sh_quote(args_log), body));
    jobs_test::write_script(folder / "deno", "#!/bin/sh\n");
    jobs_test::write_script(folder / "ffmpeg", "#!/bin/sh\n");
    std::ofstream(folder / "yt-dlp.checked").close();
  }

  // Gives back the logged arguments in order, one per line; an argument holding a line break would
  // come out as two. The script appends, so a second run with the same log adds to the first.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream lines(jobs_test::read_text(args_log));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  // The constructor creates only the tools folder. The target is left to the download itself, and
  // a test that needs files there beforehand has to make it first.
  fs::path folder, target, args_log;
};

// The outcome of one blocking run, with the events it sent, in order.
struct Ran {
  runtime::Result<fs::path> result;
  std::vector<Event> events;
};

// Runs the download on the test's own thread and drains the channel afterwards. That needs the
// unbounded channel: nobody receives while run is sending, so a bounded one could fill up and
// block it for good.
Ran run_download(const FakeTools& tools, Kind kind, const std::string& link = "https://example.com/watch?v=abc") {
  ChildSlot slot;
  std::atomic<bool> cancelled{false};
  auto [tx, rx] = runtime::channel::unbounded<Event>();
  Ran ran{run(link, kind, tools.target, tools.folder, slot, cancelled, tx), {}};
  while (auto e = rx.try_recv()) ran.events.push_back(std::move(*e));
  return ran;
}

// Keeps the text of the Line events in their order and drops the other kinds.
std::vector<std::string> lines_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* l = std::get_if<Line>(&e)) out.push_back(l->text);
  }
  return out;
}

// Compares whole lines, so a stray carriage return or blank at the end makes the search fail.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}


TEST(ParseProgress, ReadsTheMarkerLine) {
  struct Case {
    std::string line;
    std::optional<Phase> want;
  };
  // After the status come the bytes done, the exact total and the estimated total. An exact total
  // wins: 50 of 100 gives 0.5 although the estimate is 200, and with NA in its place 50 of 200
  // gives 0.25. An exact total of 0 gives no fraction and does not fall back to the estimate. 500
  // of 100 is held to 1. The marker has to stand at the very start of the line, and without any
  // status it still counts as downloading.
  const std::vector<Case> cases = {
      {"VELMORIN-PROGRESS downloading 50 NA 200", Downloading{0.25f}},
      {"VELMORIN-PROGRESS downloading 50 100 200", Downloading{0.5f}},
      {"VELMORIN-PROGRESS downloading 50 0 200", Downloading{}},
      {"VELMORIN-PROGRESS downloading 50 NA NA", Downloading{}},
      {"VELMORIN-PROGRESS downloading NA 100 NA", Downloading{}},
      {"VELMORIN-PROGRESS downloading 500 100 NA", Downloading{1.0f}},
      {"VELMORIN-PROGRESS downloading 25.0 100.0 NA", Downloading{0.25f}},
      {"VELMORIN-PROGRESS downloading 1e999 1e999 NA", Downloading{}},  // overflowing counts tell nothing
      {"VELMORIN-PROGRESS finished 200 200 NA", Converting{}},
      {"VELMORIN-PROGRESS finished", Converting{}},
      {"VELMORIN-PROGRESS downloading", Downloading{}},
      {"VELMORIN-PROGRESS", Downloading{}},
      {"VELMORIN-PROGRES", std::nullopt},
      {"[download]  50.0% of 10MiB", std::nullopt},
      {" VELMORIN-PROGRESS downloading 1 2 3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_progress(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    // The alternative has to match first, because std::get below throws when the wanted phase is
    // of another kind.
    ASSERT_EQ(got->index(), c.want->index()) << c.line;
    if (const auto* d = std::get_if<Downloading>(&*got)) {
      const auto& w = std::get<Downloading>(*c.want);
      ASSERT_EQ(d->fraction.has_value(), w.fraction.has_value()) << c.line;
      if (d->fraction) {
        EXPECT_NEAR(*d->fraction, *w.fraction, kFractionTolerance) << c.line;
      }
    }
  }
}

TEST(ReadOutput, AFailedReadIsAnErrorNotTheEndOfTheOutput) {
  // A directory opens for reading but every read of it fails (EISDIR).
  ScratchDir scratch;
  const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto [tx, rx] = runtime::channel::unbounded<Event>();
  const std::vector<std::string> errors = read_output(runtime::process::Pipe(fd), tx);
  // An empty list would mean that the output ended without errors, so the failed read has to
  // appear as an entry of its own.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("could not read yt-dlp's output: ")) << errors[0];
}

TEST(Explain, TheFirstMatchingRuleGivesTheHint) {
  struct Case {
    std::string errors;
    bool video;
    std::string hint;
  };
  // Order matters where a text fits several rules: the private video's text also holds the 403
  // line, yet only the private hint is given. Letter case matters too, as the lowercase private
  // video gets no hint. The video flag changes the wording for a missing format, where each kind
  // suggests the other. A text that fits no rule is passed on with nothing added.
  const std::vector<Case> cases = {
      {"Requested format is not available", true, " — this site offers no H.264 MP4 video for it; try Audio"},
      {"Requested format is not available", false,
       " — this site offers no M4A or MP3 audio for it. If the video has no sound, pick Video to cut its picture"},
      {"This video is members-only content", false,
       " — this video is only for the channel's paying members, which the downloader can't sign in as"},
      {"Join this channel to get access", true,
       " — this video is only for the channel's paying members, which the downloader can't sign in as"},
      {"[youtube] abc: Private video. Sign in\nHTTP Error 403: Forbidden", false, " — this video is private"},
      {"Video unavailable", false, " — this video was removed, or isn't available where you are"},
      {"The uploader has made this video not available in your country", false,
       " — this video was removed, or isn't available where you are"},
      {"Sign in to confirm you're not a bot", false,
       " — YouTube is refusing this network for now; yt-dlp updates itself daily, so try again later"},
      {"HTTP Error 403: Forbidden", true,
       " — YouTube is refusing this network for now; yt-dlp updates itself daily, so try again later"},
      {"private video", false, ""},
      {"Unsupported URL: https://example.com", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.errors, c.video), "Download failed: " + c.errors + c.hint);
}

TEST(DownloadsDir, PrefersTheMusicFolderThenHome) {
  ScratchDir scratch;
  const std::string home = (scratch / "home").string();
  jobs_test::EnvScope home_env("HOME", home);
  // Unset, so that the configuration folder is looked for under HOME and a setting of the machine
  // running the test cannot leak in.
  jobs_test::EnvScope config_env("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(scratch / "home" / ".config");

  // There is no user-dirs.dirs yet, so the home folder itself is the base.
  EXPECT_EQ(downloads_dir(), fs::path(home) / "Velmorin" / "Downloads");
  // The music entry stands behind a comment and another folder's entry, and its $HOME has to be
  // replaced by the value of the variable.
  std::ofstream(scratch / "home" / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  EXPECT_EQ(downloads_dir(), fs::path(home) / "Musik" / "Velmorin" / "Downloads");
  {
    // An explicit configuration folder goes before the one under HOME, and an absolute music path
    // is taken as it stands. The block's end puts the variable back.
    jobs_test::EnvScope cfg("XDG_CONFIG_HOME", (scratch / "cfg").string());
    fs::create_directories(scratch / "cfg");
    std::ofstream(scratch / "cfg" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"/srv/music\"\n";
    EXPECT_EQ(downloads_dir(), fs::path("/srv/music/Velmorin/Downloads"));
  }
  // Without HOME, the account's home folder, whose own configuration folder
  // names no music folder here.
  jobs_test::EnvScope no_home("HOME", std::nullopt);
  fs::create_directories(scratch / "empty");
  // Pointed at an empty folder, so that a music folder configured for the real account cannot
  // change the expected path.
  jobs_test::EnvScope empty_config("XDG_CONFIG_HOME", (scratch / "empty").string());
  const auto account = runtime::testing::account_home();
  ASSERT_TRUE(account);
  EXPECT_EQ(downloads_dir(), *account / "Velmorin" / "Downloads");
}

TEST(DownloadsDir, WithoutAnyHomeFolderTheCurrentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking on a user id without an account needs root";
  jobs_test::EnvScope no_config("XDG_CONFIG_HOME", std::nullopt);
  // With neither a variable nor an account to give a home folder, the path becomes relative to the
  // current folder.
  runtime::testing::expect_without_any_home([] { return downloads_dir() == fs::path("./Velmorin/Downloads"); });
}

TEST(Download, YtDlpSeesExactlyTheFixedArguments) {
  ScratchDir scratch;
  FakeTools tools(scratch, "exit 0\n");
  for (const Kind kind : {Kind::Audio, Kind::Video}) {
    // The script appends to its log, so without this the second kind would be compared with the
    // arguments of both runs.
    fs::remove(tools.args_log);
    // The link looks like an option on purpose. It has to arrive as one argument behind the "--",
    // where yt-dlp takes it as a link and not as another download folder.
    const auto ran = run_download(tools, kind, "-P /etc");
    std::vector<std::string> want = {
        "--ignore-config", "--no-playlist", "--newline", "--progress", "--no-colors", "--encoding", "utf-8",
        "--js-runtimes", "deno:" + (tools.folder / "deno").string(), "-f"};
    if (kind == Kind::Video) {
      // The slashes separate choices tried from left to right: H.264 picture up to 1080 lines with
      // M4A sound, then a single file holding both, then the picture alone. Joining picture and
      // sound needs FFmpeg, hence its location here and not for audio.
      want.insert(want.end(), {"bv*[ext=mp4][vcodec^=avc1][height<=1080]+ba[ext=m4a]/b[ext=mp4][vcodec^=avc1][acodec^="
                               "mp4a]/bv*[ext=mp4][vcodec^=avc1][height<=1080]",
                               "--ffmpeg-location", (tools.folder / "ffmpeg").string(), "--merge-output-format",
                               "mp4"});
    } else {
      // Audio asks for M4A before MP3 and turns off yt-dlp's own repairs of the file.
      want.insert(want.end(), {"ba[ext=m4a]/ba[ext=mp3]", "--fixup", "never"});
    }
    want.insert(want.end(),
                {"--progress-template",
                 "download:VELMORIN-PROGRESS %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                 "%(progress.total_bytes_estimate)s",
                 "--print", "after_move:VELMORIN-FILE %(filepath)s", "-P", tools.target.string(), "-o",
                 "%(title).150B [%(id)s].%(ext)s", "--", "-P /etc"});
    EXPECT_EQ(tools.args(), want);
    ASSERT_FALSE(ran.result);
    // An exit status of 0 is not enough: without a line naming the saved file, the download has
    // failed.
    EXPECT_EQ(ran.result.error().full(), "yt-dlp stopped (exit status: 0) without producing a file");
    EXPECT_TRUE(fs::is_directory(tools.target));
  }
}

TEST(Download, ReportsProgressAndOutputLines) {
  ScratchDir scratch;
  const fs::path fixture = scratch / "song.mp3";
  jobs_test::run(fmt::format("sox -n -r 44100 -c 1 {} synth 1 sine 440", sh_quote(fixture)));
  // The script writes to both output streams, and both have to arrive as lines. The file line ends
  // in a carriage return as well as a line feed, which must not become part of the path.
  FakeTools tools(scratch, fmt::format("echo '[youtube] abc: Downloading webpage'\n"
                                       "echo 'VELMORIN-PROGRESS downloading 50 NA 200'\n"
                                       "echo 'VELMORIN-PROGRESS finished 200 200 NA'\n"
                                       "echo 'WARNING: something odd' >&2\n"
                                       "cp {} \"$dir/Song [abc].mp3\"\n"
                                       "printf 'VELMORIN-FILE %s\\r\\n' \"$dir/Song [abc].mp3\"\n",
                                       sh_quote(fixture)));
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_TRUE(ran.result) << ran.result.error().full();
  EXPECT_EQ(*ran.result, tools.target / "Song [abc].mp3");

  const auto lines = lines_of(ran.events);
  EXPECT_TRUE(contains(lines, "[youtube] abc: Downloading webpage"));
  EXPECT_TRUE(contains(lines, "WARNING: something odd"));
  EXPECT_TRUE(contains(lines, fmt::format("Saved {}", (tools.target / "Song [abc].mp3").string())));
  EXPECT_TRUE(contains(lines, fmt::format("Running yt-dlp (formats ba[ext=m4a]/ba[ext=mp3]) into {}",
                                          tools.target.string())));
  bool saw_quarter = false, saw_info = false;
  for (const auto& e : ran.events) {
    const auto* p = std::get_if<Progress>(&e);
    if (!p) continue;
    // No marker line of the script stands for this phase, so it has to be noticed apart from the
    // progress figures.
    if (std::holds_alternative<Info>(p->phase)) saw_info = true;
    if (const auto* d = std::get_if<Downloading>(&p->phase); d && d->fraction) {
      // Each fraction overwrites the answer of the one before, so the last one counts. The script
      // reports just one, 50 of an estimated 200, which is 0.25.
      saw_quarter = std::abs(*d->fraction - 0.25f) < kFractionTolerance;
    }
  }
  EXPECT_TRUE(saw_quarter);
  EXPECT_TRUE(saw_info);
}

TEST(Download, AnMp3StaysAndTheLastSavedFileCounts) {
  ScratchDir scratch;
  // The second file line has extra blanks on both sides of its path, which must be trimmed. The
  // extension in capitals still counts as an MP3, so the file stays as it is: its six bytes of
  // text could not be decoded as audio.
  FakeTools tools(scratch,
                  "printf 'first' > \"$dir/a.mp3\"\necho \"VELMORIN-FILE $dir/a.mp3\"\n"
                  "printf 'second' > \"$dir/b.MP3\"\necho \"VELMORIN-FILE   $dir/b.MP3  \"\n");
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_TRUE(ran.result) << ran.result.error().full();
  EXPECT_EQ(*ran.result, tools.target / "b.MP3");
  EXPECT_EQ(jobs_test::read_text(*ran.result), "second");
}

TEST(Download, AnM4aDownloadEndsAsA16BitWavAndTheM4aGoes) {
  ScratchDir scratch;
  const fs::path fixture = scratch / "song.m4a";
  jobs_test::run(fmt::format("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1.3:sample_rate=48000 -ac 2 "
                             "-c:a aac {}",
                             sh_quote(fixture)));
  // Every frame the AAC stream holds, priming included, as our decoder gives them.
  const std::string decoded = jobs_test::run(fmt::format(
      "ffmpeg -v error -flags2 +skip_manual -ignore_editlist 1 -i {} -f s16le - | wc -c", sh_quote(fixture)));
  // A frame is two channels of 16-bit samples, 4 bytes, so the byte count divided by 4 gives the
  // frames.
  const long frames = std::stol(decoded) / 4;
  // 1.3 s at 48000 are 62400 frames before priming, so a count below one second means that the
  // fixture itself went wrong.
  ASSERT_GT(frames, 48000);

  // The extension in any letter case.
  for (const std::string ext : {"m4a", "M4A"}) {
    SCOPED_TRACE(ext);
    const std::string name = "Song [abc]." + ext;
    FakeTools tools(scratch, fmt::format("echo 'VELMORIN-PROGRESS finished 200 200 NA'\n"
                                         "cp {} \"$dir/{}\"\n"
                                         "printf 'VELMORIN-FILE %s\\r\\n' \"$dir/{}\"\n",
                                         sh_quote(fixture), name, name));
    const auto ran = run_download(tools, Kind::Audio);
    ASSERT_TRUE(ran.result) << ran.result.error().full();
    EXPECT_EQ(*ran.result, tools.target / "Song [abc].wav");
    // The exact listing shows that both the M4A and the conversion's temporary file are gone.
    EXPECT_EQ(jobs_test::names_in(tools.target), std::vector<std::string>{"Song [abc].wav"});
    const std::string probe =
        jobs_test::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts -of csv=p=0 " +
                       sh_quote(*ran.result));
    // The WAV's duration is counted in units of one frame, so it must equal the number decoded
    // from the M4A, with nothing trimmed or padded.
    EXPECT_EQ(probe, fmt::format("pcm_s16le,48000,2,{}\n", frames));

    const auto lines = lines_of(ran.events);
    // The log names the M4A as saved, although the result is the WAV, because this line reports
    // what yt-dlp delivered.
    EXPECT_TRUE(contains(lines, fmt::format("Saved {}", (tools.target / name).string())));
    EXPECT_TRUE(contains(lines, "Converting the AAC audio to WAV…"));
    // The conversion announces itself without a fraction, then counts up to 1.
    std::vector<std::optional<float>> converting;
    for (const auto& e : ran.events) {
      const auto* p = std::get_if<Progress>(&e);
      if (const auto* c = p ? std::get_if<Converting>(&p->phase) : nullptr) converting.push_back(c->fraction);
    }
    // The least possible is three: the marker's, the start of the conversion and one report with a
    // fraction.
    ASSERT_GE(converting.size(), 3u);
    EXPECT_FALSE(converting[0]);  // yt-dlp's "finished"
    EXPECT_FALSE(converting[1]);  // the conversion starts
    ASSERT_TRUE(converting.back());
    EXPECT_NEAR(*converting.back(), 1.0f, kFractionTolerance);
    // Both passes share one target folder, so the WAV of the first has to go, or the second would
    // find its name taken.
    fs::remove_all(tools.target);
  }
}

TEST(Download, ABrokenM4aIsReportedAndKept) {
  ScratchDir scratch;
  FakeTools tools(scratch, "printf 'no audio in here' > \"$dir/x.m4a\"\necho \"VELMORIN-FILE $dir/x.m4a\"\n");
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_FALSE(ran.result);
  EXPECT_TRUE(ran.result.error().full().starts_with("Could not convert the download to WAV: ")) << ran.result.error().full();
  // The message has to be longer than its prefix, so that the cause follows it.
  EXPECT_GT(ran.result.error().full().size(), std::string_view("Could not convert the download to WAV: ").size());
  // The M4A is the only copy of the download, so it is removed after a successful conversion and
  // kept after a failed one.
  EXPECT_EQ(jobs_test::names_in(tools.target), std::vector<std::string>{"x.m4a"});
  EXPECT_EQ(jobs_test::read_text(tools.target / "x.m4a"), "no audio in here");
}

// A failed conversion removes only the temporary file it made: a file of the
// user's under the name the WAV's temporary file once had stays.
TEST(Download, AFailedConversionLeavesTheUsersFilesBesideIt) {
  ScratchDir scratch;
  FakeTools tools(scratch, "printf 'no audio in here' > \"$dir/x.m4a\"\necho \"VELMORIN-FILE $dir/x.m4a\"\n");
  fs::create_directories(tools.target);
  // Laid down before the run, so the conversion meets this name already in use and must neither
  // write to it nor remove it.
  std::ofstream(tools.target / "x.wav.part") << "the user's own";
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(jobs_test::names_in(tools.target), (std::vector<std::string>{"x.m4a", "x.wav.part"}));
  EXPECT_EQ(jobs_test::read_text(tools.target / "x.wav.part"), "the user's own");
}

TEST(Download, AFileOutsideTheDownloadFolderIsNotTaken) {
  ScratchDir scratch;
  const fs::path outside = scratch / "precious.m4a";
  std::ofstream(outside) << "keep me";
  // Two ways out of the folder: a plain path elsewhere, and one that begins with the download
  // folder but climbs out through "..". Both name the same M4A, which would be converted and then
  // deleted if either were accepted.
  FakeTools tools(scratch, fmt::format("echo 'VELMORIN-FILE {}'\necho \"VELMORIN-FILE $dir/../precious.m4a\"\n",
                                       outside.string()));
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().full(), "yt-dlp stopped (exit status: 0) without producing a file");
  EXPECT_EQ(jobs_test::read_text(outside), "keep me");
  EXPECT_FALSE(contains(lines_of(ran.events), fmt::format("Saved {}", outside.string())));
}

TEST(Download, ErrorLinesAreExplained) {
  ScratchDir scratch;
  FakeTools tools(scratch,
                  "echo 'ERROR: [youtube] abc: Private video. Sign in if you have access' >&2\n"
                  "echo 'ERROR:   HTTP Error 403: Forbidden  ' >&2\nexit 1\n");
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_FALSE(ran.result);
  // The ERROR: prefix and the outer blanks are gone and the two messages are joined by a line
  // break. Both a private video and a 403 are in the text, and the earlier rule gives the hint.
  // The log below keeps the line as it was printed.
  EXPECT_EQ(ran.result.error().full(),
            "Download failed: [youtube] abc: Private video. Sign in if you have access\nHTTP Error 403: Forbidden"
            " — this video is private");
  EXPECT_TRUE(contains(lines_of(ran.events), "ERROR: [youtube] abc: Private video. Sign in if you have access"));
}

TEST(Download, ANonZeroExitWithoutErrorsNamesTheStatus) {
  ScratchDir scratch;
  // The script names a file that it never writes, so the file line alone must not count as a saved
  // download.
  FakeTools tools(scratch, "echo \"VELMORIN-FILE $dir/x.mp3\"\nexit 2\n");
  const auto ran = run_download(tools, Kind::Audio);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.result.error().full(), "yt-dlp stopped (exit status: 2) without producing a file");
}

TEST(Download, CancelEndsEveryProcessOfTheDownloadAndSendsNoLastEvent) {
  ScratchDir scratch;
  const fs::path pids = scratch / "pids";
  // The shell notes its own process id and that of its background sleep before it prints started.
  // Whoever has seen that line can therefore read both ids.
  FakeTools tools(scratch, fmt::format("sleep 60 &\necho $$ $! > {}\necho started\nwait\n", sh_quote(pids)));
  auto download = Download::start("https://example.com/v", Kind::Audio, tools.target, tools.folder);
  ASSERT_TRUE(download) << download.error().full();
  // Wait for the script to say it runs (bounded), then cancel.
  bool started = false;
  // 500 rounds with 20 ms of sleep bound the wait to about 10 s.
  for (int i = 0; i < 500 && !started; ++i) {
    while (auto e = download->events.try_recv()) {
      if (const auto* l = std::get_if<Line>(&*e); l && l->text == "started") started = true;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started);
  int shell = 0, grandchild = 0;
  std::istringstream(jobs_test::read_text(pids)) >> shell >> grandchild;
  // The number stays 0 when the file could not be read, and then the checks below would not be
  // about the real process.
  ASSERT_GT(grandchild, 0);
  download->cancel();
  // The sleep would last 60 s by itself, so processes gone within one second were ended by the
  // cancel.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while ((!process_gone(shell) || !process_gone(grandchild)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(process_gone(grandchild));
  // The thread ends without Done or Failed.
  for (;;) {
    // A wait that runs out also gives an error, but not Disconnected, so a thread that hangs fails
    // the test instead of passing for a finished one.
    auto e = download->events.recv_for(std::chrono::seconds(10));
    if (!e) {
      EXPECT_EQ(e.error(), runtime::channel::RecvError::Disconnected);
      break;
    }
    EXPECT_FALSE(std::holds_alternative<Done>(*e));
    EXPECT_FALSE(std::holds_alternative<Failed>(*e));
  }
}

// What yt-dlp leaves unfinished of a cancelled download goes with it, as the
// assistant's download removes it; what was in the folder before stays.
TEST(Download, ACancelledDownloadLeavesNoPartOfItsFileAndKeepsWhatWasThere) {
  ScratchDir scratch;
  FakeTools tools(scratch,
                  "printf x > \"$dir/Song [abc].m4a.part\"\nprintf x > \"$dir/Song [abc].m4a.ytdl\"\n"
                  "echo started\nsleep 60 &\nwait\n");
  fs::create_directories(tools.target);
  // This leftover has the same ending as those of the cancelled download, so a clean-up that went
  // by the ending alone would remove it too.
  std::ofstream(tools.target / "Older [xyz].m4a.part") << "kept";
  std::ofstream(tools.target / "Older [xyz].wav") << "kept";
  auto download = Download::start("https://example.com/v", Kind::Audio, tools.target, tools.folder);
  ASSERT_TRUE(download) << download.error().full();
  bool started = false;
  while (!started) {
    auto e = download->events.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(e) << "the downloader never said it runs";
    if (const auto* l = std::get_if<Line>(&*e); l && l->text == "started") started = true;
  }
  // Without the file in place before the cancel, its absence afterwards would prove nothing.
  ASSERT_TRUE(fs::exists(tools.target / "Song [abc].m4a.part"));
  download->cancel();
  // The thread ends once the folder is tidied.
  for (;;) {
    auto e = download->events.recv_for(std::chrono::seconds(30));
    if (!e) {
      ASSERT_EQ(e.error(), runtime::channel::RecvError::Disconnected);
      break;
    }
  }
  // The listing is exact: the .part and .ytdl files of the cancelled song are gone, and both older
  // files remain.
  EXPECT_EQ(jobs_test::names_in(tools.target), (std::vector<std::string>{"Older [xyz].m4a.part", "Older [xyz].wav"}));
}

TEST(Download, ACancelDuringTheToolInstallStopsIt) {
  ScratchDir scratch;
  jobs_test::ToolServer server(scratch.path());
  const fs::path published = scratch / "yt-dlp_linux";
  // The padding makes the program large enough for half of it to be a real partial transfer.
  jobs_test::write_script(published, "#!/bin/sh\n" + std::string(4096, '#') + "\n");
  // A checksum list in the usual form of hash, two blanks and file name, so the install gets as
  // far as fetching the program itself.
  std::ofstream(scratch / "sums") << jobs_test::sha256_of(published) << "  yt-dlp_linux\n";
  server.route("/yt/SHA2-256SUMS", fmt::format(R"({{"file": "{}"}})", (scratch / "sums").string()));
  // Half the program arrives, then the publisher goes quiet for a minute.
  server.route("/yt/yt-dlp_linux", fmt::format(R"({{"file": "{}", "stall": 60}})", published.string()));
  velmorin::tools::Settings s;
  s.yt_dlp_releases = server.base() + "/yt";
  // These settings outlive the test unless they are reset, which the call with empty settings does
  // after the download has ended.
  velmorin::tools::set_settings(s);
  const fs::path folder = scratch / "tools";

  auto download = Download::start("https://example.com/v", Kind::Audio, scratch / "out", folder);
  ASSERT_TRUE(download) << download.error().full();
  bool installing = false;
  while (!installing) {
    auto e = download->events.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(e) << "no progress of the install";
    if (const auto* p = std::get_if<Progress>(&*e)) {
      // A fraction above 0 shows that part of the program has arrived, so the cancel hits the
      // transfer itself and not the steps before it.
      if (const auto* setup = std::get_if<velmorin::download::Setup>(&p->phase); setup && setup->fraction > 0) installing = true;
    }
  }
  download->cancel();
  for (;;) {
    // The server stays silent for 60 s but each wait here ends after 20, so the cancel has to
    // break off the stalled transfer rather than let it run out.
    auto e = download->events.recv_for(std::chrono::seconds(20));
    if (!e) {
      EXPECT_EQ(e.error(), runtime::channel::RecvError::Disconnected);
      break;
    }
    EXPECT_FALSE(std::holds_alternative<Done>(*e));
    EXPECT_FALSE(std::holds_alternative<Failed>(*e));
  }
  velmorin::tools::set_settings({});
  // No half-fetched program may stand under the final name, where a later download could take it
  // for an installed one.
  EXPECT_FALSE(fs::exists(folder / "yt-dlp"));
  // The download folder is not made until the tools are ready, so a cancel during the install
  // leaves no trace of it.
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

}  // namespace
