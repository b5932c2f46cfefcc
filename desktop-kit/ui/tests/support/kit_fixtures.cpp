/*
 * Lets a test step the UI context and the document writer by hand, and replaces the desktop's
 * opener with a script that records its argument. The writer's hold is a job that blocks on a
 * future until the test fulfils the promise behind it.
 */
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <glib.h>

#include "runtime/async.hpp"
#include "runtime/writer.hpp"

namespace desktop_kit::ui::testing {

namespace fs = std::filesystem;

void turn() {
  runtime::async::block_on([]() -> runtime::async::Task<void> {
    co_await runtime::async::sleep(std::chrono::milliseconds(2));
  }());
}

void settle() {
  // Bounded, so that a task that posts itself for ever cannot hang a test.
  for (int rounds = 0; rounds < 100; ++rounds) {
    runtime::writer::documents().wait();
    // A round that runs nothing ends the wait. If an outcome submits a second write, round one
    // runs that outcome, round two waits for the write and runs its outcome, and round three finds
    // zero turns.
    int turns = 0;
    while (turns < 100000 && g_main_context_iteration(runtime::async::ui_context(), FALSE)) ++turns;
    if (turns == 0) return;
  }
}

WriterHold::WriterHold() {
  // The job owns a share of the gate and the future itself, so it needs nothing from the hold.
  runtime::writer::documents().submit(std::nullopt, [gate = gate_, until = gate_->released.get_future()]() mutable {
    gate->taken.set_value();
    until.wait();
  });
}

WriterHold::~WriterHold() { release(); }

void WriterHold::taken() { taken_.wait(); }

void WriterHold::release() {
  // Fulfilling a promise twice throws, and the destructor calls this again after an explicit
  // release.
  if (!std::exchange(open_, false)) return;
  gate_->released.set_value();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {
fs::path made_stub(const runtime::testing::ScratchDir& dir) {
  fs::create_directories(dir / "bin");
  auto stub = dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$KIT_TEST_OPENED\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  return dir / "bin";
}
}  // namespace

StubOpener::StubOpener()
    : record_env_("KIT_TEST_OPENED", record_.string()),
      path_("PATH", made_stub(dir_).string() + ":" + std::getenv("PATH")) {}

std::string StubOpener::wait() const {
  for (int i = 0; i < 500 && opened().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return opened();
}

}  // namespace desktop_kit::ui::testing
