// How long the editor state's hot operations take, against their goals: the
// tick with nothing to do, run as the window runs it (every 16 ms for four
// seconds, so that its once-a-second look at the cutlist on disk falls
// inside), by its median and its longest; opening a folder of 500
// recordings whose cutlist holds 500 edits (page cache warm), and re-detection
// on a three-hour recording's level series (with the cutlist write it causes).
// There is no outside program doing the same work, so each figure is set
// against its goal; a missed goal prints MISSED and makes the exit status 1.
// The editor runs over the real scanner and export-worker handles, without
// their threads, and a player without a playback thread.
//
//   ./dev bench editor [FOLDER]   fixtures go to FOLDER (default: the system's
//                                 temporary folder) and are made afresh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/review.hpp"
#include "app/state.hpp"
#include "audio/peaks.hpp"
#include "bench/bench.hpp"

namespace fs = std::filesystem;
using velmorin::state::App;
using velmorin_core::cutlist::Cutlist;
using velmorin_core::edit::RecordingEdit;

namespace {

using namespace std::chrono_literals;
using bench::load;
using bench::median;
using bench::seconds;

void report(bench::Goals& goals, const char* what, const char* which, double secs, double goal) {
  std::fflush(stdout);
  fmt::print("{:<52} {:<7} {:>12.1f} µs   goal {:>8.0f} µs   {:.3f} of the goal{}\n", what, which, secs * 1e6,
             goal * 1e6, secs / goal, goals.mark(secs < goal));
  std::fflush(stdout);
}

// Each tick's length, the editor ticked as the window ticks it: every 16 ms
// on the UI context, for `length`.
std::vector<double> ticks_as_the_window_runs_them(App& app, std::chrono::milliseconds length) {
  std::vector<double> each;
  auto loop = [&]() -> runtime::async::Task<void> {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      co_await runtime::async::sleep(16ms);
      each.push_back(seconds([&] { app.tick(); }));
    }
  };
  runtime::async::block_on(loop());
  return each;
}

App editor() {
  auto [commands, _] = runtime::channel::unbounded<velmorin_audio::player::Cmd>();
  auto player = velmorin_audio::player::Player::connected(std::move(commands),
                                                          std::make_shared<velmorin_audio::player::Shared>());
  auto scanner = velmorin_audio::scanner::Scanner::without_thread().first;
  auto [tasks, _t] = runtime::channel::unbounded<velmorin::exporting::Task>();
  auto [_e, events] = runtime::channel::unbounded<velmorin::exporting::Event>();
  velmorin::exporting::Exporter exporter{std::move(tasks), std::move(events),
                                         std::make_shared<std::atomic<std::uint64_t>>(0)};
  return App(std::move(player), std::move(scanner), std::move(exporter), runtime::async::clock());
}

// A reviewed recording: twenty splits with titles and twenty silences.
RecordingEdit reviewed(std::uint64_t seed) {
  RecordingEdit e;
  e.status = velmorin_core::Status::Done;
  e.detected = e.silences_detected = true;
  for (std::uint64_t i = 1; i <= 20; ++i) {
    const std::uint64_t at = i * 441000 + seed;
    e.splits.push_back({at, velmorin_core::edit::SplitState::Confirmed, 2.5f, {fmt::format("Track {}", i), false}});
    e.silences.push_back({at - 44100, at + 44100, i % 3 == 0});
  }
  return e;
}

// Three hours at 44.1 kHz: programme at −20 dB with a four-second pause every
// four minutes.
std::shared_ptr<const velmorin_audio::scan::Scan> three_hours() {
  auto scan = std::make_shared<velmorin_audio::scan::Scan>();
  scan->info.sample_rate = 44100;
  scan->info.channels = 2;
  scan->info.frames = std::uint64_t(3 * 3600) * 44100;
  scan->loudness.hop = velmorin_audio::peaks::hop_for(44100);
  const std::uint64_t windows = scan->info.frames / scan->loudness.hop;
  scan->loudness.db.resize(windows);
  for (std::uint64_t w = 0; w < windows; ++w) {
    const double t = double(w) / 20.0;
    scan->loudness.db[w] = std::fmod(t, 240.0) < 4.0 ? -70.0f : -20.0f - float(w % 7);
  }
  return scan;
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  const fs::path root = (argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "velmorin-bench-editor";
  fs::remove_all(root);
  fs::create_directories(root / "config");
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  // 500 recordings and their 500 edits.
  const fs::path big = root / "five hundred";
  fs::create_directories(big);
  Cutlist doc;
  for (int i = 0; i < 500; ++i) {
    const std::string name = fmt::format("{:03} Concert part.wav", i);
    std::ofstream(big / name).put('\0');
    doc.recordings.emplace(name, reviewed(std::uint64_t(i)));
  }
  if (!doc.save(big)) {
    std::fprintf(stderr, "could not write the cutlist\n");
    return 1;
  }
  fmt::print("fixtures in {} ({})\n\n", root.string(), load());
  std::fflush(stdout);

  // One recording with a three-hour analysis, selected.
  const fs::path one = root / "three hours";
  fs::create_directories(one);
  std::ofstream(one / "night.wav").put('\0');
  App app = editor();
  app.open(one);
  const auto scan = three_hours();
  app.scans.update([&](auto& m) {
    m.insert_or_assign(one / "night.wav", velmorin::state::ScanState{velmorin::state::ScanState::Ready{scan}});
  });

  bench::Goals goals;
  // A second of ticks first: the window is open a while before anyone looks.
  (void)ticks_as_the_window_runs_them(app, 1s);
  const auto ticks = ticks_as_the_window_runs_them(app, 4s);
  fmt::print("{} ticks, one every 16 ms for 4 s\n", ticks.size());
  report(goals, "tick with nothing to do", "median", median(ticks), 20e-6);
  report(goals, "", "longest", *std::max_element(ticks.begin(), ticks.end()), 1e-3);

  std::vector<double> detects, pure;
  for (int round = 0; round < 21; ++round) {
    detects.push_back(seconds([&] { app.redetect(); }));
    RecordingEdit e;
    pure.push_back(seconds([&] { velmorin::review::detect_again(e, *scan); }));
  }
  report(goals, "redetect, three hours (with the cutlist write)", "median", median(detects), 0.010);
  report(goals, "  of which detection alone", "median", median(pure), 0.010);

  // The first open warms the page cache; then up to seven rounds, fewer when
  // each takes seconds.
  app.open(big);
  std::vector<double> opens, reads;
  double spent = 0;
  for (int round = 0; round < 7 && spent < 20.0; ++round) {
    opens.push_back(seconds([&] { app.open(big); }));
    reads.push_back(seconds([&] { (void)Cutlist::load(big); }));
    spent += opens.back() + reads.back();
  }
  report(goals, "open 500 recordings, cutlist of 500 edits", "median", median(opens), 0.100);
  report(goals, "  of which reading the cutlist", "median", median(reads), 0.100);
  fmt::print("\n{}\n", load());
  fs::remove_all(root);
  return goals.status();
}
