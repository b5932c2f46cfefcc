/*
 * Builds a real editor state object whose surroundings a test drives by hand. The constructor
 * hands one end of each channel to the app and keeps the other, so a test reads player commands,
 * injects scan results and moves a virtual clock. Injected events wait in their channel until the
 * app ticks. Saves run on a shared document writer, so reading a cutlist back, or tearing down,
 * first waits for it.
 */
#include "app/tests/support/editor_fixtures.hpp"

#include <fstream>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "runtime/writer.hpp"

namespace editor_test {

namespace fs = std::filesystem;
using velmorin_audio::scan::Scan;

std::shared_ptr<const Scan> level_scan(std::uint32_t rate, double seconds,
                                       const std::vector<std::pair<double, double>>& silences) {
  auto scan = std::make_shared<Scan>();
  scan->info.sample_rate = rate;
  scan->info.channels = 1;
  scan->info.frames = std::uint64_t(seconds * rate);
  scan->loudness.hop = velmorin_audio::peaks::hop_for(rate);
  // Rounds up, so a last, partly filled window still gets a level.
  const std::uint64_t windows = (scan->info.frames + scan->loudness.hop - 1) / scan->loudness.hop;
  scan->loudness.db.assign(windows, -20.0f);
  for (auto [from, to] : silences) {
    // Both ends round down and the end is exclusive: with a hop of 480 at 48000 frames per second,
    // a silence from 1.0 to 1.5 s fills windows 100 to 149. One that starts and ends within the
    // same window marks nothing.
    for (std::uint64_t w = std::uint64_t(from * rate) / scan->loudness.hop;
         w < std::min<std::uint64_t>(windows, std::uint64_t(to * rate) / scan->loudness.hop); ++w)
      scan->loudness.db[w] = -80.0f;
  }
  return scan;
}

Editor::Editor(const std::function<void()>& before, bool real_exporter) {
  fs::create_directories(scratch / "home");
  // The environment members are initialised before this body, so the callback already sees the
  // scratch folders.
  if (before) before();
  auto [cmd_tx, cmd_rx] = runtime::channel::unbounded<velmorin_audio::player::Cmd>();
  commands.emplace(std::move(cmd_rx));
  auto [scanner, events] = velmorin_audio::scanner::Scanner::without_thread();
  scan_events.emplace(std::move(events));
  auto [task_tx, task_rx] = runtime::channel::unbounded<velmorin::exporting::Task>();
  tasks.emplace(std::move(task_rx));
  auto [event_tx, event_rx] = runtime::channel::unbounded<velmorin::exporting::Event>();
  export_events.emplace(std::move(event_tx));
  velmorin::exporting::Exporter exporter{std::move(task_tx), std::move(event_rx),
                                         std::make_shared<std::atomic<std::uint64_t>>(0)};
  if (real_exporter) {
    exporter = velmorin::exporting::Exporter::spawn();
    // These ends belong to the replaced exporter; with the real one both optionals stay empty and
    // must not be dereferenced.
    tasks.reset();
    export_events.reset();
  }
  app = std::make_shared<velmorin::state::App>(
      velmorin_audio::player::Player::connected(std::move(cmd_tx), player_state), std::move(scanner),
      std::move(exporter), clock);
  // As a window's editor is once its page has painted: the tests' scanner
  // reports are taken at the next tick.
  app->first_painted();
}

fs::path Editor::folder(const std::string& name, const std::vector<std::string>& files) const {
  const fs::path dir = scratch / name;
  fs::create_directories(dir);
  // Each file holds a single zero byte.
  for (const auto& f : files) std::ofstream(dir / f).put('\0');
  return dir;
}

std::vector<velmorin_audio::player::Cmd> Editor::sent() {
  std::vector<velmorin_audio::player::Cmd> out;
  while (auto c = commands->try_recv()) out.push_back(std::move(*c));
  return out;
}

void Editor::scanned(const fs::path& path, std::shared_ptr<const Scan> scan) {
  (void)scan_events->send(velmorin_audio::scanner::ScanEvent{velmorin_audio::scanner::ScanEvent::Scanned{path, std::move(scan)}});
}

// Only real time passes here; whatever waits on the virtual clock needs advance() first.
bool Editor::tick_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (std::chrono::steady_clock::now() < deadline) {
    // What the UI thread's context runs between two ticks: the document
    // writer's replies among it.
    while (g_main_context_iteration(runtime::async::ui_context(), FALSE)) {
    }
    app->tick();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// This body runs before the members are destroyed, so the scratch folder and environment still
// exist during the wait.
Editor::~Editor() { runtime::writer::documents().wait(); }

velmorin_core::cutlist::Cutlist Editor::on_disk(const fs::path& folder) const {
  app->wait_for_saves();
  return editor_test::on_disk(folder);
}

velmorin_core::cutlist::Cutlist on_disk(const fs::path& folder) {
  auto c = velmorin_core::cutlist::Cutlist::load(folder);
  EXPECT_TRUE(c) << (c ? "" : c.error().full());
  // EXPECT_TRUE doesn't stop the test, so a failed load yields an empty cutlist instead of
  // dereferencing an error.
  return c ? *c : velmorin_core::cutlist::Cutlist{};
}

std::shared_ptr<const Scan> analysed(const fs::path& path) {
  auto scan = velmorin_audio::scan::scan(path, [](float) {});
  EXPECT_TRUE(scan) << path << ": " << (scan ? "" : scan.error().full());
  if (!scan) return std::make_shared<const Scan>();
  return std::make_shared<const Scan>(std::move(*scan));
}

}  // namespace editor_test
