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

// Every test gets a configuration folder of its own for the preferences.
struct Editor {
  // `before` runs in the test's environment before the editor is made.
  explicit Editor(const std::function<void()>& before = {});

  runtime::testing::ScratchDir scratch;
  runtime::testing::EnvScope config{"XDG_CONFIG_HOME", (scratch / "config").string()};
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
};

}  // namespace editor_test
