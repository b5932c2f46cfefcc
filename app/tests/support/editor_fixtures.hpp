// Helpers of the editor-state tests: an editor over handles the test holds
// the other ends of (player commands and state, scanner events, the export
// worker's channels) and a virtual clock, and analyses made up from a level
// series with silences where the test wants them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "runtime/async.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace editor_test {

// An analysis of `seconds` at `rate` frames per second whose level series is
// loud (−20 dB) except in the given silences (from, to in seconds: −80 dB).
std::shared_ptr<const velmorin_audio::scan::Scan> level_scan(std::uint32_t rate, double seconds,
                                                            const std::vector<std::pair<double, double>>& silences);

// Every test gets configuration, data, cache and home folders of its own (the
// preferences, the tools and the Trash, the analysis caches, the downloads).
struct Editor {
  // `before` runs in the test's environment before the editor is made. With
  // `real_exporter` the editor runs the export worker itself instead of
  // channels the test holds.
  explicit Editor(const std::function<void()>& before = {}, bool real_exporter = false);
  // Waits for the document writer, so that no write of this editor lands in
  // a scratch folder being removed, or in the next test's.
  ~Editor();

  runtime::testing::ScratchDir scratch;
  runtime::testing::EnvScope config{"XDG_CONFIG_HOME", (scratch / "config").string()};
  runtime::testing::EnvScope data{"XDG_DATA_HOME", (scratch / "data").string()};
  runtime::testing::EnvScope cache{"XDG_CACHE_HOME", (scratch / "cache").string()};
  runtime::testing::EnvScope home{"HOME", (scratch / "home").string()};
  std::shared_ptr<velmorin_audio::player::Shared> player_state = std::make_shared<velmorin_audio::player::Shared>();
  std::shared_ptr<runtime::async::VirtualClock> clock = std::make_shared<runtime::async::VirtualClock>();
  // The other ends of the editor's channels.
  std::optional<runtime::channel::Receiver<velmorin_audio::player::Cmd>> commands;
  std::optional<runtime::channel::Sender<velmorin_audio::scanner::ScanEvent>> scan_events;
  std::optional<runtime::channel::Sender<velmorin::exporting::Event>> export_events;
  std::optional<runtime::channel::Receiver<velmorin::exporting::Task>> tasks;
  std::shared_ptr<velmorin::state::App> app;

  // A folder `name` in the scratch folder holding empty recording files.
  std::filesystem::path folder(const std::string& name, const std::vector<std::string>& files) const;
  void advance(std::chrono::milliseconds length) { clock->advance(length); }
  // The commands sent to the player since the last call.
  std::vector<velmorin_audio::player::Cmd> sent();
  void scanned(const std::filesystem::path& path, std::shared_ptr<const velmorin_audio::scan::Scan> scan);
  // Turns the UI context and ticks (10 ms of real time apart, the workers
  // being real threads) until `done` holds; false after four minutes (the
  // machine may be busy).
  bool tick_until(const std::function<bool()>& done);
  // The folder's cutlist once the editor's writes have been written
  // (`App::wait_for_saves`): what the disk holds after the commands so far.
  velmorin_core::cutlist::Cutlist on_disk(const std::filesystem::path& folder) const;
};

// The folder's cutlist as the disk holds it; fails the test when unreadable.
velmorin_core::cutlist::Cutlist on_disk(const std::filesystem::path& folder);

// The analysis of a real file; fails the test when there is none.
std::shared_ptr<const velmorin_audio::scan::Scan> analysed(const std::filesystem::path& path);

}  // namespace editor_test
