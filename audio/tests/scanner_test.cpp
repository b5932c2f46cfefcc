/*
 * Runs a real scanner thread on audio files made on the spot and checks which events come back and
 * in what order. The tests poll events into an Events list, turn them into short strings and
 * compare whole sequences, so an event too many, missing or out of place fails the test. Where a
 * queue has to change at a known moment, a Gate holds the scanner inside one job: wait for its
 * Started event, change the queue, then open the gate. Tests that need generated audio are skipped
 * when the command line tools for it are missing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "audio/scan.hpp"
#include "audio/scanner.hpp"
#include "audio/tests/support/oracle.hpp"
#include "runtime/thread.hpp"

namespace {

namespace fs = std::filesystem;
namespace oracle = velmorin_audio::oracle;
using velmorin_audio::scanner::ScanEvent;
using velmorin_audio::scanner::Scanner;

// Only guards against a hang; every wait below ends on an event, not on time.
constexpr auto kHangGuard = std::chrono::seconds(120);

bool have_tools() { return oracle::have_all({"sox", "lame", "ffmpeg", "python3"}); }

using velmorin_audio::oracle::must;

using velmorin_audio::oracle::CacheHome;

// "Started a.wav", "Progress a.wav", "Scanned a.wav", "Failed a.wav: why",
// "Loudness a.wav".
std::string describe(const ScanEvent& e) {
  // Only the last path component is kept, so files within one test need distinct names to be told
  // apart.
  const std::string name = e.path().filename().string();
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Exactly one branch survives for each event type. A new type in the variant needs its own
        // line here, or the lambda would reach its end without returning a string.
        if constexpr (std::is_same_v<V, ScanEvent::Started>) return "Started " + name;
        if constexpr (std::is_same_v<V, ScanEvent::Progress>) return "Progress " + name;
        if constexpr (std::is_same_v<V, ScanEvent::Scanned>) return "Scanned " + name;
        if constexpr (std::is_same_v<V, ScanEvent::Failed>) return "Failed " + name + ": " + v.message;
        if constexpr (std::is_same_v<V, ScanEvent::LoudnessReady>) return "Loudness " + name;
      },
      e.event);
}

struct Events {
  // Kept in the order of receipt. find() hands out pointers into this vector, so they hold only
  // until the next event is appended.
  std::vector<ScanEvent> all;

  // The descriptions with each run of Progress events of one file shown once.
  std::vector<std::string> condensed() const {
    std::vector<std::string> out;
    for (const ScanEvent& e : all) {
      std::string d = describe(e);
      // Only neighbours are merged: Progress a, Progress a, Scanned a becomes Progress a, Scanned
      // a. Repeats of any other kind stay visible, so a file reported twice still fails a
      // comparison.
      if (!out.empty() && out.back() == d && std::holds_alternative<ScanEvent::Progress>(e.event)) continue;
      out.push_back(std::move(d));
    }
    return out;
  }
  // Matches the whole description, so a Failed event is counted only if its message is given as
  // well.
  size_t count(const std::string& description) const {
    size_t n = 0;
    for (const ScanEvent& e : all) n += describe(e) == description;
    return n;
  }
  template <class V>
  size_t count_kind() const {
    size_t n = 0;
    for (const ScanEvent& e : all) n += std::holds_alternative<V>(e.event);
    return n;
  }
  // Gives the first match, or null if that file had no event of this kind.
  template <class V>
  const V* find(const std::string& name) const {
    for (const ScanEvent& e : all)
      if (auto v = std::get_if<V>(&e.event); v && e.path().filename() == name) return v;
    return nullptr;
  }
};

// Polls the scanner as the interface thread does until `done` holds.
void collect(Scanner& scanner, Events& events, const std::function<bool(const Events&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // The condition is tested before each receive, so collecting stops right at the event that
  // fulfils it. Later events stay in the scanner for the next call.
  while (!done(events)) {
    if (auto e = scanner.try_recv()) {
      events.all.push_back(std::move(*e));
      continue;
    }
    // Reached only when no event is waiting. A failed fatal assertion leaves just this function;
    // the calling test carries on with the events gathered so far.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "scanner stalled";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

auto seen(const std::string& description) {
  // Captures a copy of the string, because callers pass a temporary that is gone by the time the
  // predicate runs.
  return [description](const Events& e) { return e.count(description) > 0; };
}

// A recording whose analysis cannot finish before the test lets it: a named pipe
// that blocks every open for reading until `open()`, after which each open reads
// an empty file at once. Lets a test change the queues while the scanner is
// provably inside a job.
class Gate {
 public:
  explicit Gate(fs::path path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  ~Gate() {
    // Set before the writer is released, so that its loop ends instead of going round again. The
    // reader below then stays open until the join; closed earlier, it could leave the writer
    // blocked in another open.
    stop_ = true;
    // A reader of our own lets the writer's pending open return.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    // Not joinable if the test ended before calling open().
    if (writer_.joinable()) writer_.join();
    if (reader >= 0) ::close(reader);
  }
  const fs::path& path() const { return path_; }
  // Call at most once: assigning to a std::thread that is still joinable terminates the program.
  void open() {
    writer_ = std::thread([this] {
      // Loops because the pipe may be opened several times, for instance when it is queued twice.
      // Each pass waits for a reader and closes without writing, so the reader finds the end of
      // the file.
      while (!stop_) {
        const int fd = ::open(path_.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

 private:
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// Linux lists each thread of the process as a directory here, with its name in comm. A thread that
// ends during the walk leaves the line empty and is not counted.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

fs::path short_wav(const oracle::Scratch& dir, const std::string& name) {
  const fs::path p = dir / name;
  // One second of mono sound, 22050 frames.
  must("sox -n -r 22050 -c 1 -b 16 " + oracle::quote(p) + " synth 1 sine 330 vol 0.3");
  return p;
}

TEST(Scanner, ReportsInQueueOrderMeasuresAfterAllAnalysesAndUsesTheCache) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  const fs::path wav = dir / "1 tone.wav";
  const fs::path mp3 = dir / "2 song.mp3";
  const fs::path m4a = dir / "3 talk.m4a";
  const fs::path broken = dir / "4 broken.mp3";
  must("sox -n -r 44100 -c 2 -b 16 " + oracle::quote(wav) + " synth 3 sine 440 vol 0.5");
  must("lame --quiet -V4 " + oracle::quote(wav) + " " + oracle::quote(mp3));
  must("ffmpeg -v error -f lavfi -i sine=frequency=550:duration=3 -c:a aac " + oracle::quote(m4a));
  // The fixed seed gives the same 20000 bytes on every run, which the exact failure message
  // expected below relies on.
  must("python3 -c \"import random; random.seed(5); open('" + broken.string() +
       "', 'wb').write(bytes(random.getrandbits(8) for _ in range(20000)))\"");
  const std::vector<fs::path> folder{wav, mp3, m4a, broken};
  const std::string failed = "Failed 4 broken.mp3: no MPEG Layer III frames found";

  Events first;
  {
    Scanner scanner = Scanner::spawn();
    scanner.set_queue(folder);
    // Three, not four: the broken file never gets a loudness measurement.
    collect(scanner, first, [](const Events& e) { return e.count_kind<ScanEvent::LoudnessReady>() == 3; });
    // At least one, since threads of scanners dropped by earlier tests may still be finishing.
    EXPECT_GE(threads_named("velmorin-scan"), 1u);  // named before its first job
  }
  EXPECT_EQ(first.condensed(),
            (std::vector<std::string>{"Started 1 tone.wav", "Progress 1 tone.wav", "Scanned 1 tone.wav",
                                      "Started 2 song.mp3", "Progress 2 song.mp3", "Scanned 2 song.mp3",
                                      "Started 3 talk.m4a", "Progress 3 talk.m4a", "Scanned 3 talk.m4a",
                                      "Started 4 broken.mp3", failed, "Loudness 1 tone.wav", "Loudness 2 song.mp3",
                                      "Loudness 3 talk.m4a"}));
  // Progress must rise strictly within a file and starts over with the next one, hence the reset
  // at Started.
  float last = 0.0f;
  for (const ScanEvent& e : first.all) {
    if (std::holds_alternative<ScanEvent::Started>(e.event)) last = 0.0f;
    if (auto p = std::get_if<ScanEvent::Progress>(&e.event)) {
      EXPECT_GE(p->fraction, 0.02f);
      EXPECT_LE(p->fraction, 1.0f);
      EXPECT_GT(p->fraction, last);
      last = p->fraction;
    }
  }
  const auto* tone = first.find<ScanEvent::Scanned>("1 tone.wav");
  const auto* tone_loudness = first.find<ScanEvent::LoudnessReady>("1 tone.wav");
  // Both pointers refer into first.all, which no longer changes, so the comparison at the end of
  // the test can still use them.
  ASSERT_TRUE(tone && tone->scan && tone_loudness && tone_loudness->map);
  EXPECT_EQ(tone->scan->info.frames, 3u * 44100u);
  EXPECT_EQ(tone_loudness->map->hop, 4410u);
  // 3 s at 44100 Hz are 132300 frames; in hops of 4410 frames, a tenth of a second each, that
  // makes 30 values.
  EXPECT_EQ(tone_loudness->map->power.size(), 30u);

  // Reopening the folder: everything but the broken file comes from the caches.
  Scanner again = Scanner::spawn();
  again.set_queue(folder);
  Events second;
  collect(again, second, [](const Events& e) { return e.count_kind<ScanEvent::LoudnessReady>() == 3; });
  EXPECT_EQ(second.count_kind<ScanEvent::Progress>(), 0u);
  EXPECT_EQ(second.condensed(),
            (std::vector<std::string>{"Started 1 tone.wav", "Scanned 1 tone.wav", "Started 2 song.mp3",
                                      "Scanned 2 song.mp3", "Started 3 talk.m4a", "Scanned 3 talk.m4a",
                                      "Started 4 broken.mp3", failed, "Loudness 1 tone.wav", "Loudness 2 song.mp3",
                                      "Loudness 3 talk.m4a"}));
  // Compares contents: the map read back must equal the one measured in the first run.
  EXPECT_EQ(*second.find<ScanEvent::LoudnessReady>("1 tone.wav")->map, *tone_loudness->map);
}

TEST(Scanner, PrioritizedRecordingsAreAnalysedNextQueuedOrNot) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  Gate gate(dir / "gate.mp3");
  const fs::path a = short_wav(dir, "a.wav"), b = short_wav(dir, "b.wav"), c = short_wav(dir, "c.wav"),
                 d = short_wav(dir, "d.wav");

  Scanner scanner = Scanner::spawn();
  scanner.set_queue({gate.path(), a, b, c});
  Events events;
  collect(scanner, events, seen("Started gate.mp3"));
  // Each call puts its file at the very front, so the later one wins: a, b, c becomes c, a, b and
  // then d, c, a, b.
  scanner.prioritize(c);
  scanner.prioritize(d);  // never queued
  gate.open();
  collect(scanner, events, [](const Events& e) { return e.count_kind<ScanEvent::LoudnessReady>() == 4; });

  std::vector<std::string> order;
  for (const std::string& s : events.condensed())
    if (s.starts_with("Scanned") || s.starts_with("Failed") || s.starts_with("Loudness")) order.push_back(s);
  // The measurements follow the order in which the analyses ran, not the order of the original
  // queue.
  EXPECT_EQ(order, (std::vector<std::string>{"Failed gate.mp3: no MPEG Layer III frames found", "Scanned d.wav",
                                             "Scanned c.wav", "Scanned a.wav", "Scanned b.wav", "Loudness d.wav",
                                             "Loudness c.wav", "Loudness a.wav", "Loudness b.wav"}));
}

TEST(Scanner, NewQueueFinishesTheJobInProgressAndDropsPendingMeasurements) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  Gate gate(dir / "gate.mp3");
  const fs::path a = short_wav(dir, "a.wav"), c = short_wav(dir, "c.wav"), d = short_wav(dir, "d.wav");

  Scanner scanner = Scanner::spawn();
  scanner.set_queue({d, gate.path()});
  Events events;
  collect(scanner, events, seen("Started gate.mp3"));  // d's measurement waits behind the gate
  // The gate is listed again while its first job is still running. That job finishes and reports
  // its failure, then the new queue runs in full, so the gate fails a second time after a.
  scanner.set_queue({a, gate.path(), c});
  gate.open();
  collect(scanner, events, seen("Loudness c.wav"));

  const std::string failed = "Failed gate.mp3: no MPEG Layer III frames found";
  // There is no Loudness d.wav, although d was scanned: its waiting measurement went with the old
  // queue.
  EXPECT_EQ(events.condensed(),
            (std::vector<std::string>{"Started d.wav", "Progress d.wav", "Scanned d.wav", "Started gate.mp3", failed,
                                      "Started a.wav", "Progress a.wav", "Scanned a.wav", "Started gate.mp3", failed,
                                      "Started c.wav", "Progress c.wav", "Scanned c.wav", "Loudness a.wav",
                                      "Loudness c.wav"}));
}

TEST(Scanner, PrioritizedMeasurementWaitsForTheAnalysesThenGoesFirst) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  Gate gate(dir / "gate.mp3");
  const fs::path a = short_wav(dir, "a.wav"), b = short_wav(dir, "b.wav"), e = short_wav(dir, "e.wav");

  Scanner scanner = Scanner::spawn();
  scanner.set_queue({a, b, gate.path()});
  Events events;
  collect(scanner, events, seen("Started gate.mp3"));  // measurements queued: a, b
  // Points into events.all, so it is used up before the next collect() can make the vector grow.
  const auto* scanned_b = events.find<ScanEvent::Scanned>("b.wav");
  ASSERT_TRUE(scanned_b);
  scanner.prioritize_loudness(b, scanned_b->scan);
  scanner.prioritize(e);
  gate.open();
  collect(scanner, events, [](const Events& ev) { return ev.count_kind<ScanEvent::LoudnessReady>() == 3; });

  std::vector<std::string> tail;
  for (const std::string& s : events.condensed())
    if (s.starts_with("Scanned e") || s.starts_with("Loudness")) tail.push_back(s);
  // Without the call for b the order would be a, b, e. It moves b ahead of a, while e joins the
  // end once analysed, and none of them overtakes the analysis of e.
  EXPECT_EQ(tail, (std::vector<std::string>{"Scanned e.wav", "Loudness b.wav", "Loudness a.wav", "Loudness e.wav"}));
}

// The scanner's thread runs in the background, below the thread that started
// it (the interface thread in the program).
TEST(Scanner, TheThreadRunsAtTheBackgroundsPriority) {
  Scanner scanner = Scanner::spawn();
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // The thread lowers itself as it starts: every scan thread of this test
  // program is there once this one is.
  for (;;) {
    std::vector<int> nices;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "velmorin-scan") continue;
      std::ifstream stat(task.path() / "stat");
      // The thread name sits in parentheses and may itself contain spaces or parentheses, so
      // fields are counted from the last closing one. Skipping two characters lands on field 3.
      const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
      // The nice value is the 19th field, counted after the name's parenthesis.
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 19; ++i) fields >> field;
      nices.push_back(std::stoi(field));
    }
    // all_of is true for an empty list, so the first check keeps the loop waiting until a scan
    // thread has its name.
    if (!nices.empty() && std::ranges::all_of(nices, [](int n) { return n >= runtime::thread::kBackgroundNice; }))
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a scan thread kept the interface's priority";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A higher nice value means lower priority. The thread that spawned the scanner must have kept
  // its own.
  EXPECT_LT(runtime::thread::current_nice(), runtime::thread::kBackgroundNice);
}

TEST(Scanner, ThreadEndsAtItsNextFinishedJobOnceTheHandleIsGone) {
  if (!have_tools()) GTEST_SKIP() << "sox, lame, ffmpeg or python3 missing";
  oracle::Scratch dir;
  CacheHome cache(dir / "cache");
  Gate gate(dir / "gate.mp3");
  const fs::path a = short_wav(dir, "a.wav");

  // Optional, so that the handle can be destroyed in the middle of the test.
  std::optional<Scanner> scanner = Scanner::spawn();
  scanner->set_queue({gate.path(), a});
  Events events;
  collect(*scanner, events, seen("Started gate.mp3"));
  const size_t running = threads_named("velmorin-scan");
  ASSERT_GE(running, 1u);
  // Dropped while the gate is still shut, so a destructor that waited for the thread would hang
  // here. Opening the gate first would let the scanner go on to a.wav.
  scanner.reset();
  gate.open();

  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (threads_named("velmorin-scan") == running) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "scan thread still running";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An index file for a.wav would show that its analysis ran after the gate's job.
  const auto idx = velmorin_audio::scan::cache_file(a, "idx");
  ASSERT_TRUE(idx);
  EXPECT_FALSE(fs::exists(*idx)) << "the rest of the queue was analysed after the handle was dropped";
}

}  // namespace
