#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/prefs.hpp"
#include "app/review.hpp"
#include "app/state.hpp"
#include "app/tests/support/editor_fixtures.hpp"
#include "app/tests/support/jobs_fixtures.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using editor_test::Editor;
using editor_test::level_scan;
using velmorin::state::App;
using velmorin::state::key_of;
using velmorin_audio::player::Cmd;
using velmorin_core::Status;
using velmorin_core::cutlist::Cutlist;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;

constexpr std::uint32_t kRate = 1000;  // frames per second: frame numbers read as milliseconds

// Ten minutes with three long silences: three suggested splits.
std::shared_ptr<const velmorin_audio::scan::Scan> ten_minutes() {
  return level_scan(kRate, 600, {{100, 103}, {200, 203}, {300, 303}});
}

template <class C>
std::size_t count_of(const std::vector<Cmd>& cmds) {
  return std::size_t(std::count_if(cmds.begin(), cmds.end(), [](const Cmd& c) { return std::holds_alternative<C>(c.kind); }));
}

TEST(KeyOf, IsTheFileNameWithInvalidBytesReplaced) {
  EXPECT_EQ(key_of("/music/a b.wav"), "a b.wav");
  EXPECT_EQ(key_of("/music/caf\xe9.mp3"), "caf\xEF\xBF\xBD.mp3");
  EXPECT_EQ(key_of("/"), "");
}

TEST(Open, SelectsTheFirstRecordingAndWritesItInProgress) {
  Editor e;
  const fs::path dir = e.folder("set", {"b.wav", "A.mp3", "notes.txt"});
  e.app->open(dir);
  ASSERT_EQ(e.app->recordings.peek().size(), 2u);
  EXPECT_EQ(e.app->selected_path(), dir / "A.mp3");
  EXPECT_EQ(e.on_disk(dir).recordings.at("A.mp3").status, Status::InProgress);
  // Not analysed yet: queued, the selected one first.
  auto scanner_queue = e.app->scanner.with_untracked([](const auto& s) { return s.queued(); });
  EXPECT_EQ(scanner_queue, (std::vector<fs::path>{dir / "A.mp3", dir / "b.wav"}));
  EXPECT_EQ(velmorin::state::prefs::last_folder(), dir);

  // A recording's own path opens its folder with it selected.
  e.app->open(dir / "b.wav");
  EXPECT_EQ(e.app->selected_path(), dir / "b.wav");

  e.app->open(e.scratch / "missing" / "x.wav");
  EXPECT_EQ(e.app->banner.peek(), fmt::format("Could not read {}: No such file or directory (os error 2)",
                                              (e.scratch / "missing").string()));
  EXPECT_EQ(e.app->folder.peek(), dir);
}

TEST(Tick, AFirstAnalysisDetectsOnceAndSavesOnlyWhenThatChangedTheEdit) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
  e.app->open(dir);
  e.sent();
  const auto scan = ten_minutes();

  e.scanned(dir / "a.wav", scan);
  e.app->tick();
  Cutlist disk = e.on_disk(dir);
  const RecordingEdit& a = disk.recordings.at("a.wav");
  EXPECT_TRUE(a.detected);
  EXPECT_TRUE(a.silences_detected);
  EXPECT_EQ(a.splits.size(), 3u);
  EXPECT_EQ(a.silences.size(), 3u);
  EXPECT_FALSE(e.app->edited_at.peek());
  EXPECT_TRUE(e.app->current_scan());
  EXPECT_EQ(count_of<Cmd::Load>(e.sent()), 1u);  // the selected one is loaded

  // Another analysis of the same recording finds it detected: nothing written.
  fs::remove(dir / "velmorin.cutlist.json");
  e.scanned(dir / "a.wav", scan);
  e.app->tick();
  EXPECT_FALSE(fs::exists(dir / "velmorin.cutlist.json"));
  EXPECT_EQ(count_of<Cmd::Load>(e.sent()), 1u);  // loaded afresh all the same

  // One that is not selected is detected and saved, but not loaded.
  e.scanned(dir / "b.wav", scan);
  e.app->tick();
  EXPECT_EQ(e.on_disk(dir).recordings.at("b.wav").splits.size(), 3u);
  EXPECT_EQ(count_of<Cmd::Load>(e.sent()), 0u);
  EXPECT_TRUE(e.app->scans.peek().at(dir / "b.wav").ready());
}

TEST(Tick, AnalysesOfTheFolderLeftBehindTouchOnlyTheirAnalysisState) {
  Editor e;
  const fs::path old_dir = e.folder("old", {"X.WAV"});
  const fs::path new_dir = e.folder("new", {"X.WAV"});
  e.app->open(old_dir);
  e.app->open(new_dir);
  e.scanned(old_dir / "X.WAV", ten_minutes());
  e.app->tick();
  const Cutlist disk = e.on_disk(new_dir);
  const RecordingEdit& x = disk.recordings.at("X.WAV");
  EXPECT_FALSE(x.detected);
  EXPECT_TRUE(x.splits.empty());
  EXPECT_FALSE(e.app->cutlist.peek().recordings.at("X.WAV").detected);
  EXPECT_TRUE(e.app->scans.peek().at(old_dir / "X.WAV").ready());
  EXPECT_FALSE(e.app->current_scan());
}

TEST(Tick, AutosavesMoreThan400msAfterTheLastChange) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  auto threshold = [&] { return e.on_disk(dir).recordings.at("a.wav").detect.threshold_db; };
  for (int i = 0; i < 3; ++i) {
    e.app->set_detect_params([](auto& p) { velmorin::state::step_detect(p, velmorin::state::DetectStep::ThresholdDown); });
    e.advance(300ms);
    e.app->tick();
  }
  EXPECT_EQ(threshold(), -45.0f);  // three changes 300 ms apart: none written yet
  e.advance(100ms);
  e.app->tick();
  EXPECT_EQ(threshold(), -45.0f);  // exactly 400 ms is not enough
  e.advance(1ms);
  e.app->tick();
  EXPECT_EQ(threshold(), -54.0f);
  EXPECT_FALSE(e.app->edited_at.peek());
}

TEST(Tick, ReloadsAtMostOnceASecondAndNeverOverAPendingChange) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
  e.app->open(dir);
  auto write_title = [&](const std::string& title) {
    Cutlist c = e.on_disk(dir);
    c.recordings["b.wav"].head.title = title;
    std::this_thread::sleep_for(20ms);  // a new modification time, also on coarse clocks
    ASSERT_TRUE(c.save(dir));
  };
  auto title = [&] {
    const auto r = e.app->cutlist.peek().recordings;
    return r.contains("b.wav") ? r.at("b.wav").head.title : std::string();
  };
  write_title("one");
  e.advance(999ms);
  e.app->tick();
  EXPECT_EQ(title(), "");
  e.advance(1ms);
  e.app->tick();  // looks at the file on the writer
  e.app->wait_for_saves();
  EXPECT_EQ(title(), "one");

  // A pending change holds the poll back until it is written.
  e.advance(900ms);
  e.app->set_detect_params([](auto& p) { p.min_track_secs = 40; });
  write_title("two");
  e.advance(300ms);
  e.app->tick();
  EXPECT_EQ(title(), "one");
  EXPECT_TRUE(e.app->edited_at.peek());
  e.advance(101ms);
  e.app->tick();  // writes, merging the other writer's change in
  e.app->wait_for_saves();
  EXPECT_EQ(title(), "two");
  EXPECT_EQ(e.on_disk(dir).recordings.at("a.wav").detect.min_track_secs, 40.0f);
}

TEST(Tick, ClearsTheBannerAfterMoreThanTenSeconds) {
  Editor e;
  e.app->banner.set("first");
  e.app->tick();
  e.advance(6s);
  e.app->banner.set("second");  // keeps the first one's stamp
  e.app->tick();
  e.advance(4s);
  e.app->tick();
  EXPECT_EQ(e.app->banner.peek(), "second");
  e.advance(1ms);
  e.app->tick();
  EXPECT_EQ(e.app->banner.peek(), std::nullopt);
  EXPECT_EQ(e.app->banner_since.peek(), std::nullopt);
}

TEST(Tick, FollowsThePlayheadWhilePlaying) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  e.scanned(dir / "a.wav", ten_minutes());  // 600000 frames; the view is 20000 wide
  e.app->tick();
  e.player_state->loaded = true;
  auto at = [&](std::uint64_t frame, bool playing) {
    e.player_state->base = frame;
    e.player_state->length = 600000;
    e.player_state->playing = playing;
    e.app->tick();
    return e.app->view.peek().start;
  };
  struct Case {
    std::uint64_t start, position;
    bool playing;
    std::uint64_t want;
  } cases[] = {
      {0, 19399, true, 0},             // inside the first 97 %
      {0, 19400, true, 18800},         // at 97 %: the playhead moves to 3 %
      {0, 19400, false, 0},            // paused: never moves
      {50000, 10000, true, 9400},      // left of the view
      {0, 599000, true, 580000},       // near the end: the last full width
      {1000, 300, true, 0},            // 3 % before the playhead would be negative
  };
  for (const auto& c : cases) {
    e.app->view.set({c.start, 20.0});
    EXPECT_EQ(at(c.position, c.playing), c.want) << c.start << " " << c.position;
    EXPECT_EQ(e.app->playhead.peek(), c.position);
  }
}

// The assistant server writes the same file from another process while a
// change of the window waits for the autosave: both changes must survive.
TEST(Saving, KeepsAnotherWritersChangeMadeWhileOneOfOursWaits) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
  e.app->open(dir);
  e.app->set_title(0, "Ours");  // written at once: the file is as we last saw it
  e.app->set_detect_params([](auto& p) { p.min_silence_secs = 2.5f; });  // pending
  std::this_thread::sleep_for(20ms);
  jobs_test::run("python3 -c '\n"
                 "import json, sys, os\n"
                 "p = sys.argv[1]\n"
                 "d = json.load(open(p))\n"
                 "e = dict(d[\"recordings\"][\"a.wav\"])\n"
                 "e[\"head\"] = {\"title\": \"Theirs\", \"drop\": False}\n"
                 "d[\"recordings\"][\"b.wav\"] = e\n"
                 "open(p + \".new\", \"w\").write(json.dumps(d, indent=2))\n"
                 "os.rename(p + \".new\", p)\n' " +
                 jobs_test::sh_quote(dir / "velmorin.cutlist.json"));
  e.advance(401ms);
  e.app->tick();
  const Cutlist disk = e.on_disk(dir);
  EXPECT_EQ(disk.recordings.at("a.wav").head.title, "Ours");
  EXPECT_EQ(disk.recordings.at("a.wav").detect.min_silence_secs, 2.5f);
  ASSERT_TRUE(disk.recordings.contains("b.wav"));
  EXPECT_EQ(disk.recordings.at("b.wav").head.title, "Theirs");
  EXPECT_EQ(e.app->cutlist.peek(), disk);  // and the window now shows both

  // The next write with nothing new on disk is a plain one.
  e.app->set_title(0, "Ours again");
  EXPECT_EQ(e.on_disk(dir).recordings.at("b.wav").head.title, "Theirs");
}

// Of one recording changed by both writers, the later write wins whole: the
// window's pending change is written over the server's entry of that same
// recording, while the server's change of another recording stays.
TEST(Saving, ARecordingChangedOnBothSidesKeepsTheLaterWrite) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
  e.app->open(dir);
  e.app->set_title(0, "Ours");
  e.app->set_detect_params([](auto& p) { p.min_silence_secs = 2.5f; });  // pending
  jobs_test::run("python3 -c '\n"
                 "import json, sys, os\n"
                 "p = sys.argv[1]\n"
                 "d = json.load(open(p))\n"
                 "d[\"recordings\"][\"a.wav\"][\"head\"] = {\"title\": \"Theirs\"}\n"
                 "d[\"recordings\"][\"b.wav\"] = {\"status\": \"Done\"}\n"
                 "open(p + \".new\", \"w\").write(json.dumps(d, indent=2))\n"
                 "os.rename(p + \".new\", p)\n' " +
                 jobs_test::sh_quote(dir / "velmorin.cutlist.json"));
  e.advance(401ms);
  e.app->tick();
  const Cutlist disk = e.on_disk(dir);
  EXPECT_EQ(disk.recordings.at("a.wav").head.title, "Ours");
  EXPECT_EQ(disk.recordings.at("a.wav").detect.min_silence_secs, 2.5f);
  EXPECT_EQ(disk.recordings.at("b.wav").status, Status::Done);
}

// A writer that keeps the cutlist's lock past the wait makes the save fail
// with a message, and nothing is written over what it may be writing.
TEST(Saving, ALockHeldTooLongIsASaveErrorAndNothingIsWritten) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  e.app->wait_for_saves();
  const auto before = jobs_test::read_text(dir / "velmorin.cutlist.json");
  // flock(1) holds the lock until its standard input ends.
  runtime::process::Command holder("flock");
  holder.args({(dir / ".velmorin.cutlist.lock").string(), "-c", "echo held; read line || true"})
      .in(runtime::process::Stdio::Pipe)
      .out(runtime::process::Stdio::Pipe);
  auto child = holder.spawn();
  ASSERT_TRUE(child) << child.error().full();
  auto in = child->take_stdin();
  runtime::process::LineReader out(std::move(*child->take_stdout()));
  auto line = out.next();
  ASSERT_TRUE(line && *line && **line == "held");

  e.app->set_title(0, "Ours");
  e.app->wait_for_saves();
  ASSERT_TRUE(e.app->banner.peek());
  EXPECT_EQ(*e.app->banner.peek(), "Could not save the cutlist: timed out after 5000 ms waiting for another writer's lock on " +
                                       (dir / ".velmorin.cutlist.lock").string());
  EXPECT_EQ(jobs_test::read_text(dir / "velmorin.cutlist.json"), before);
  in->close();
  ASSERT_TRUE(child->wait());

  // Once it is free the next change is written, with the title before it.
  e.app->banner.set(std::nullopt);
  e.app->toggle_drop(0);
  e.app->wait_for_saves();
  EXPECT_EQ(e.app->banner.peek(), std::nullopt);
  EXPECT_EQ(e.on_disk(dir).recordings.at("a.wav").head.title, "Ours");
  EXPECT_TRUE(e.on_disk(dir).recordings.at("a.wav").head.drop);
}

// The write fails on the writer; its message shows on the next tick.
TEST(Saving, AFailedWriteIsReportedOnceAndNotRetried) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  e.app->wait_for_saves();
  // A folder in the file's place: no rename can replace it, not even as root.
  const fs::path file = dir / "velmorin.cutlist.json";
  fs::remove(file);
  fs::create_directories(file / "in the way");
  e.app->set_title(0, "x");
  e.app->wait_for_saves();
  ASSERT_TRUE(e.app->banner.peek());
  EXPECT_TRUE(e.app->banner.peek()->starts_with("Could not save the cutlist: ")) << *e.app->banner.peek();
  EXPECT_FALSE(e.app->edited_at.peek());
  fs::remove_all(file);
  e.app->save_now();  // nothing pending: no file touched
  runtime::writer::documents().wait();
  EXPECT_FALSE(fs::exists(file));
}

// Another process that holds the cutlist's lock until the test closes its
// input, then runs `then` (a shell command) before letting go.
struct LockHolder {
  explicit LockHolder(const fs::path& dir, const std::string& then = "true") {
    runtime::process::Command holder("flock");
    holder.args({(dir / ".velmorin.cutlist.lock").string(), "-c", "echo held; read line || true; " + then})
        .in(runtime::process::Stdio::Pipe)
        .out(runtime::process::Stdio::Pipe);
    auto started = holder.spawn();
    EXPECT_TRUE(started) << started.error().full();
    child.emplace(std::move(*started));
    in = child->take_stdin();
    runtime::process::LineReader out(std::move(*child->take_stdout()));
    auto line = out.next();
    EXPECT_TRUE(line && *line && **line == "held");
  }
  void release() {
    in->close();
    EXPECT_TRUE(child->wait());
  }
  std::optional<runtime::process::Child> child;
  std::optional<runtime::process::Pipe> in;
};

// Another writer's change comes in by one rule, whether the once-a-second
// look at the file finds it or a write of ours merges it in: the recording
// they changed loses its undo history (its steps would undo over their
// change), and the selection goes with it when it is the selected one; a
// recording they did not touch keeps its steps.
TEST(Saving, AnotherWritersChangeCostsTheUndoStepsOfTheRecordingItChangedOnly) {
  struct Case {
    const char* name;
    const char* theirs;  // the recording the other writer titles
    bool by_write;       // taken in by a write of ours, else by the look
  };
  for (const Case& c : {Case{"the look, another recording", "b.wav", false},
                        Case{"a write, another recording", "b.wav", true},
                        Case{"the look, the selected recording", "a.wav", false}}) {
    SCOPED_TRACE(c.name);
    Editor e;
    const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
    e.app->open(dir);
    e.app->select(1);
    e.app->set_title(0, "Bee");
    e.app->select(0);
    e.app->set_title(0, "Ay");
    e.app->active_track.set(0);
    e.app->wait_for_saves();
    auto depth = [&](const std::string& key) {
      const auto h = e.app->history.peek();
      return h.contains(key) ? h.at(key).undo_depth() : 0u;
    };
    ASSERT_EQ(depth("a.wav"), 1u);
    ASSERT_EQ(depth("b.wav"), 1u);

    Cutlist disk = e.on_disk(dir);
    disk.recordings[c.theirs].head.title = "Theirs";
    ASSERT_TRUE(disk.save(dir));
    if (c.by_write) {
      e.app->set_detect_params([](auto& p) { p.min_track_secs = 40; });
      e.advance(401ms);
    } else {
      e.advance(1s);
    }
    e.app->tick();
    e.app->wait_for_saves();

    EXPECT_EQ(e.app->cutlist.peek().recordings.at(c.theirs).head.title, "Theirs");
    const std::string untouched = std::string(c.theirs) == "a.wav" ? "b.wav" : "a.wav";
    EXPECT_EQ(depth(c.theirs), 0u);
    EXPECT_EQ(depth(untouched), 1u);
    EXPECT_EQ(e.app->active_track.peek(), std::string(c.theirs) == "a.wav" ? std::nullopt : std::optional<std::size_t>(0));
    if (untouched == "a.wav") {
      // The step kept undoes our own title, and theirs stays.
      e.app->undo();
      EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").head.title, "");
      EXPECT_EQ(e.app->cutlist.peek().recordings.at("b.wav").head.title, "Theirs");
    }
  }
}

// A change made while the writer waits for the lock is neither reverted when
// the write's merged document comes back nor left unwritten, and another
// writer's change that the write merged in stays too.
TEST(Saving, AChangeMadeWhileAWriteIsOnTheWriterSurvivesItsReport) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav", "b.wav"});
  e.app->open(dir);
  e.app->wait_for_saves();
  // Theirs is written while our write waits for the lock.
  LockHolder holder(dir, "python3 -c '\n"
                         "import json, sys, os\n"
                         "p = sys.argv[1]\n"
                         "d = json.load(open(p))\n"
                         "d[\"recordings\"][\"b.wav\"] = {\"head\": {\"title\": \"Theirs\"}}\n"
                         "open(p + \".new\", \"w\").write(json.dumps(d, indent=2))\n"
                         "os.rename(p + \".new\", p)\n' " +
                             jobs_test::sh_quote(dir / "velmorin.cutlist.json"));
  e.app->set_title(0, "Ours");  // on the writer, waiting for the lock
  e.app->toggle_drop(0);        // made while it waits
  e.app->tick();
  EXPECT_TRUE(e.app->cutlist.peek().recordings.at("a.wav").head.drop);
  holder.release();
  e.app->wait_for_saves();
  const Cutlist disk = e.on_disk(dir);
  EXPECT_EQ(disk.recordings.at("a.wav").head.title, "Ours");
  EXPECT_TRUE(disk.recordings.at("a.wav").head.drop);
  ASSERT_TRUE(disk.recordings.contains("b.wav"));
  EXPECT_EQ(disk.recordings.at("b.wav").head.title, "Theirs");
  EXPECT_EQ(e.app->cutlist.peek(), disk);
  // Both of our changes are still one undo step each.
  e.app->undo();
  EXPECT_FALSE(e.app->cutlist.peek().recordings.at("a.wav").head.drop);
  EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").head.title, "Ours");
}

TEST(Saving, QuickChangesEndAsTheLaterDocumentOnDisk) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  for (int i = 0; i < 20; ++i) {
    e.app->set_title(0, fmt::format("title {}", i));
    if (i % 3 == 0) e.app->tick();
  }
  e.app->wait_for_saves();
  EXPECT_EQ(e.on_disk(dir).recordings.at("a.wav").head.title, "title 19");
  EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").head.title, "title 19");
  EXPECT_EQ(e.app->banner.peek(), std::nullopt);
}

// A second writer that takes the cutlist's lock next after the editor's
// write: that write's temporary file appears while the editor holds the lock,
// so once the file has appeared this one waits for the lock and, holding it,
// gives the first recording `title` (as long as the editor's, so the file
// keeps its size). With `same_tick` its file also gets the editor's
// modification time, as a write within one tick of a coarse file-system
// clock does.
class NextWriter {
 public:
  NextWriter(const fs::path& dir, std::string title, bool same_tick) : watch_(::inotify_init1(IN_CLOEXEC)) {
    if (watch_ < 0 || ::inotify_add_watch(watch_, dir.c_str(), IN_CREATE) < 0) {
      failure_ = fmt::format("no watch on the folder: {}", std::strerror(errno));
      return;
    }
    thread_ = std::thread([this, dir, title = std::move(title), same_tick] { failure_ = write(dir, title, same_tick); });
  }
  ~NextWriter() {
    if (thread_.joinable()) thread_.join();
    if (watch_ >= 0) ::close(watch_);
  }
  // Waits for its write; what went wrong in it, empty when nothing did.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  std::string write(const fs::path& dir, const std::string& title, bool same_tick) const {
    alignas(inotify_event) char events[4096];
    if (::read(watch_, events, sizeof events) <= 0) return fmt::format("no file appeared: {}", std::strerror(errno));
    auto lock = runtime::fs::lock_exclusive(dir / velmorin_core::cutlist::kLockFileName, 5s);
    if (!lock) return lock.error().full();
    const fs::path file = dir / velmorin_core::cutlist::kFileName;
    struct ::stat ours {}, theirs {};
    if (::stat(file.c_str(), &ours) != 0) return "the editor's file is gone";
    auto document = Cutlist::load(dir);
    if (!document) return document.error().full();
    document->recordings["a.wav"].head.title = title;
    if (auto saved = document->save(dir); !saved) return saved.error().full();
    if (same_tick) {
      const ::timespec times[2] = {{0, UTIME_OMIT}, ours.st_mtim};
      if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) return fmt::format("utimensat: {}", std::strerror(errno));
    }
    if (::stat(file.c_str(), &theirs) != 0 || theirs.st_size != ours.st_size) return "the file changed its size";
    return {};
  }

  int watch_;
  std::string failure_;
  std::thread thread_;
};

// Another writer's change, written right after the editor's write let go of
// the lock, is not taken for the editor's own: the once-a-second look loads
// it, even when it leaves the file's size and, on a coarse clock, its time as
// they were. The editor's own write is what it last saw of the file, so that
// write alone never makes it load the file again.
TEST(Saving, AWriteRightAfterOursIsReloadedWhileOursIsNot) {
  for (const bool same_tick : {false, true}) {
    SCOPED_TRACE(same_tick ? "written in the same tick of the clock" : "written at a time of its own");
    Editor e;
    const fs::path dir = e.folder("set", {"a.wav"});
    e.app->open(dir);
    e.app->set_title(0, "Ours");
    e.app->wait_for_saves();
    EXPECT_EQ(e.app->cutlist_seen.peek(), velmorin::state::cutlist_stamp(dir));

    NextWriter theirs(dir, "Hers", same_tick);
    e.app->set_title(0, "Mine");
    e.app->wait_for_saves();
    ASSERT_EQ(theirs.join(), "");
    EXPECT_EQ(e.on_disk(dir).recordings.at("a.wav").head.title, "Hers");
    EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").head.title, "Mine");
    e.advance(1s);
    e.app->tick();
    e.app->wait_for_saves();
    EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").head.title, "Hers");
  }
}

// Opening another folder first writes what is pending, and what waits behind
// a write on the writer, into the folder it was made in.
TEST(Saving, SwitchingFoldersWritesTheOldFoldersPendingChangeThere) {
  Editor e;
  const fs::path one = e.folder("one", {"a.wav"});
  const fs::path two = e.folder("two", {"a.wav"});
  e.app->open(one);
  e.app->set_title(0, "first");
  e.app->set_title(0, "second");  // behind the first write
  e.app->set_detect_params([](auto& p) { p.min_track_secs = 40; });  // waiting for the autosave
  e.app->open(two);
  const Cutlist old_folder = e.on_disk(one);
  EXPECT_EQ(old_folder.recordings.at("a.wav").head.title, "second");
  EXPECT_EQ(old_folder.recordings.at("a.wav").detect.min_track_secs, 40.0f);
  e.app->wait_for_saves();
  const Cutlist new_folder = e.on_disk(two);
  EXPECT_EQ(new_folder.recordings.at("a.wav").head.title, "");
  EXPECT_NE(new_folder.recordings.at("a.wav").detect.min_track_secs, 40.0f);
  EXPECT_EQ(e.app->cutlist.peek(), new_folder);
}

// "caf\xe9.mp3" and "caf\xe8.mp3" both have the key "caf\uFFFD.mp3".
TEST(Keys, OnlyTheFirstOfTwoCollidingNamesIsEditable) {
  Editor e;
  const fs::path dir = e.folder("set", {"caf\xe8.mp3", "caf\xe9.mp3"});
  e.app->open(dir);
  // Both names list as "caf\uFFFD.mp3": their order is the directory's own.
  const fs::path second = e.app->recordings.peek().at(1).path;
  e.app->set_title(0, "first");
  e.app->select(1);
  EXPECT_EQ(e.app->current_key(), std::nullopt);
  EXPECT_EQ(e.app->banner.peek(), "caf\xEF\xBF\xBD.mp3 can't be edited: its name isn't valid UTF-8.");
  e.app->set_title(0, "second");
  e.scanned(second, ten_minutes());
  e.app->tick();
  const Cutlist disk = e.on_disk(dir);
  const RecordingEdit& only = disk.recordings.at("caf\xEF\xBF\xBD.mp3");
  EXPECT_EQ(only.head.title, "first");
  EXPECT_FALSE(only.detected);
}

// A recording with an analysis, selected, with splits at 10, 20 and 30 s
// (confirmed, suggested, suggested) in a 60 s recording.
struct Review : ::testing::Test {
  void SetUp() override {
    dir = e.folder("set", {"a.wav"});
    e.app->open(dir);
    e.scanned(dir / "a.wav", level_scan(kRate, 60, {}));
    e.app->tick();
    e.app->change([](RecordingEdit& r) {
      r.splits = {Split{10000, SplitState::Confirmed, {}, {}}, Split{20000, SplitState::Suggested, {}, {}},
                  Split{30000, SplitState::Suggested, {}, {}}};
    });
    e.app->history.set({});
    e.sent();
  }
  std::vector<std::uint64_t> frames() {
    std::vector<std::uint64_t> out;
    const Cutlist c = e.app->cutlist.peek();
    for (const auto& s : c.recordings.at("a.wav").splits) out.push_back(s.at);
    return out;
  }
  std::pair<std::optional<std::size_t>, std::optional<std::size_t>> selection() {
    return {e.app->selection.peek(), e.app->active_track.peek()};
  }
  Editor e;
  fs::path dir;
};

constexpr std::optional<std::size_t> none = std::nullopt;
using Sel = std::pair<std::optional<std::size_t>, std::optional<std::size_t>>;

TEST_F(Review, EachCommandLeavesTheSelectionAsTheTableSays) {
  e.app->active_track.set(3);
  e.app->select_split(1, false);
  EXPECT_EQ(selection(), Sel(1, none));
  e.app->select_split(7, false);  // past the last split: nothing
  EXPECT_EQ(selection(), Sel(1, none));

  e.app->step_split(true);
  EXPECT_EQ(selection(), Sel(2, none));
  e.app->step_split(true);  // past the end
  EXPECT_EQ(selection(), Sel(2, none));

  e.app->selection.set(none);
  e.app->playhead.set(25000);
  e.app->confirm_and_next();  // no selection: the first suggested split after the playhead
  EXPECT_EQ(selection(), Sel(2, none));
  e.app->confirm_and_next();  // confirms 2, wraps to the suggested split 1
  EXPECT_EQ(selection(), Sel(1, none));

  e.app->active_track.set(0);
  e.app->nudge_split(1.0);
  EXPECT_EQ(selection(), Sel(1, 0));
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{10000, 21000, 30000}));

  e.app->playhead.set(45000);
  e.app->add_split_at_playhead();
  EXPECT_EQ(selection(), Sel(3, 3));

  e.app->play_track(2);
  EXPECT_EQ(selection(), Sel(1, none));
  e.app->play_track(0);
  EXPECT_EQ(selection(), Sel(none, none));

  e.app->begin_drag(2);
  EXPECT_EQ(selection(), Sel(2, none));
  e.app->drag_to(5000);  // past its neighbour: the selection follows it
  EXPECT_EQ(selection(), Sel(0, none));
  e.app->end_drag();

  e.app->selection.set(3);
  e.app->delete_split();
  EXPECT_EQ(e.app->active_track.peek(), none);

  e.app->active_track.set(1);
  e.app->redetect();
  EXPECT_EQ(selection(), Sel(none, 1));
}

TEST_F(Review, PlayingAroundASplitStartsThreeSecondsBefore) {
  e.app->select_split(0, true);
  auto cmds = e.sent();
  ASSERT_EQ(count_of<Cmd::PlayRange>(cmds), 1u);
  auto range = std::get<Cmd::PlayRange>(cmds.back().kind);
  EXPECT_EQ(range.start, 7000u);
  EXPECT_EQ(range.end, 13000u);
  EXPECT_EQ(e.app->playhead.peek(), 7000u);
  EXPECT_EQ(e.app->view.peek().start, 0u);  // centred on 10 s with a 20 s width
}

TEST_F(Review, NudgesAndDragsStayInsideTheRecording) {
  e.app->begin_drag(0);
  e.app->drag_to(0);
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{1, 20000, 30000}));
  e.app->drag_to(25000);  // past its neighbour: the selection follows it
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{20000, 25000, 30000}));
  EXPECT_EQ(e.app->selection.peek(), 1u);
  e.app->drag_to(10'000'000);
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{20000, 30000, 59999}));
  EXPECT_EQ(e.app->selection.peek(), 2u);
  e.app->drag_to(30000);  // exactly onto a neighbour: one split stays there
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{20000, 30000}));
  EXPECT_EQ(e.app->selection.peek(), 1u);
  e.app->end_drag();
  e.app->undo();  // the whole drag is one step
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{10000, 20000, 30000}));

  e.app->selection.set(0);
  e.app->nudge_split(-20.0);
  EXPECT_EQ(frames().front(), 1u);
  e.app->selection.set(2);
  e.app->nudge_split(1000.0);
  EXPECT_EQ(frames().back(), 59999u);
}

TEST_F(Review, APressWithoutMovementRecordsNothing) {
  e.app->begin_drag(1);
  e.app->end_drag();
  EXPECT_TRUE(e.app->history.peek().empty() || e.app->history.peek().at("a.wav").undo_depth() == 0);
  EXPECT_FALSE(e.app->dragging());
}

TEST_F(Review, UndoKeepsAtMost500Steps) {
  e.app->folder.set(std::nullopt);  // a thousand saves would only slow the test down
  e.app->selection.set(0);
  for (int i = 0; i < 520; ++i) e.app->nudge_split(i % 2 ? 0.001 : -0.001);
  EXPECT_EQ(e.app->history.peek().at("a.wav").undo_depth(), 500u);
  int undone = 0;
  while (e.app->history.with_untracked([](const auto& h) { return h.at("a.wav").undo_depth(); }) > 0) {
    e.app->undo();
    ++undone;
  }
  EXPECT_EQ(undone, 500);
  e.app->undo();  // nothing left: nothing happens
  EXPECT_EQ(e.app->history.peek().at("a.wav").redo_depth(), 500u);
}

TEST_F(Review, UndoSelectsTheFirstDifferingSplitWithoutPlaying) {
  e.app->playhead.set(15000);
  e.app->add_split_at_playhead();
  e.sent();
  e.app->undo();
  EXPECT_EQ(frames(), (std::vector<std::uint64_t>{10000, 20000, 30000}));
  EXPECT_EQ(selection(), Sel(1, none));
  EXPECT_EQ(count_of<Cmd::PlayRange>(e.sent()), 0u);
  e.app->apply_history(false);
  EXPECT_EQ(frames().size(), 4u);
}

// A recording holding the most splits it may hold takes no new one from the
// playhead: the banner says why and the splits stay; a split already at the
// playhead is still confirmed there.
TEST_F(Review, ARecordingFullOfSplitsTakesNoMoreFromThePlayhead) {
  using velmorin_core::edit::kMaxSplits;
  e.app->change([](RecordingEdit& r) {
    r.splits.clear();
    for (std::uint64_t i = 1; i <= kMaxSplits; ++i) r.splits.push_back(Split{i * 200, SplitState::Suggested, {}, {}});
  });
  e.app->playhead.set(301);
  e.app->add_split_at_playhead();
  EXPECT_EQ(e.app->banner.peek(), fmt::format("A recording holds at most {} splits.", kMaxSplits));
  EXPECT_EQ(frames().size(), kMaxSplits);
  EXPECT_EQ(frames()[1], 400u);

  e.app->playhead.set(400);
  e.app->add_split_at_playhead();
  EXPECT_EQ(frames().size(), kMaxSplits);
  EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").splits[1].state, SplitState::Confirmed);
  EXPECT_EQ(selection(), Sel(1, 1));
}

TEST_F(Review, TitlesDropsAndSilencesAreOneStepEach) {
  e.app->selection.set(1);
  e.app->edit_title(std::nullopt);
  EXPECT_EQ(e.app->editing_title.peek(), 2u);  // the track that starts at the selected split
  e.app->set_title(2, "  Song two \n");
  e.app->toggle_drop(std::nullopt);
  auto edit = e.app->cutlist.peek().recordings.at("a.wav");
  EXPECT_EQ(edit.splits[1].track.title, "Song two");
  EXPECT_TRUE(edit.splits[1].track.drop);
  EXPECT_EQ(e.app->history.peek().at("a.wav").undo_depth(), 2u);
  EXPECT_EQ(e.app->apply_tracklist("1. One\n2. Two\n3. Three\n4. Four\n5. Five\n"), 3u);
  EXPECT_EQ(e.app->cutlist.peek().recordings.at("a.wav").head.title, "One");
  e.app->toggle_silence();  // no silence here: no step
  EXPECT_EQ(e.app->history.peek().at("a.wav").undo_depth(), 3u);
}

TEST_F(Review, TheDetectionSteppersStopAtTheirBounds) {
  using velmorin::state::DetectStep;
  auto detect = [&] { return e.app->cutlist.peek().recordings.at("a.wav").detect; };
  auto step = [&](DetectStep s) { e.app->set_detect_params([&](auto& p) { velmorin::state::step_detect(p, s); }); };
  e.app->set_detect_params([](auto& p) { p.threshold_db = -9; p.min_silence_secs = 0.5f; });
  step(DetectStep::ThresholdUp);
  EXPECT_EQ(detect().threshold_db, -6.0f);
  step(DetectStep::ThresholdUp);
  EXPECT_EQ(detect().threshold_db, -6.0f);
  e.app->set_detect_params([](auto& p) { p.threshold_db = -7; });
  step(DetectStep::ThresholdUp);
  EXPECT_EQ(detect().threshold_db, -6.0f);
  step(DetectStep::MinSilenceDown);
  EXPECT_EQ(detect().min_silence_secs, 0.25f);
  step(DetectStep::MinSilenceDown);
  EXPECT_EQ(detect().min_silence_secs, 0.25f);
  e.app->set_detect_params([](auto& p) { p.min_silence_secs = 0.4f; });
  step(DetectStep::MinSilenceDown);
  EXPECT_EQ(detect().min_silence_secs, 0.25f);
  step(DetectStep::ThresholdDown);
  step(DetectStep::MinSilenceUp);
  EXPECT_EQ(detect().threshold_db, -9.0f);
  EXPECT_EQ(detect().min_silence_secs, 0.5f);
  // Settings are no undo step and detect nothing.
  EXPECT_EQ(frames().size(), 3u);
  EXPECT_TRUE(e.app->history.peek().empty());
}

TEST(DetectOnce, TagsTheSilencesOfAnEditWhoseSplitsWereDetected) {
  const auto scan = ten_minutes();
  RecordingEdit edit;
  edit.detected = true;
  edit.splits = {Split{42, SplitState::Confirmed, {}, {}}};
  EXPECT_TRUE(velmorin::review::detect_once(edit, *scan));
  EXPECT_EQ(edit.splits.size(), 1u);
  EXPECT_EQ(edit.silences.size(), 3u);
  const RecordingEdit done = edit;
  edit.detect.threshold_db = -10;
  EXPECT_FALSE(velmorin::review::detect_once(edit, *scan));
  edit.detect = done.detect;
  EXPECT_EQ(edit, done);
}

TEST(Viewport, SeekNudgeZoomAndScroll) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  e.app->seek(5000, false);  // no analysis: nothing
  EXPECT_EQ(e.app->playhead.peek(), 0u);
  e.scanned(dir / "a.wav", level_scan(kRate, 90, {}));
  e.app->tick();
  e.app->seek(1'000'000, false);
  EXPECT_EQ(e.app->playhead.peek(), 90000u);
  EXPECT_EQ(e.app->view.peek().start, 70000u);
  e.app->seek(3000, false);
  e.app->nudge(-5);
  EXPECT_EQ(e.app->playhead.peek(), 0u);
  e.app->zoom(10);
  EXPECT_EQ(e.app->view.peek().width, 90.0);
  e.app->zoom(0.01);
  EXPECT_EQ(e.app->view.peek().width, 2.0);
  e.app->scroll_view(-5000);
  EXPECT_EQ(e.app->view.peek().start, 0u);
  e.app->scroll_view(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(e.app->view.peek().start, 88000u);
}

TEST(Viewport, FitSidebarAndSelectOffset) {
  Editor e;
  e.app->fit_sidebar();
  EXPECT_EQ(e.app->sidebar_width.peek(), 294.0);
  const fs::path dir = e.folder("set", {"a.wav", "b.wav", std::string(200, 'x') + ".wav"});
  e.app->open(dir);
  e.app->fit_sidebar();
  EXPECT_EQ(e.app->sidebar_width.peek(), 900.0);
  runtime::writer::documents().wait();
  EXPECT_EQ(jobs_test::read_text(*velmorin::state::prefs::width_file()), "900");
  e.app->select_offset(-1);
  EXPECT_EQ(e.app->selected.peek(), 0u);
  e.app->select_offset(5);
  EXPECT_EQ(e.app->selected.peek(), 2u);
}

TEST(Viewport, WantedSkipsFollowTheirCells) {
  Editor e;
  const fs::path dir = e.folder("set", {"a.wav"});
  e.app->open(dir);
  webui::Memo<std::vector<std::pair<std::uint64_t, std::uint64_t>>> skips([app = *e.app] { return app.wanted_skips(); });
  EXPECT_TRUE(skips.get().empty());
  e.app->toggle_preview();
  EXPECT_TRUE(skips.get().empty());
  e.app->change([](RecordingEdit& r) {
    r.splits = {Split{1000, SplitState::Confirmed, {}, {}}};
    r.head.drop = true;
  });
  EXPECT_EQ(skips.get(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1000}}));
}

TEST(Prefs, TheSidebarWidthIsAWholeNumberWithoutALineEnd) {
  Editor e;
  namespace prefs = velmorin::state::prefs;
  EXPECT_EQ(prefs::sidebar_width(), std::nullopt);
  EXPECT_EQ(e.app->sidebar_width.peek(), 280.0);
  struct Case {
    double width;
    const char* text;
  } cases[] = {{312.4, "312"}, {312.6, "313"}, {312.5, "312"}, {313.5, "314"}, {-50, "-50"}};
  for (const auto& c : cases) {
    prefs::remember_sidebar_width(c.width);
    runtime::writer::documents().wait();
    EXPECT_EQ(jobs_test::read_text(*prefs::width_file()), c.text);
  }
  struct Read {
    const char* text;
    std::optional<double> width;
  } reads[] = {{" 312\n", 312.0}, {"wide", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
               {"-infinity", std::nullopt}, {"+1e2", 100.0}, {"", std::nullopt}};
  for (const auto& r : reads) {
    ASSERT_TRUE(runtime::fs::write_file(*prefs::width_file(), r.text));
    EXPECT_EQ(prefs::sidebar_width(), r.width) << r.text;
  }
  auto stored = [](const char* text) {
    return [text] {
      fs::create_directories(prefs::width_file()->parent_path());
      ASSERT_TRUE(runtime::fs::write_file(*prefs::width_file(), text));
    };
  };
  EXPECT_EQ(Editor(stored("NaN")).app->sidebar_width.peek(), 280.0);
  EXPECT_EQ(Editor(stored("312")).app->sidebar_width.peek(), 312.0);
}

TEST(Prefs, AGermanLocaleReadsAndWritesTheSame) {
  Editor e;
  namespace prefs = velmorin::state::prefs;
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locales-all is not installed";
  prefs::remember_sidebar_width(312.5);
  runtime::writer::documents().wait();
  const std::string written = jobs_test::read_text(*prefs::width_file());
  ASSERT_TRUE(runtime::fs::write_file(*prefs::width_file(), "312.75"));
  const auto read = prefs::sidebar_width();
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(written, "312");
  EXPECT_EQ(read, 312.75);
}

TEST(Prefs, TheLastFolderMustStillBeAFolder) {
  Editor e;
  namespace prefs = velmorin::state::prefs;
  EXPECT_EQ(prefs::last_folder(), std::nullopt);
  const fs::path dir = e.folder("set", {});
  prefs::remember_folder(dir);  // creates "corvanel"
  runtime::writer::documents().wait();
  EXPECT_EQ(jobs_test::read_text(*prefs::file()), dir.string());
  EXPECT_EQ(prefs::last_folder(), dir);
  ASSERT_TRUE(runtime::fs::write_file(*prefs::file(), dir.string() + "\n"));
  EXPECT_EQ(prefs::last_folder(), dir);
  fs::remove(dir);
  EXPECT_EQ(prefs::last_folder(), std::nullopt);
}

}  // namespace
