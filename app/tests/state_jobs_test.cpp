// The editor state's commands that start or talk to a worker (A/B rendering,
// Apply cuts, downloads, exports) and those that act on recordings as files.
// The workers are the real ones; the player and the scanner are the test's
// channels, and recordings are made with sox and analysed for real.
#include <glib.h>
#include <gtest/gtest.h>

#include "app/state.hpp"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/tests/support/editor_fixtures.hpp"
#include "app/tests/support/jobs_fixtures.hpp"
#include "app/tools.hpp"
#include "runtime/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using editor_test::analysed;
using editor_test::Editor;
using editor_test::level_scan;
using jobs_test::run;
using jobs_test::sh_quote;
using velmorin::state::App;
using velmorin_audio::player::Cmd;
using velmorin_core::Status;
using velmorin_core::cutlist::Cutlist;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::export_::Profile;
namespace ab = velmorin::ab;
namespace exporting = velmorin::exporting;

// A tone of `seconds` with sox: `rate` Hz, stereo, 16 bits.
fs::path tone(const fs::path& path, double seconds, int rate = 44100) {
  run(fmt::format("sox -n -r {} -c 2 -b 16 {} synth {} sine 440 vol 0.5", rate, sh_quote(path), seconds));
  return path;
}

// 32 s of tone, 3 s of silence, 32 s of another tone, mono at 22050 Hz: one
// suggested split (tracks are at least 30 s long).
fs::path two_parts(const fs::path& path) {
  const fs::path parts = path.parent_path().parent_path() / "parts";
  fs::create_directories(parts);
  run(fmt::format("sox -n -r 22050 -c 1 -b 16 {} synth 32 sine 440 vol 0.5 pad 0 3", sh_quote(parts / "1.wav")));
  run(fmt::format("sox -n -r 22050 -c 1 -b 16 {} synth 32 sine 660 vol 0.5", sh_quote(parts / "2.wav")));
  run(fmt::format("sox {} {} {}", sh_quote(parts / "1.wav"), sh_quote(parts / "2.wav"), sh_quote(path)));
  return path;
}

// Opens the folder and hands the editor the real analysis of each recording.
void open_analysed(Editor& e, const fs::path& dir) {
  e.app->open(dir);
  for (const auto& r : e.app->recordings.peek()) {
    if (auto scan = velmorin_audio::scan::scan(r.path, [](float) {})) {
      e.scanned(r.path, std::make_shared<const velmorin_audio::scan::Scan>(std::move(*scan)));
    } else {
      (void)e.scan_events->send(velmorin_audio::scanner::ScanEvent{
          velmorin_audio::scanner::ScanEvent::Failed{r.path, scan.error().full()}});
    }
  }
  e.app->tick();
}

template <class T>
bool holds(const ab::AbState& s) {
  return std::holds_alternative<T>(s);
}

std::string status_name(const App& app, const fs::path& path) {
  static const char* names[] = {"Queued", "MeasuringLoudness", "LearningNoise", "InstallingFfmpeg",
                                "Exporting", "Done", "Failed", "Cancelled"};
  const auto m = app.exports.peek();
  auto it = m.find(path);
  return it == m.end() ? "none" : names[it->second.status.index()];
}

// The freedesktop Trash of the test's data folder: the ".trashinfo" of `name`.
std::string trash_info(const Editor& e, const std::string& name) {
  return jobs_test::read_text(e.scratch / "data" / "Trash" / "info" / (name + ".trashinfo"));
}

// ---- A/B

TEST(AbWindow, TwelveSecondsMovedBackToFitTheRecording) {
  struct Case {
    std::uint64_t frames, playhead;
    std::pair<std::uint64_t, std::uint64_t> want;
  } cases[] = {
      {60 * 44100, 55 * 44100, {48 * 44100, 60 * 44100}},  // 5 s before the end
      {60 * 44100, 10 * 44100, {10 * 44100, 22 * 44100}},  // from the playhead
      {7 * 44100, 3 * 44100, {0, 7 * 44100}},              // shorter: the whole recording
      {60 * 44100, 90 * 44100, {48 * 44100, 60 * 44100}},  // a playhead past the end
      {0, 0, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ab::window(44100, c.frames, c.playhead), c.want) << c.playhead;
}

TEST(Ab, RendersOnceThenSwitchesBetweenTheRecordingAndTheRendering) {
  Editor e;
  const fs::path dir = e.scratch / "set";
  fs::create_directories(dir);
  tone(dir / "a.wav", 20);
  open_analysed(e, dir);
  e.app->set_profile(Profile::mp3_cbr(128));
  e.app->seek(15 * 44100, false);
  e.sent();

  e.app->ab_toggle();
  const ab::Rendering rendering{Profile::mp3_cbr(128), 8 * 44100, 20 * 44100};
  ASSERT_TRUE(holds<ab::Rendering>(e.app->ab.peek()));
  EXPECT_EQ(std::get<ab::Rendering>(e.app->ab.peek()), rendering);
  e.app->ab_toggle();  // a render is under way: nothing
  EXPECT_EQ(std::get<ab::Rendering>(e.app->ab.peek()), rendering);
  ASSERT_TRUE(e.tick_until([&] { return !holds<ab::Rendering>(e.app->ab.peek()); }));
  ASSERT_TRUE(holds<ab::Comparing>(e.app->ab.peek())) << e.app->banner.peek().value_or("");
  EXPECT_EQ(std::get<ab::Comparing>(e.app->ab.peek()), (ab::Comparing{false, Profile::mp3_cbr(128), 8 * 44100, 20 * 44100}));
  EXPECT_FALSE(e.app->ab_result.with_untracked([](const auto& r) { return r.has_value(); }));
  EXPECT_EQ(e.app->playhead.peek(), 8u * 44100);

  // B goes in at the range's start, the range loops, and A plays from there.
  const auto cmds = e.sent();
  ASSERT_EQ(cmds.size(), 4u);
  const auto& alt = std::get<Cmd::SetAlt>(cmds[0].kind);
  EXPECT_EQ(alt.start, 8u * 44100);
  ASSERT_TRUE(alt.samples);
  EXPECT_EQ(alt.samples->size(), 12u * 44100 * 2);
  EXPECT_EQ(std::get<Cmd::SetLoop>(cmds[1].kind).range, (std::pair<std::uint64_t, std::uint64_t>{8 * 44100, 20 * 44100}));
  EXPECT_EQ(std::get<Cmd::Seek>(cmds[2].kind).frame, 8u * 44100);
  EXPECT_TRUE(std::holds_alternative<Cmd::Play>(cmds[3].kind));

  // The next presses switch to B and back to A.
  for (bool b : {true, false}) {
    e.app->ab_toggle();
    const auto sent = e.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<Cmd::UseAlt>(sent[0].kind).on, b);
    EXPECT_EQ(std::get<ab::Comparing>(e.app->ab.peek()).playing_b, b);
  }

  // The normalisation does not matter to the comparison; the format does.
  e.app->set_normalize(velmorin_core::export_::Normalize::track(-16.0f));
  EXPECT_TRUE(holds<ab::Comparing>(e.app->ab.peek()));
  EXPECT_TRUE(e.sent().empty());
  e.app->set_profile(Profile::mp3_cbr(128));  // the stored one: nothing changes
  EXPECT_TRUE(holds<ab::Comparing>(e.app->ab.peek()));
  e.app->set_profile(Profile::mp3_cbr(192));
  EXPECT_TRUE(holds<ab::Off>(e.app->ab.peek()));
  const auto stopped = e.sent();
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_FALSE(std::get<Cmd::SetAlt>(stopped[0].kind).samples);
  EXPECT_EQ(std::get<Cmd::SetLoop>(stopped[1].kind).range, std::nullopt);

  // A playhead outside the last range renders a new one there.
  e.app->ab_toggle();
  ASSERT_TRUE(e.tick_until([&] { return holds<ab::Comparing>(e.app->ab.peek()); }));
  e.app->seek(2 * 44100, false);
  e.app->ab_toggle();
  EXPECT_EQ(std::get<ab::Rendering>(e.app->ab.peek()), (ab::Rendering{Profile::mp3_cbr(192), 2 * 44100, 14 * 44100}));
  // Stopped while rendering: the late result is dropped.
  e.app->ab_stop();
  std::this_thread::sleep_for(300ms);
  e.app->tick();
  EXPECT_TRUE(holds<ab::Off>(e.app->ab.peek()));
}

TEST(Ab, RefusalsAndAFailedRender) {
  Editor e;
  const fs::path dir = e.scratch / "set";
  fs::create_directories(dir);
  tone(dir / "hi.wav", 3, 96000);
  std::ofstream(dir / "clip.mp4").put('\0');
  e.app->open(dir);
  e.app->select(1);  // hi.wav, not analysed yet

  e.app->ab_toggle();
  EXPECT_EQ(e.app->banner.peek(),
            "Pick an export format first: Original is the source itself, so there is nothing to compare.");
  e.app->banner.set(std::nullopt);
  e.app->set_profile(Profile::mp3_vbr(2));
  e.app->ab_toggle();  // no analysis yet: silently nothing
  EXPECT_EQ(e.app->banner.peek(), std::nullopt);
  EXPECT_TRUE(holds<ab::Off>(e.app->ab.peek()));

  e.app->select(0);
  e.scanned(dir / "clip.mp4", level_scan(48000, 60, {}));
  e.app->tick();
  e.app->ab_toggle();
  EXPECT_EQ(e.app->banner.peek(), "A/B compares audio formats; a video is exported as MP4 clips.");
  EXPECT_TRUE(holds<ab::Off>(e.app->ab.peek()));

  // MP3 holds 48 kHz at most: the rendering cannot line up with a 96 kHz source.
  e.app->select(1);
  e.scanned(dir / "hi.wav", analysed(dir / "hi.wav"));
  e.app->tick();
  e.app->ab_toggle();
  ASSERT_TRUE(e.tick_until([&] { return !holds<ab::Rendering>(e.app->ab.peek()); }));
  EXPECT_TRUE(holds<ab::Off>(e.app->ab.peek()));
  EXPECT_EQ(e.app->banner.peek(),
            "A/B preview failed: the encoded preview doesn't line up with the source (resampled?)");
}

// ---- Apply cuts

TEST(ApplyCuts, WritesTheKeptPartsSelectsTheCopyAndUndoMovesItToTheTrash) {
  Editor e;
  const fs::path dir = e.scratch / "set";
  fs::create_directories(dir);
  const fs::path source = two_parts(dir / "X.wav");
  open_analysed(e, dir);
  ASSERT_EQ(e.app->edit([](const RecordingEdit& edit) { return edit.splits.size(); }), 1u);
  e.app->toggle_drop(1);  // the second track goes
  ASSERT_TRUE(e.app->can_apply_cuts());
  const std::uint64_t frames = e.app->current_scan()->info.frames;
  const auto [kept, copy_edit] = *e.app->edit([&](const RecordingEdit& edit) { return edit.cleaned(frames); });
  std::uint64_t kept_frames = 0;
  for (auto [a, b] : kept) kept_frames += b - a;

  e.app->apply_cuts();
  ASSERT_TRUE(e.app->applying.with_untracked([](const auto& a) { return a.has_value(); }));
  EXPECT_FALSE(e.app->can_apply_cuts());
  e.app->delete_recording(source);
  EXPECT_EQ(e.app->banner.peek(), "Wait for Apply cuts to finish before deleting.");
  EXPECT_TRUE(fs::exists(source));
  ASSERT_TRUE(e.tick_until([&] { return !e.app->applying.with_untracked([](const auto& a) { return a.has_value(); }); }));

  const fs::path cleaned = dir / "X (cleaned).wav";
  EXPECT_EQ(e.app->selected_path(), cleaned);
  EXPECT_EQ(std::stoull(run("soxi -s " + sh_quote(cleaned))), kept_frames);
  EXPECT_EQ(e.on_disk(dir).recordings.at("X (cleaned).wav").splits.size(), copy_edit.splits.size());
  EXPECT_EQ(e.app->last_applied.peek(), std::pair(source, cleaned));

  // A second one beside the first ("X (cleaned).wav" lists before "X.wav").
  e.app->select(1);
  ASSERT_EQ(e.app->selected_path(), source);
  e.app->apply_cuts();
  ASSERT_TRUE(e.tick_until([&] { return !e.app->applying.with_untracked([](const auto& a) { return a.has_value(); }); }));
  const fs::path second = dir / "X (cleaned 2).wav";
  EXPECT_EQ(e.app->selected_path(), second);
  EXPECT_EQ(std::stoull(run("soxi -s " + sh_quote(second))), kept_frames);

  // Not while the copy is being exported.
  e.app->exports.update([&](auto& m) { m[second] = {exporting::Exporting{0, 1, 0}, 0}; });
  e.app->undo();
  EXPECT_EQ(e.app->banner.peek(), "Wait for the export to finish before undoing.");
  EXPECT_TRUE(fs::exists(second));
  e.app->exports.update([&](auto& m) { m.erase(second); });

  // Undo takes the fresh copy back: to the Trash, and the source is selected.
  e.app->undo();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(e.scratch / "data" / "Trash" / "files" / "X (cleaned 2).wav"));
  const std::string info = trash_info(e, "X (cleaned 2).wav");
  EXPECT_NE(info.find("Path="), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  EXPECT_EQ(e.app->selected_path(), source);
  EXPECT_FALSE(e.on_disk(dir).recordings.contains("X (cleaned 2).wav"));
  EXPECT_EQ(e.app->last_applied.peek(), std::nullopt);
  EXPECT_TRUE(fs::exists(cleaned));
}

TEST(ApplyCuts, SaysWhyThereIsNothingToDo) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  e.scanned(dir / "a.wav", level_scan(1000, 60, {}));
  e.app->tick();
  struct Case {
    const char* what;
    std::function<void(RecordingEdit&)> edit;
    bool offered;  // everything left out is still something cut
    const char* banner;
  } cases[] = {
      {"nothing cut", [](RecordingEdit&) {}, false, "Nothing is cut in this recording yet."},
      {"every track left out", [](RecordingEdit& edit) { edit.head.drop = true; }, true,
       "Every track is left out: there is nothing to keep."},
  };
  for (const auto& c : cases) {
    e.app->change_quiet([&](RecordingEdit& edit) {
      edit = RecordingEdit{};
      c.edit(edit);
    });
    e.app->banner.set(std::nullopt);
    EXPECT_EQ(e.app->can_apply_cuts(), c.offered) << c.what;
    e.app->apply_cuts();
    EXPECT_EQ(e.app->banner.peek(), c.banner) << c.what;
    EXPECT_FALSE(e.app->applying.with_untracked([](const auto& a) { return a.has_value(); })) << c.what;
  }
}

// An FFmpeg in the tools folder that may not be run: the banner says why the
// copy failed, not only that it did.
TEST(ApplyCuts, AFailedCopyShowsItsReason) {
  Editor e;
  const fs::path dir = e.scratch / "set";
  fs::create_directories(dir);
  jobs_test::make_video(dir / "clip.mov", 4, true);
  const fs::path ffmpeg = jobs_test::place_ffmpeg(velmorin::tools::dir());
  fs::permissions(ffmpeg, fs::perms::owner_read | fs::perms::owner_write);
  open_analysed(e, dir);
  const std::uint64_t frames = e.app->current_scan()->info.frames;
  velmorin_core::edit::Split cut;
  cut.at = frames / 2;
  cut.track.drop = true;  // the second half goes
  e.app->change_quiet([&](RecordingEdit& edit) { edit.splits = {cut}; });
  ASSERT_TRUE(e.app->can_apply_cuts());
  e.app->apply_cuts();
  ASSERT_TRUE(e.tick_until([&] { return !e.app->applying.with_untracked([](const auto& a) { return a.has_value(); }); }));
  EXPECT_EQ(e.app->banner.peek(), "Could not apply the cuts: Could not start ffmpeg: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(dir / "clip (cleaned).mp4"));
}

// The user opened another folder while the copy was written: its edit still
// goes to the cutlist of the folder the copy lies in.
TEST(ApplyCuts, ACopyFinishedAfterAFolderSwitchKeepsItsEditInItsOwnFolder) {
  Editor e;
  const fs::path dir = e.scratch / "one";
  fs::create_directories(dir);
  two_parts(dir / "X.wav");
  const fs::path other = e.folder("two", {"X (cleaned).wav", "b.wav"});
  open_analysed(e, dir);
  e.app->toggle_drop(1);
  e.app->apply_cuts();
  e.app->open(other);
  ASSERT_TRUE(e.tick_until([&] { return !e.app->applying.with_untracked([](const auto& a) { return a.has_value(); }); }));
  EXPECT_EQ(e.app->banner.peek(), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "X (cleaned).wav"));
  EXPECT_TRUE(e.on_disk(dir).recordings.contains("X (cleaned).wav"));
  EXPECT_FALSE(e.on_disk(other).recordings.contains("X (cleaned).wav"));
  EXPECT_FALSE(e.app->cutlist.peek().recordings.contains("X (cleaned).wav"));
  EXPECT_EQ(e.app->folder.peek(), other);
  EXPECT_EQ(e.app->selected_path(), other / "b.wav");
  EXPECT_EQ(e.app->last_applied.peek(), std::nullopt);
}

// ---- Downloads

// A tools folder in the test's data folder whose yt-dlp is a script of the
// test's own; deno is there and the update stamp fresh: nothing is installed.
fs::path fake_yt_dlp(const Editor& e, const std::string& body) {
  const fs::path tools = velmorin::tools::dir();
  EXPECT_TRUE(tools.string().starts_with(e.scratch.path().string())) << tools;
  fs::create_directories(tools);
  jobs_test::write_script(tools / "yt-dlp",
                          "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -P ] && dir=\"$2\"; shift; done\n" + body);
  jobs_test::write_script(tools / "deno", "#!/bin/sh\n");
  std::ofstream(tools / "yt-dlp.checked").close();
  return tools;
}

bool downloading(const App& app) {
  return app.download.with_untracked([](const auto& d) { return d.has_value(); });
}

// The running download's thread holds its child slot to the end: a test waits
// for it to let go before the process exits under it.
std::weak_ptr<velmorin::download::ChildSlot> slot_of(const App& app) {
  return app.download.with_untracked([](const auto& d) { return std::weak_ptr(d->child); });
}

void wait_until_ended(const std::weak_ptr<velmorin::download::ChildSlot>& slot) {
  for (int i = 0; i < 1000 && !slot.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slot.expired());
}

TEST(Download, AFinishedDownloadOpensTheFileAndKeepsItsLinesHidden) {
  Editor e;
  fake_yt_dlp(e, "echo working >&2\nprintf 'x' > \"$dir/Song [abc].mp3\"\necho \"VELMORIN-FILE $dir/Song [abc].mp3\"\n");
  e.app->start_download(" \thttps://example.com/watch?v=abc\n", velmorin::download::Kind::Audio);
  ASSERT_TRUE(downloading(*e.app));
  const auto slot = slot_of(*e.app);
  e.app->ask_url();  // not while one runs
  EXPECT_EQ(e.app->url_prompt.peek(), std::nullopt);
  ASSERT_TRUE(e.tick_until([&] { return !downloading(*e.app); }));
  const auto log = *e.app->download_log.peek();
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.front(), "Downloading the audio of https://example.com/watch?v=abc");
  ASSERT_TRUE(log.outcome);
  EXPECT_TRUE(log.outcome->ok) << log.outcome->text;
  EXPECT_EQ(log.outcome->text, "Song [abc].mp3");
  wait_until_ended(slot);
  EXPECT_FALSE(log.show_lines);
  const fs::path downloads = velmorin::download::downloads_dir();
  EXPECT_EQ(e.app->folder.peek(), downloads);
  EXPECT_EQ(e.app->selected_path(), downloads / "Song [abc].mp3");
  e.app->ask_url();
  EXPECT_EQ(e.app->url_prompt.peek(), "");
}

TEST(Download, OnlyWebLinksAreTaken) {
  Editor e;
  fake_yt_dlp(e, "sleep 30\n");
  for (const char* text : {"HTTPS://example.com/a", "ftp://example.com/a", "example.com/a", ""}) {
    e.app->banner.set(std::nullopt);
    e.app->start_download(text, velmorin::download::Kind::Video);
    EXPECT_EQ(e.app->banner.peek(), "That doesn't look like a link (it should start with https://)") << text;
    EXPECT_FALSE(e.app->download_log.peek()) << text;
    EXPECT_FALSE(downloading(*e.app)) << text;
  }
  e.app->start_download("http://example.com/a", velmorin::download::Kind::Video);
  EXPECT_TRUE(downloading(*e.app));
  EXPECT_EQ(e.app->download_log.peek()->lines.front(), "Downloading the video of http://example.com/a");
  const auto slot = slot_of(*e.app);
  e.app->cancel_download();
  wait_until_ended(slot);
  EXPECT_FALSE(downloading(*e.app));
  const auto log = *e.app->download_log.peek();
  EXPECT_EQ(log.outcome->text, "Download cancelled");
  EXPECT_FALSE(log.outcome->ok);
  EXPECT_TRUE(log.show_lines);
  // Without a log nothing but the download changes.
  e.app->download_log.set(std::nullopt);
  e.app->cancel_download();
  EXPECT_FALSE(e.app->download_log.peek());
}

TEST(Download, TheLogKeepsTheLast300Lines) {
  Editor e;
  fake_yt_dlp(e, "i=0; while [ $i -lt 310 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nexit 1\n");
  e.app->start_download("https://example.com/a", velmorin::download::Kind::Audio);
  const auto slot = slot_of(*e.app);
  ASSERT_TRUE(e.tick_until([&] { return !downloading(*e.app); }));
  wait_until_ended(slot);
  const auto log = *e.app->download_log.peek();
  ASSERT_EQ(log.lines.size(), 300u);
  EXPECT_EQ(log.lines.back(), "line 309") << log.lines.back();
  EXPECT_NE(log.lines.front(), "Downloading the audio of https://example.com/a");
  ASSERT_TRUE(log.outcome);
  EXPECT_FALSE(log.outcome->ok);
  EXPECT_TRUE(log.show_lines);
}

// yt-dlp names a file in the download folder and then turns it into a link
// to a file elsewhere: the editor does not open what it points at.
TEST(Download, AFileThatResolvesOutsideTheDownloadFolderIsNotOpened) {
  Editor e;
  const fs::path elsewhere = e.folder("elsewhere", {"secret.mp3"});
  fake_yt_dlp(e, fmt::format("printf 'x' > \"$dir/a.mp3\"\necho \"VELMORIN-FILE $dir/a.mp3\"\nsleep 1\n"
                             "rm \"$dir/a.mp3\"\nln -s {} \"$dir/a.mp3\"\n",
                             sh_quote(elsewhere / "secret.mp3")));
  e.app->start_download("https://example.com/a", velmorin::download::Kind::Audio);
  const auto slot = slot_of(*e.app);
  ASSERT_TRUE(e.tick_until([&] { return !downloading(*e.app); }));
  wait_until_ended(slot);
  const auto log = *e.app->download_log.peek();
  ASSERT_TRUE(log.outcome);
  EXPECT_FALSE(log.outcome->ok);
  EXPECT_NE(log.outcome->text.find("outside"), std::string::npos) << log.outcome->text;
  EXPECT_EQ(e.app->folder.peek(), std::nullopt);
}

// ---- Exports

// Three recordings marked done, one of which could not be analysed, exported
// by the real worker.
TEST(Export, DoneRecordingsAreExportedAndTheOthersCounted) {
  Editor e({}, true);
  const fs::path dir = e.scratch / "set";
  fs::create_directories(dir);
  two_parts(dir / "a.wav");
  two_parts(dir / "b.wav");
  std::ofstream(dir / "c.wav") << "not a recording";
  open_analysed(e, dir);
  EXPECT_TRUE(std::holds_alternative<velmorin::state::ScanState::Failed>(e.app->scans.peek().at(dir / "c.wav").value));
  e.app->export_done();
  EXPECT_EQ(e.app->banner.peek(), "No recording is marked done yet (⌘Enter marks one).");
  e.app->cutlist.update([](Cutlist& c) {
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) c.recordings[name].status = Status::Done;
  });
  e.app->set_profile(Profile::flac());
  EXPECT_EQ(e.app->done_recordings(), (std::vector<fs::path>{dir / "a.wav", dir / "b.wav", dir / "c.wav"}));

  e.app->export_done();
  EXPECT_EQ(e.app->banner.peek(), "1 recording(s) skipped: still analysing, or nothing kept.");
  EXPECT_EQ(status_name(*e.app, dir / "a.wav"), "Queued");
  EXPECT_EQ(status_name(*e.app, dir / "c.wav"), "none");
  e.app->export_done();  // already pending: nothing new, no count
  EXPECT_EQ(e.app->banner.peek(), "1 recording(s) skipped: still analysing, or nothing kept.");
  auto final_both = [&] {
    return status_name(*e.app, dir / "a.wav") != "Queued" && status_name(*e.app, dir / "b.wav") != "Queued" &&
           exporting::is_final(e.app->exports.peek().at(dir / "a.wav").status) &&
           exporting::is_final(e.app->exports.peek().at(dir / "b.wav").status);
  };
  ASSERT_TRUE(e.tick_until(final_both)) << status_name(*e.app, dir / "a.wav") << " " << status_name(*e.app, dir / "b.wav");
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(status_name(*e.app, dir / (std::string(name) + ".wav")), "Done") << name;
    EXPECT_EQ(jobs_test::names_in(dir / name), (std::vector<std::string>{"01 - Track 1.flac", "02 - Track 2.flac"}))
        << name;
    EXPECT_EQ(e.on_disk(dir).recordings.at(std::string(name) + ".wav").status, Status::Exported) << name;
  }
  run("flac -t -s " + sh_quote(dir / "a" / "01 - Track 1.flac"));

  // A cancel at once stays a cancel, whatever the worker still reports.
  e.app->cutlist.update([](Cutlist& c) { c.recordings.at("a.wav").status = Status::Done; });
  e.app->set_profile(Profile::wav16());
  EXPECT_TRUE(e.app->enqueue(dir / "a.wav"));
  e.app->cancel_exports();
  EXPECT_EQ(status_name(*e.app, dir / "a.wav"), "Cancelled");
  std::this_thread::sleep_for(500ms);
  e.app->tick();
  EXPECT_EQ(status_name(*e.app, dir / "a.wav"), "Cancelled");
  // Exported again, it runs.
  EXPECT_TRUE(e.app->enqueue(dir / "a.wav"));
  ASSERT_TRUE(e.tick_until([&] { return exporting::is_final(e.app->exports.peek().at(dir / "a.wav").status); }));
  EXPECT_EQ(status_name(*e.app, dir / "a.wav"), "Done");
  EXPECT_TRUE(fs::exists(dir / "a" / "01 - Track 1.wav"));
}

// Reports come with the recording's path and the task's generation.
exporting::Event report(const fs::path& path, std::uint64_t generation, exporting::ExportStatus status) {
  return exporting::Status{velmorin::state::key_of(path), path, generation, std::move(status)};
}

TEST(Export, SameNamedRecordingsOfTwoFoldersKeepTheirOwnStatus) {
  Editor e;
  const fs::path one = e.folder("one", {"x.wav"});
  const fs::path two = e.folder("two", {"x.wav"});
  e.app->open(one);
  e.scanned(one / "x.wav", level_scan(1000, 60, {}));
  e.app->tick();
  ASSERT_TRUE(e.app->enqueue(one / "x.wav"));
  e.app->open(two);
  e.scanned(two / "x.wav", level_scan(1000, 60, {}));
  e.app->tick();
  ASSERT_TRUE(e.app->enqueue(two / "x.wav"));
  ASSERT_TRUE(e.tasks->try_recv());
  auto second = e.tasks->try_recv();
  ASSERT_TRUE(second);  // queued, not taken for the other folder's
  EXPECT_EQ(second->path, two / "x.wav");

  (void)e.export_events->send(report(one / "x.wav", 0, exporting::Done{one / "x", 1}));
  e.app->tick();
  EXPECT_EQ(status_name(*e.app, one / "x.wav"), "Done");
  EXPECT_EQ(status_name(*e.app, two / "x.wav"), "Queued");
  EXPECT_EQ(e.on_disk(two).recordings.at("x.wav").status, Status::InProgress);
  EXPECT_EQ(e.app->cutlist.peek().recordings.at("x.wav").status, Status::InProgress);
}

TEST(Export, ALateReportOfAnOlderTaskChangesNothing) {
  Editor e;
  const fs::path dir = e.folder("set", {"x.wav"});
  e.app->open(dir);
  e.scanned(dir / "x.wav", level_scan(1000, 60, {}));
  e.app->tick();
  const fs::path x = dir / "x.wav";
  ASSERT_TRUE(e.app->enqueue(x));  // generation 0
  e.app->cancel_exports();
  (void)e.export_events->send(report(x, 0, exporting::Exporting{1, 5, 0}));
  e.app->tick();
  EXPECT_EQ(status_name(*e.app, x), "Cancelled");
  ASSERT_TRUE(e.app->enqueue(x));  // generation 1
  EXPECT_EQ(e.app->exports.peek().at(x).generation, 1u);
  (void)e.export_events->send(report(x, 0, exporting::Cancelled{}));
  (void)e.export_events->send(report(x, 0, exporting::Done{dir / "x", 1}));
  e.app->tick();
  EXPECT_EQ(status_name(*e.app, x), "Queued");
  EXPECT_EQ(e.app->cutlist.peek().recordings.at("x.wav").status, Status::InProgress);
  (void)e.export_events->send(report(x, 1, exporting::Exporting{0, 1, 0}));
  (void)e.export_events->send(report(x, 1, exporting::Done{dir / "x", 1}));
  e.app->tick();
  EXPECT_EQ(status_name(*e.app, x), "Done");
  EXPECT_EQ(e.on_disk(dir).recordings.at("x.wav").status, Status::Exported);
}

TEST(Export, RefusalsAreRecordedAndReported) {
  Editor e;
  const fs::path dir = e.folder("set", {"x.wav", "y.wav"});
  e.app->open(dir);
  e.app->export_current();  // not analysed
  EXPECT_EQ(e.app->banner.peek(), "This recording can't be exported yet (still analysing, or nothing kept).");
  EXPECT_EQ(status_name(*e.app, dir / "x.wav"), "none");
  e.scanned(dir / "x.wav", level_scan(1000, 60, {}));
  e.scanned(dir / "y.wav", level_scan(1000, 60, {}));
  e.app->tick();

  e.app->change_quiet([](RecordingEdit& edit) { edit.head.drop = true; });
  e.app->banner.set(std::nullopt);
  e.app->export_current();
  EXPECT_EQ(e.app->banner.peek(), "This recording can't be exported yet (still analysing, or nothing kept).");
  ASSERT_EQ(status_name(*e.app, dir / "x.wav"), "Failed");
  EXPECT_EQ(std::get<exporting::Failed>(e.app->exports.peek().at(dir / "x.wav").status).message,
            "every track is left out");

  // A worker that is gone takes no task: that is a failure, not a queued export.
  e.tasks.reset();
  EXPECT_FALSE(e.app->enqueue(dir / "y.wav"));
  ASSERT_EQ(status_name(*e.app, dir / "y.wav"), "Failed");
  EXPECT_EQ(std::get<exporting::Failed>(e.app->exports.peek().at(dir / "y.wav").status).message,
            "the export worker has stopped");
}

// Queuing an export used to list the recording's folder on the UI thread, once
// for each recording queued: the worker looks at the folder now, and its
// refusal comes back as the export's failure.
TEST(Export, TheWorkerLooksAtTheFolderAndReportsWhatKeepsTheTracksOut) {
  Editor e;
  const fs::path dir = e.folder("set", {"show.wav", "show.mp3"});
  e.app->open(dir);
  e.scanned(dir / "show.wav", level_scan(1000, 60, {}));
  e.app->tick();
  ASSERT_TRUE(e.app->enqueue(dir / "show.wav"));
  EXPECT_EQ(status_name(*e.app, dir / "show.wav"), "Queued");
  auto task = e.tasks->try_recv();
  ASSERT_TRUE(task);

  const std::atomic<std::uint64_t> cancel{task->generation};
  exporting::run(std::move(*task), cancel, *e.export_events);
  e.app->tick();
  ASSERT_EQ(status_name(*e.app, dir / "show.wav"), "Failed");
  EXPECT_EQ(std::get<exporting::Failed>(e.app->exports.peek().at(dir / "show.wav").status).message,
            "show.wav and show.mp3 would export into the same folder; rename one of them first");
  EXPECT_FALSE(fs::exists(dir / "show"));
}

TEST(Export, TheSettersWriteTheCutlistUnlessNothingChanged) {
  Editor e;
  const fs::path dir = e.folder("set", {"x.wav"});
  e.app->open(dir);
  const fs::path file = dir / "velmorin.cutlist.json";
  struct Case {
    const char* what;
    std::function<void()> call;
    bool writes;
  } cases[] = {
      {"the same profile", [&] { e.app->set_profile(Profile::original()); }, false},
      {"another profile", [&] { e.app->set_profile(Profile::mp3_cbr(256)); }, true},
      {"another bit rate", [&] { e.app->set_profile(Profile::mp3_cbr(320)); }, true},
      {"the same normalisation", [&] { e.app->set_normalize(e.app->cutlist.peek().export_.normalize); }, true},
      {"the same noise setting", [&] { e.app->set_denoise(velmorin_core::export_::Denoise::Off); }, false},
      {"another noise setting", [&] { e.app->set_denoise(velmorin_core::export_::Denoise::Light); }, true},
      {"the same video quality", [&] { e.app->set_video_profile({18}); }, false},
      {"another video quality", [&] { e.app->set_video_profile({23}); }, true},
  };
  for (const auto& c : cases) {
    e.app->wait_for_saves();
    fs::remove(file);
    c.call();
    e.app->wait_for_saves();
    EXPECT_EQ(fs::exists(file), c.writes) << c.what;
  }
  const auto settings = e.on_disk(dir).export_;
  EXPECT_EQ(settings.profile, Profile::mp3_cbr(320));
  EXPECT_EQ(settings.denoise, velmorin_core::export_::Denoise::Light);
  EXPECT_EQ(settings.video.crf, 23);
}

// Whether the process is gone for good: a zombie, never reaped, keeps its entry.
bool reaped(int pid) {
  std::error_code ec;
  return !fs::exists(fmt::format("/proc/{}", pid), ec);
}

TEST(Export, RevealStartsTheFileManagerAndReapsIt) {
  Editor e;
  const fs::path bin = e.scratch / "bin";
  fs::create_directories(bin);
  const fs::path log = e.scratch / "opened";
  jobs_test::write_script(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s %s\\n' $$ \"$1\" > {}.new\nmv {}.new {}\n",
                                                        sh_quote(log), sh_quote(log), sh_quote(log)));
  jobs_test::EnvScope path("PATH", bin.string() + ":" + std::getenv("PATH"));
  const fs::path folder = e.folder("set", {"x.wav"});
  const auto before = e.app->exports.peek().size();
  e.app->reveal_export(folder);
  for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(log));
  std::istringstream opened(jobs_test::read_text(log));
  int pid = 0;
  std::string arg;
  opened >> pid >> arg;
  EXPECT_EQ(arg, folder.string());
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = reaped(pid)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone) << "xdg-open " << pid << " was left a zombie";
  EXPECT_EQ(e.app->exports.peek().size(), before);
  EXPECT_EQ(e.app->banner.peek(), std::nullopt);
}

// ---- Recording files

// GLib reads HOME and XDG_DATA_HOME once per process and finds the Trash
// through them, so after an earlier test of the same process it would look
// in that test's folders, removed with it ("Error trashing file …: No such
// file or directory"). Its own testing hook points it at this test's; it
// keeps the old names alive on purpose (a caller may still hold them).
extern "C" void g_set_user_dirs(const gchar* first_dir_type, ...);

void trash_in(const Editor& e) {
  const std::string home = (e.scratch / "home").string(), data = (e.scratch / "data").string();
  const gchar* old_home = g_get_home_dir();
  const gchar* old_data = g_get_user_data_dir();
  if (old_home == home && old_data == data) return;
  g_set_user_dirs("HOME", home.c_str(), "XDG_DATA_HOME", data.c_str(), nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(old_home);
  __lsan_ignore_object(old_data);
#endif
}

TEST(Files, DeleteMovesTheFileToTheTrashAndSelectsItsNeighbour) {
  Editor e;
  trash_in(e);
  const fs::path dir = e.folder("set", {"1.wav", "2.wav", "3.wav", "4.wav", "5.wav"});
  e.app->open(dir);
  e.app->select(2);
  e.scanned(dir / "3.wav", level_scan(1000, 60, {}));
  e.app->tick();
  e.app->set_title(0, "Three");
  ASSERT_TRUE(e.app->enqueue(dir / "3.wav"));
  e.app->delete_recording(dir / "3.wav");
  EXPECT_EQ(e.app->banner.peek(), "Wait for the export to finish before deleting.");
  ASSERT_TRUE(fs::exists(dir / "3.wav"));
  e.app->cancel_exports();

  e.app->delete_recording(dir / "3.wav");
  EXPECT_FALSE(fs::exists(dir / "3.wav")) << e.app->banner.peek().value_or("");
  const std::string info = trash_info(e, "3.wav");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path=" + (dir / "3.wav").string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  EXPECT_EQ(e.app->selected_path(), dir / "4.wav");
  EXPECT_FALSE(e.on_disk(dir).recordings.contains("3.wav"));
  EXPECT_FALSE(e.app->scans.peek().contains(dir / "3.wav"));
  EXPECT_FALSE(e.app->exports.peek().contains(dir / "3.wav"));

  e.app->select(3);  // the last one
  e.app->delete_recording(dir / "5.wav");
  EXPECT_EQ(e.app->selected_path(), dir / "4.wav");
  // One that is not selected: the selection stays.
  e.app->delete_recording(dir / "1.wav");
  EXPECT_EQ(e.app->selected_path(), dir / "4.wav");
  e.app->delete_recording(dir / "2.wav");
  e.app->delete_recording(dir / "4.wav");
  EXPECT_EQ(e.app->selected.peek(), std::nullopt);
  EXPECT_TRUE(e.app->recordings.peek().empty());

  e.app->delete_recording(dir / "gone.wav");
  ASSERT_TRUE(e.app->banner.peek());
  EXPECT_TRUE(e.app->banner.peek()->starts_with("Could not move gone.wav to the Trash: ")) << *e.app->banner.peek();
}

TEST(Files, RenameMovesTheStateAndTheExportFolderButReplacesNothing) {
  Editor e;
  const fs::path dir = e.folder("set", {"Take1.mp3", "b.mp3", "Outro.mp3"});
  fs::create_directories(dir / "Take1");
  std::ofstream(dir / "Take1" / "01 - Track 1.mp3").put('x');
  e.app->open(dir);
  e.app->select(2);  // Take1.mp3
  ASSERT_EQ(e.app->selected_path(), dir / "Take1.mp3");
  e.app->set_title(0, "Kept");

  struct Refused {
    const char* name;
    const char* banner;
  } refused[] = {
      {"Outro", "There is already a file named “Outro.mp3”."},
      {"b", "There is already a file named “b.mp3”."},
  };
  for (const auto& r : refused) {
    e.app->banner.set(std::nullopt);
    EXPECT_FALSE(e.app->rename_recording(r.name)) << r.name;
    EXPECT_EQ(e.app->banner.peek(), r.banner) << r.name;
  }
  // Beside the recordings only the cutlist and its writers' lock.
  e.app->wait_for_saves();
  EXPECT_EQ(jobs_test::names_in(dir), (std::vector<std::string>{".velmorin.cutlist.lock", "Outro.mp3", "Take1", "Take1.mp3",
                                                                 "b.mp3", "velmorin.cutlist.json"}));

  fs::create_directories(dir / "Busy");
  EXPECT_FALSE(e.app->rename_recording("Busy"));
  EXPECT_EQ(e.app->banner.peek(), "There is already a folder named “Busy”.");
  EXPECT_TRUE(fs::exists(dir / "Take1.mp3"));

  e.app->playhead.set(500);
  e.app->view.update([](auto& v) { v.start = 40; });
  EXPECT_TRUE(e.app->rename_recording("Take1"));  // the same path: nothing at all
  EXPECT_EQ(e.app->playhead.peek(), 500u);
  EXPECT_EQ(e.app->view.peek().start, 40u);

  EXPECT_TRUE(e.app->rename_recording("Intro"));
  EXPECT_TRUE(fs::exists(dir / "Intro.mp3"));
  EXPECT_FALSE(fs::exists(dir / "Take1.mp3"));
  EXPECT_TRUE(fs::exists(dir / "Intro" / "01 - Track 1.mp3"));
  EXPECT_EQ(e.app->selected_path(), dir / "Intro.mp3");
  EXPECT_EQ(e.app->selected.peek(), 1u);  // b, Intro, Outro
  // Loaded from its start and shown from there, where the playhead is.
  EXPECT_EQ(e.app->playhead.peek(), 0u);
  EXPECT_EQ(e.app->view.peek().start, 0u);
  const Cutlist disk = e.on_disk(dir);
  EXPECT_EQ(disk.recordings.at("Intro.mp3").head.title, "Kept");
  EXPECT_FALSE(disk.recordings.contains("Take1.mp3"));
}

TEST(Files, AFlagIsToggledOffToInProgress) {
  Editor e;
  const fs::path dir = e.folder("set", {"x.wav"});
  e.app->open(dir);
  e.app->finish_recording();
  ASSERT_EQ(e.on_disk(dir).recordings.at("x.wav").status, Status::Done);
  e.app->toggle_flag();
  EXPECT_EQ(e.on_disk(dir).recordings.at("x.wav").status, Status::Flagged);
  e.app->toggle_flag();
  EXPECT_EQ(e.on_disk(dir).recordings.at("x.wav").status, Status::InProgress);
}

// ---- Focus

struct FocusTarget : webui::dom::MountedTarget {
  std::vector<std::uint32_t> focused;
  webui::dom::Reply<runtime::Result<webui::dom::Rect>> client_rect(std::uint32_t) override {
    return webui::dom::Reply<runtime::Result<webui::dom::Rect>>::ready(webui::dom::Rect{});
  }
  webui::dom::Reply<runtime::Result<void>> focus(std::uint32_t node) override {
    focused.push_back(node);
    return webui::dom::Reply<runtime::Result<void>>::ready({});
  }
};

// In the turn of the change that asks it, before that change's patch: a key
// pressed once the change shows then finds the root focused.
TEST(Focus, TheRootIsAskedAtOnce) {
  Editor e;
  e.app->focus_root();  // no root: nothing
  auto target = std::make_shared<FocusTarget>();
  e.app->root.set(webui::dom::Mounted(target, 7));
  e.app->focus_root();
  EXPECT_EQ(target->focused, std::vector<std::uint32_t>{7});
}

}  // namespace
