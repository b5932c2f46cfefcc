// The files the kit keeps, each replaced by a sparse file far larger than
// memory that begins with what it held (a damaged disk, another program's file
// under the name): every reader takes it as unreadable and goes on, never
// allocating for it. The window reads the hand-off requests every 1.5 s, and
// the dismissed notices are shared by the three applications.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/handoff.hpp"
#include "desktop-kit/notice.hpp"
#include "desktop-kit/self_update.hpp"
#include "desktop-kit/telemetry.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "support/identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace telemetry = desktop_kit::telemetry;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void make_sparse(const fs::path& file) {
  auto done = runtime::process::Command("truncate").args({"-s", "300G", file.string()}).output();
  ASSERT_TRUE(done && done->status.success()) << file;
}

TEST(KeptFiles, FarLargerThanTheirKindTheyReadAsUnreadable) {
  desktop_kit::testing::install_identity();
  ScratchDir dir;
  EnvScope config("XDG_CONFIG_HOME", (dir / "cfg").string());
  EnvScope data("XDG_DATA_HOME", (dir / "data").string());
  const fs::path statistics = telemetry::dir().value();
  const std::uint64_t now = now_seconds();
  const auto save_state = [&] {
    telemetry::State state;
    state.consent = true;
    state.install_id = std::string(32, 'f');
    telemetry::save_state(statistics, state);
  };

  struct Case {
    fs::path file;
    std::function<void()> write;       // what the file holds before it grows
    std::function<std::string()> read;  // what the reader makes of it
    std::string good;                   // of the file as written
    std::string unread;                 // of a file it cannot read
  } cases[] = {
      {desktop_kit::handoff::path("velmorin", "open").value(),
       [] { ASSERT_TRUE(desktop_kit::handoff::send("velmorin", "open", "fernwicket", {{"open", "/music/a.wav"}})); },
       [] {
         const auto taken = desktop_kit::handoff::take("velmorin", "open");
         return taken ? taken->at("open").get<std::string>() : "none";
       },
       "/music/a.wav", "none"},
      {desktop_kit::notice::dismissed_path().value(), [] { desktop_kit::notice::dismiss("n-1"); },
       [] { return fmt::format("{}", fmt::join(desktop_kit::notice::dismissed_ids(), ",")); }, "n-1", ""},
      {statistics / "telemetry.json", save_state, [&] { return telemetry::load_state(statistics).install_id; },
       std::string(32, 'f'), ""},
      {statistics / "events.jsonl",
       [&] {
         save_state();
         const telemetry::Line line{.n = "app_started", .t = now, .l = std::string(32, 'a'), .av = "0.1.67", .p = {}};
         ASSERT_TRUE(runtime::fs::write_file(statistics / "events.jsonl", telemetry::line_text(line).value() + "\n"));
       },
       [&] {
         const auto batch = telemetry::next_batch(statistics, now);
         return batch ? fmt::format("{} line", batch->lines.size()) : "none";
       },
       "1 line", "none"},
      {desktop_kit::self_update::record_file().value(),
       [] {
         fs::create_directories(desktop_kit::self_update::record_file()->parent_path());
         ASSERT_TRUE(runtime::fs::write_file(*desktop_kit::self_update::record_file(), "9.0.0\n"));
       },
       [] { return desktop_kit::self_update::last_failure().value_or("none"); },
       "the update didn't finish after the app quit", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    c.write();
    EXPECT_EQ(c.read(), c.good);
    c.write();
    make_sparse(c.file);
    EXPECT_EQ(c.read(), c.unread);
  }
}

}  // namespace
