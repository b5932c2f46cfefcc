// The banner strip and its three timed tasks, under virtual time, against the
// kit's loopback test site: the requests go out through the application's
// web hook and really reach the site, which logs them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/app.hpp"
#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/notice.hpp"
#include "desktop-kit/telemetry.hpp"
#include "desktop-kit/tests/support/identity.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "desktop-kit/tests/support/site.hpp"
#include "desktop-kit/ui/banners.hpp"
#include "desktop-kit/ui/header.hpp"
#include "desktop-kit/ui/library.hpp"
#include "desktop-kit/ui/tests/support/items.hpp"
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"
#include "desktop-kit/ui/tests/support/self_copy.hpp"
#include "runtime/async.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/sha256.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/web_server.hpp"
#include "runtime/writer.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
namespace telemetry = desktop_kit::telemetry;
using namespace std::chrono_literals;
using desktop_kit::testing::hook_log;
using desktop_kit::testing::TestSite;
using desktop_kit::ui::banners::Banners;
using desktop_kit::ui::banners::BannersProps;
using namespace desktop_kit::ui::testing;
using webui::testing::contrast;
using webui::testing::turn_until;

// Everything the strip touches: the identity with its hook sending for real,
// the maker's site on this computer, the user's folders, no opt-out variable,
// and a stand-in browser that writes down what it was asked to open.
struct World {
  ScratchDir dir;
  TestSite site;
  EnvScope data{"XDG_DATA_HOME", (dir / "data").string()};
  EnvScope config{"XDG_CONFIG_HOME", (dir / "config").string()};
  EnvScope home{"HOME", (dir / "home").string()};
  EnvScope v1{"DISABLE_UPDATE_CHECK", std::nullopt};
  EnvScope v2{"DO_NOT_TRACK", std::nullopt};
  EnvScope v3{"LUNDERBY_NO_TELEMETRY", std::nullopt};
  EnvScope v4{"VELMORIN_NO_TELEMETRY", std::nullopt};
  EnvScope manifest{"LUNDERBY_UPDATE_URL", std::nullopt};
  desktop_kit::ui::testing::StubOpener opener;

  World() {
    desktop_kit::testing::install_identity();
    hook_log() = {};
    hook_log().handler = desktop_kit::testing::send_with_curl;
    desktop_kit::endpoints::set_site(site.url());
    // The login shell has been asked already and sets nothing.
    (void)telemetry::set_login_env({});
  }
  // What the strip gave the document writer is written in this world's
  // folders, before they go.
  ~World() { runtime::writer::documents().wait(); }

  // Targets of the requests the hook made so far (made synchronously when a
  // task asks, so they say when each task asked).
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : hook_log().requests) out.push_back(r.url.substr(site.url().size()));
    return out;
  }
  std::size_t asked(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& t : asked()) n += t.starts_with(prefix);
    return n;
  }
  std::size_t answered(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : site.requests()) n += r.target.starts_with(prefix);
    return n;
  }
  // The queued events' names, once what the strip gave the document writer
  // has been written.
  std::vector<std::string> events() const {
    runtime::writer::documents().wait();
    std::vector<std::string> out;
    auto folder = telemetry::dir();
    std::ifstream in(*folder / "events.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).at("n").get<std::string>());
    return out;
  }
};

// Without a digest: offered, but only for download by hand.
constexpr const char* kManifest020 =
    R"({"version": "0.2.0", "platforms": {"linux": {"tarball": {"url": "https://d.invalid/v.tar.gz"}}}})";

std::size_t count(const std::vector<std::string>& events, std::string_view name) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), name));
}

BannersProps props(bool telemetry) { return BannersProps{{}, std::nullopt, std::nullopt, telemetry}; }

TEST(Banners, TheUpdateCheckAsksAfterThreeSecondsAndOffersANewerVersion) {
  World w;
  w.site.answer("/downloads/velmorin/latest/latest.json", 200, kManifest020);
  w.site.answer("/downloads/velmorin/notice.json", 404);
  w.site.answer("/downloads/notice.json", 404);
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(false)));
  time.run_ready();
  time.advance(2999ms);
  EXPECT_EQ(w.asked("/downloads/velmorin/latest"), 0u);
  time.advance(1ms);
  ASSERT_EQ(w.asked(), std::vector<std::string>{"/downloads/velmorin/latest/latest.json"});
  ASSERT_TRUE(turn_until([&] { return static_cast<bool>(doc.find("kit-banner")); }));
  ASSERT_EQ(w.site.requests().size(), 1u);
  EXPECT_EQ(w.site.requests()[0].user_agent, "velmorin/0.1.67 (updater)");
  EXPECT_EQ(doc.find("kit-banner").attr("role"), "status");
  EXPECT_EQ(doc.find("kit-banner-text").text(), "Velmorin 0.2.0 is available (you have 0.1.67).");
  EXPECT_EQ(doc.find("kit-banner-text").children().at(1).tag(), "strong");
  // A manifest over plain http can be shown but never installed in place.
  EXPECT_EQ(doc.find("kit-banner-link").text(), "Download");
  auto close = doc.find("kit-banner-close");
  EXPECT_EQ(close.attr("title"), "Hide until the next launch");
  EXPECT_EQ(close.attr("aria-label"), "Hide the update notice");

  // The notice follows at 4 s; neither the application's nor the common one
  // is there, so no notice shows.
  time.advance(999ms);
  EXPECT_EQ(w.asked("/downloads/velmorin/notice.json"), 0u);
  time.advance(1ms);
  ASSERT_TRUE(turn_until([&] { return w.answered("/downloads/notice.json") == 1; }));
  EXPECT_EQ(w.asked(), (std::vector<std::string>{"/downloads/velmorin/latest/latest.json",
                                                 "/downloads/velmorin/notice.json", "/downloads/notice.json"}));
  webui::testing::turn_for(100ms);
  EXPECT_EQ(doc.by_class("kit-notice").size(), 0u);

  // "Download" opens the download address in the browser; recorded nothing,
  // since the application takes no part in the statistics here.
  doc.find("kit-banner-link").click();
  EXPECT_EQ(w.opener.wait(), "https://d.invalid/v.tar.gz?src=updater\n");
  EXPECT_FALSE(fs::exists(*telemetry::dir() / "events.jsonl"));
  close.click();
  EXPECT_FALSE(doc.find("kit-banner"));
}

TEST(Banners, AVersionOfferedOnceIsNotOfferedAgainAndAnOlderOneNever) {
  World w;
  telemetry::set_consent(true);
  w.site.answer("/downloads/velmorin/latest/latest.json", 200, kManifest020);
  runtime::async::VirtualTime time;
  desktop_kit::ui::banners::Strip strip;
  auto current = std::make_shared<BannersProps>(props(true));
  runtime::async::Scope scope;
  // A day is a virtual day here.
  scope.spawn(desktop_kit::ui::banners::update_task(strip, current, [] {
    return []() -> runtime::async::Task<void> { co_await runtime::async::sleep(24h); }();
  }));
  time.advance(3s);
  ASSERT_TRUE(turn_until([&] { return strip.offer.peek().has_value(); }));
  EXPECT_EQ(count(w.events(), "update_offered"), 1u);
  EXPECT_FALSE(strip.installable.peek());
  strip.offer.set(std::nullopt);  // hidden with "×"

  // The next day the same version: no event, and it stays hidden.
  time.advance(24h);
  ASSERT_TRUE(turn_until([&] { return w.answered("/downloads/velmorin/latest") == 2; }));
  webui::testing::turn_for(100ms);
  EXPECT_FALSE(strip.offer.peek().has_value());
  EXPECT_EQ(count(w.events(), "update_offered"), 1u);

  // A manifest naming the running version, or an older one, offers nothing.
  for (const char* version : {"0.1.67", "0.1.9"}) {
    w.site.answer("/downloads/velmorin/latest/latest.json", 200, fmt::format(R"({{"version": "{}"}})", version));
    const auto before = w.answered("/downloads/velmorin/latest");
    time.advance(24h);
    ASSERT_TRUE(turn_until([&] { return w.answered("/downloads/velmorin/latest") == before + 1; }));
    webui::testing::turn_for(100ms);
    EXPECT_FALSE(strip.offer.peek().has_value()) << version;
  }
  EXPECT_EQ(count(w.events(), "update_offered"), 1u);

  // The application that listens is told instead of the statistics.
  std::vector<std::string> told;
  *current = BannersProps{{}, Callback<std::string>([&](std::string v) { told.push_back(v); }), std::nullopt, true};
  w.site.answer("/downloads/velmorin/latest/latest.json", 200, R"({"version": "0.3.0"})");
  time.advance(24h);
  ASSERT_TRUE(turn_until([&] { return strip.offer.peek().has_value(); }));
  EXPECT_EQ(told, std::vector<std::string>{"0.3.0"});
  EXPECT_EQ(count(w.events(), "update_offered"), 1u);
}

TEST(Banners, TheDayBetweenTwoChecksIsWallClockTimeCheckedHourly) {
  runtime::async::VirtualTime time;
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* what;
    std::chrono::seconds per_hour;  // wall-clock time that passes per virtual hour
    std::chrono::seconds jump;      // and once, after the first hour
    int wakes;                      // hourly wake-ups until the wait ends
  };
  for (const Case& c : {Case{"awake", 3600s, 0s, 24}, Case{"asleep for two days", 3600s, 48h, 1},
                        Case{"clock set backwards", 0s, -10s, 1}, Case{"clock stopped", 0s, 0s, -1}}) {
    Clock::time_point wall = Clock::now();
    int hours = 0;
    auto clock = [&] { return wall; };
    bool done = false;
    runtime::async::Scope scope;
    scope.spawn([](auto clock, bool& done) -> runtime::async::Task<void> {
      co_await desktop_kit::ui::banners::wait_a_day(clock);
      done = true;
    }(clock, done));
    time.run_ready();
    while (!done && hours < 30) {
      wall += c.per_hour + (hours == 0 ? c.jump : 0s);
      time.advance(1h);
      ++hours;
    }
    EXPECT_EQ(done ? hours : -1, c.wakes) << c.what;
  }
}

TEST(Banners, ANoticeFallsBackToTheCommonOneAndShowsItsTextLiterally) {
  World w;
  w.site.answer("/downloads/velmorin/notice.json", 404);
  w.site.answer("/downloads/notice.json", 200,
                R"({"id": "n1", "text": "<b>x</b> in {app}", "url": "https://example.invalid/n"})");
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(false)));
  time.advance(4s);
  ASSERT_TRUE(turn_until([&] { return static_cast<bool>(doc.find("kit-notice")); }));
  auto notice = doc.find("kit-notice");
  EXPECT_EQ(notice.attr("class"), "kit-banner kit-notice");
  EXPECT_EQ(doc.find("kit-banner-text").text(), "<b>x</b> in Velmorin");
  EXPECT_TRUE(doc.by_tag("b").empty());
  EXPECT_EQ(doc.find("kit-banner-link").text(), "Open");  // a url without link_text
  doc.find("kit-banner-link").click();
  EXPECT_EQ(w.opener.wait(), "https://example.invalid/n\n");

  EXPECT_EQ(doc.find("kit-banner-close").attr("title"), "Don't show this message again");
  {
    // The notice goes at once; the shared file is written on the document
    // writer, once it is free.
    WriterHold hold;
    hold.taken();
    doc.find("kit-banner-close").click();
    EXPECT_FALSE(doc.find("kit-notice"));
    EXPECT_EQ(desktop_kit::notice::dismissed_ids(), std::vector<std::string>{});
  }
  settle();
  EXPECT_EQ(desktop_kit::notice::dismissed_ids(), std::vector<std::string>{"n1"});
}

// Present with any value, the empty text and "0" included, the variable stops
// the check, the notice and usage statistics alike (the statistics' own rule).
TEST(Banners, DisableUpdateCheckWithAnyValueStopsTheCheckTheNoticeAndTheQuestion) {
  for (const char* value : {"", "0", "1"}) {
    World w;
    EnvScope off("DISABLE_UPDATE_CHECK", std::string(value));
    w.site.answer("/downloads/velmorin/latest/latest.json", 200, kManifest020);
    w.site.answer("/downloads/notice.json", 200, R"({"id": "n1", "text": "hello"})");
    runtime::async::VirtualTime time;
    Document doc(webui::dom::component(Banners, props(true)));
    time.advance(5s);
    webui::testing::turn_for(100ms);
    EXPECT_TRUE(w.asked().empty()) << "'" << value << "'";
    EXPECT_TRUE(doc.by_class("kit-banner").empty()) << "'" << value << "'";
  }
  // Without it, the same strip asks the question.
  World w;
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(true)));
  settle();
  EXPECT_TRUE(doc.find("kit-consent"));
}

TEST(Banners, TheConsentQuestionShowsUntilAnsweredAndCountsAsInforming) {
  World w;
  for (const char* answer : {"OK", "Turn off"}) {
    runtime::async::VirtualTime time;
    std::optional<Document> doc(std::in_place, webui::dom::component(Banners, props(true)));
    time.run_ready();
    ASSERT_TRUE(turn_until([&] { return static_cast<bool>(doc->find("kit-consent")); })) << answer;
    EXPECT_EQ(doc->find("kit-consent").children().at(0).text(),
              "Velmorin shares anonymous usage statistics. Whether it is installed and opened, and its version and "
              "operating system — never your files, data, accounts or anything you type.");
    settle();
    EXPECT_TRUE(telemetry::load_state(*telemetry::dir()).informed);
    EXPECT_EQ(telemetry::consent(), std::nullopt);
    // Asked again at the next start while undecided.
    doc.reset();
    doc.emplace(webui::dom::component(Banners, props(true)));
    time.run_ready();
    ASSERT_TRUE(turn_until([&] { return static_cast<bool>(doc->find("kit-consent")); })) << answer;
    doc->by_text(answer).at(0).click();
    EXPECT_FALSE(doc->find("kit-consent"));
    settle();
    EXPECT_EQ(telemetry::consent(), std::string_view(answer) == "OK");
    telemetry::State state = telemetry::load_state(*telemetry::dir());
    state.consent.reset();
    telemetry::save_state(*telemetry::dir(), state);
  }
  // Without statistics the question never shows.
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(false)));
  time.advance(20s);
  webui::testing::turn_for(100ms);
  EXPECT_FALSE(doc.find("kit-consent"));
}

// Statistics on, with an install id and a site that takes every batch; gives
// the statistics folder.
fs::path consented(World& w) {
  w.site.answer("/ping", 200);
  telemetry::set_consent(true);
  const fs::path folder = *telemetry::dir();
  telemetry::State state = telemetry::load_state(folder);
  state.install_id = "0123456789abcdef0123456789abcdef";
  telemetry::save_state(folder, state);
  return folder;
}

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Banners, TwentyFiveBatchesGoOutAsTenThenTenThenFiveAfterTenSecondsAndEveryFiveMinutes) {
  World w;
  const fs::path folder = consented(w);
  // Lines as long as the one the start step records: how many make a batch.
  const auto now = seconds_now();
  const auto line = telemetry::make_line(telemetry::AppStarted{}, now);
  telemetry::rewrite(folder, std::vector<telemetry::Line>(1000, line));
  const std::size_t per_batch = telemetry::next_batch(folder, now).value().lines.size();
  ASSERT_GT(per_batch, 1u);
  ASSERT_LT(per_batch, 1000u);
  // 25 batches less one line, or 25 full ones once the start step added its own.
  telemetry::rewrite(folder, std::vector<telemetry::Line>(25 * per_batch - 1, line));

  // Mounted: the start step records its line (once per process), and nothing
  // is sent before 10 s.
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(true)));
  settle();
  const auto queued = [&] {
    const std::string text = runtime::fs::read_file(folder / "events.jsonl").value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  struct Pass {
    std::chrono::milliseconds after;
    std::size_t sent;
  };
  std::size_t before = 0;
  for (const Pass& p : {Pass{10s, 10}, Pass{300s, 20}, Pass{300s, 25}}) {
    time.advance(p.after - 1ms);
    EXPECT_EQ(w.asked("/ping"), before);
    time.advance(1ms);
    // Each batch is a request and a rewrite of the queue on disk, which a
    // busy disk can make slow: the deadline is generous, the count exact.
    // A pass ends once its last batch is out of the queue (on the document
    // writer) and the loop, resumed on the UI thread, sleeps again.
    ASSERT_TRUE(turn_until([&] { return w.answered("/ping") == p.sent && queued() <= (25 - p.sent) * per_batch; }, 90s))
        << w.answered("/ping") << " answered, " << queued() << " lines queued";
    settle();
    webui::testing::turn_for(100ms);
    EXPECT_EQ(w.asked("/ping"), p.sent);
    before = p.sent;
  }
  EXPECT_TRUE(w.events().empty());
  EXPECT_EQ(w.site.requests().back().user_agent, "velmorin/0.1.67 (telemetry)");
}

// The sending loop reads and rewrites the queue on the document writer, behind
// what the views gave it: while the writer is held nothing is sent, and the
// batch goes out once it is let go.
TEST(Banners, TheStatisticsQueueIsReadOnTheDocumentWriter) {
  World w;
  const fs::path folder = consented(w);
  // One line queued (the start step adds its own only once a process).
  const auto now = seconds_now();
  telemetry::rewrite(folder, {telemetry::make_line(telemetry::AppStarted{}, now)});
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(true)));
  settle();
  {
    WriterHold hold;
    hold.taken();
    time.advance(10s);
    webui::testing::turn_for(300ms);
    EXPECT_EQ(w.asked("/ping"), 0u);
  }
  // The batch is sent and then taken out of the queue.
  EXPECT_TRUE(turn_until([&] { return !telemetry::next_batch(folder, now); }));
  EXPECT_EQ(w.answered("/ping"), 1u);
}

// ---- Installing an offer

// An https copy of the maker's site: the manifest whose address the update
// check is given, and the archive it names.
struct SecureSite {
  runtime::testing::Certificate cert;
  ScratchDir www;
  TestSite site{www.path(), cert};
  ScratchDir tmp;
  EnvScope ca{"CURL_CA_BUNDLE", cert.cert.string()};
  EnvScope tmpdir{"TMPDIR", tmp.path().string()};
  std::optional<EnvScope> manifest;

  void offer(const std::string& archive, const std::string& digest) {
    www.write("latest.json",
              nlohmann::json{{"version", "0.2.0"},
                             {"platforms", {{"linux", {{"tarball", {{"url", site.url("/" + archive)}, {"sha256", digest}}}}}}}}
                  .dump());
    manifest.emplace("LUNDERBY_UPDATE_URL", site.url("/latest.json"));
  }
  std::size_t downloads(const std::string& archive) const {
    std::size_t n = 0;
    for (const auto& r : site.requests()) n += r.target.starts_with("/" + archive);
    return n;
  }
};

TEST(Banners, InstallAndRestartStartsOneInstallShowsItsStagesAndThenWhyItFailed) {
  World w;
  SecureSite secure;
  secure.www.write("velmorin-0.2.0.tar.gz", std::string(300'000, 'x'));
  secure.offer("velmorin-0.2.0.tar.gz", std::string(64, '0'));
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(false)));
  time.advance(3s);
  ASSERT_TRUE(turn_until([&] { return !doc.by_text("Install & restart").empty(); })) << doc.html();
  auto install = doc.by_text("Install & restart").at(0);
  EXPECT_EQ(install.attr("title"),
            "Download 0.2.0, check it, install it in place of this version and restart Velmorin");

  // A double click: the second press finds the banner busy.
  install.click();
  install.click();
  EXPECT_EQ(doc.find("kit-banner-text").text(), "Downloading Velmorin 0.2.0… 0.0 MB");
  EXPECT_TRUE(doc.by_tag("button").empty());
  std::vector<std::string> shown;
  ASSERT_TRUE(turn_until([&] {
    time.advance(200ms);
    const auto text = doc.find("kit-banner-text").text();
    if (shown.empty() || shown.back() != text) shown.push_back(text);
    return text.starts_with("Couldn't");
  }, std::chrono::seconds(60))) << doc.html();
  EXPECT_EQ(shown.back(), "Couldn't install Velmorin 0.2.0: the download doesn't match the published digest.");
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Checking the download of Velmorin 0.2.0…"), shown.end())
      << fmt::format("{}", fmt::join(shown, " | "));
  EXPECT_EQ(secure.downloads("velmorin-0.2.0.tar.gz"), 1u);
  // The offer stays, so the user can try again or download by hand.
  EXPECT_EQ(doc.by_text("Install & restart").size(), 1u);
  EXPECT_EQ(doc.by_class("kit-banner-close").size(), 1u);
}

constexpr const char* kInstallStage = "BannersStage.InstallsTheOfferAndEndsTheProcess";

// Runs inside a copy of this program that the install then replaces.
TEST(BannersStage, InstallsTheOfferAndEndsTheProcess) {
  if (!desktop_kit::ui::testing::in_stage(kInstallStage)) GTEST_SKIP() << "a stage of AnInstallThatSucceeded…";
  desktop_kit::testing::install_identity();
  hook_log().handler = desktop_kit::testing::send_with_curl;
  desktop_kit::testing::on_shutdown() = [] {
    std::ofstream(std::getenv("KIT_TEST_SHUTDOWN")) << "saved what was waiting, cancelled the export";
  };
  runtime::async::VirtualTime time;
  Document doc(webui::dom::component(Banners, props(false)));
  time.advance(3s);
  ASSERT_TRUE(turn_until([&] { return !doc.by_text("Install & restart").empty(); })) << doc.html();
  doc.by_text("Install & restart").at(0).click();
  // A successful install never comes back here.
  turn_until([&] {
    time.advance(200ms);
    return doc.find("kit-banner-text").text().starts_with("Couldn't");
  }, std::chrono::seconds(60));
  ADD_FAILURE() << doc.find("kit-banner-text").text();
}

TEST(Banners, AnInstallThatSucceededEndsTheApplicationsWorkBeforeTheProcess) {
  SecureSite secure;
  ScratchDir dir;
  const fs::path program = dir / "install" / "desktop_kit_ui_tests";
  const fs::path mark = dir / "shutdown.txt";
  // The new version: any real x86-64 program under the program's name.
  const fs::path packed = dir / "pack" / "velmorin-0.2.0" / "desktop_kit_ui_tests";
  fs::create_directories(packed.parent_path());
  fs::copy_file("/bin/true", packed);
  auto tar = runtime::process::Command("tar")
                 .args({"-czf", (secure.www / "velmorin-0.2.0-linux-x86_64.tar.gz").string(), "-C",
                        (dir / "pack").string(), "velmorin-0.2.0"})
                 .output();
  ASSERT_TRUE(tar && tar->status.success());
  secure.offer("velmorin-0.2.0-linux-x86_64.tar.gz",
               runtime::sha256::of_file(secure.www / "velmorin-0.2.0-linux-x86_64.tar.gz").value());

  auto ran = desktop_kit::ui::testing::run_stage(program, kInstallStage,
                                                 {{"KIT_TEST_SHUTDOWN", mark.string()},
                                                  {"XDG_DATA_HOME", (dir / "data").string()},
                                                  {"LUNDERBY_UPDATE_URL", secure.site.url("/latest.json")}});
  ASSERT_TRUE(ran) << ran.error().message();
  // Ended with status 0 in the middle of the stage, after the hook ran.
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  EXPECT_EQ(ran->out.find("[  PASSED  ]"), std::string::npos) << ran->out;
  EXPECT_EQ(ran->out.find("[  SKIPPED ]"), std::string::npos) << ran->out;
  EXPECT_EQ(read_file(mark), "saved what was waiting, cancelled the export");
  // The swap script saw the process gone and put the new version in place.
  const std::string wanted = read_file("/bin/true");
  for (int i = 0; i < 300 && read_file(program) != wanted; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(read_file(program) == wanted);
}

// ---- The strip over a page in the real window

desktop_kit::ui::library::Items* page_items = nullptr;

// The kit's header, the library view on a page that fills the window below
// it the way the application's root does, and the strip.
webui::dom::Element BannerPage() {
  return webui::dom::fragment({
      webui::dom::component(desktop_kit::ui::header::Header,
                            desktop_kit::ui::header::HeaderProps{std::nullopt, std::nullopt, {}, std::nullopt}),
      webui::dom::el("div")
          .cls("page")
          .style("margin-top: var(--kit-banners-h, 0px); overflow: auto;"
                 " height: calc(100vh - var(--kit-header-h) - var(--kit-banners-h, 0px) - var(--kit-consent-h, 0px))")
          .child(webui::dom::component(desktop_kit::ui::library::LibraryView,
                                       desktop_kit::ui::library::LibraryViewProps{"velmorin", *page_items, {}})),
      webui::dom::component(Banners, props(true)),
  });
}

TEST(BannersWindow, TheUpdateBannerAndTheQuestionLeaveThePageFreeAndTheirTextIsReadable) {
  using webui::testing::value;
  World w;
  w.site.answer("/downloads/velmorin/latest/latest.json", 200, kManifest020);
  w.site.answer("/downloads/velmorin/notice.json", 404);
  w.site.answer("/downloads/notice.json", 404);
  w.site.answer("/ping", 200);
  desktop_kit::testing::LibraryFolder library;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(desktop_kit::library::write(
        library.folder, make_item(fmt::format("i{}", i), fmt::format("Take {}", i), desktop_kit::library::Kind::Audio,
                                  desktop_kit::library::Status::Ready, fmt::format("2026-11-{:02}", i % 28 + 1))));
  }
  desktop_kit::ui::library::Items items(desktop_kit::library::load_all());
  page_items = &items;
  runtime::async::VirtualTime time;
  webui::host::Config config;
  config.stylesheets.push_back("body { margin: 0; }");
  auto opened = webui::testing::open_window(webui::dom::component(BannerPage), config);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  t.focus();
  time.run_ready();
  time.advance(3s);
  const std::string shown = "return !!document.querySelector('.kit-banners .kit-banner') &&"
                            " !!document.querySelector('.kit-consent');";
  ASSERT_TRUE(turn_until([&] { return value(t.eval(shown)) == "true"; })) << value(t.eval(shown));

  // What the pointer meets at the middle of each control is the control.
  auto free = [&](const std::string& selector) {
    return value(t.eval("const e = document.querySelector(" + nlohmann::json(selector).dump() + ");"
                        "const r = e.getBoundingClientRect();"
                        "return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === e;"));
  };
  for (const std::string selector : {".kit-lib-bar .kit-lib-search", ".kit-lib-bar .kit-lib-select"}) {
    EXPECT_TRUE(turn_until([&] { return free(selector) == "true"; })) << selector;
  }
  // Along the page's first and last lines of pixels the pointer meets the
  // page, and the strips lie wholly outside it.
  const std::string edges = R"js(
    const page = document.querySelector('.page'), p = page.getBoundingClientRect();
    const hits = [];
    for (const y of [p.top + 1, p.bottom - 1]) {
      for (const x of [10, p.width / 2, p.width - 10]) hits.push(page.contains(document.elementFromPoint(x, y)));
    }
    const top = document.querySelector('.kit-banners').getBoundingClientRect();
    const foot = document.querySelector('.kit-consent').getBoundingClientRect();
    return hits.every(Boolean) && top.bottom <= p.top && foot.top >= p.bottom && p.height > 300;
  )js";
  EXPECT_TRUE(turn_until([&] { return value(t.eval(edges)) == "true"; }));

  // Clicks through the X server land in the fields, and the question stays
  // unanswered: the tags of the lowest row the page shows whole, and the search.
  ASSERT_TRUE(t.eval(R"js(
    const p = document.querySelector('.page').getBoundingClientRect();
    const shown = [...document.querySelectorAll('.kit-lib-tags')].filter(e => e.getBoundingClientRect().bottom <= p.bottom);
    shown.at(-1).dataset.probe = 'lowest'; return 1;
  )js"));
  const std::string lowest = ".kit-lib-tags[data-probe=lowest]";
  auto active = [&] {
    return value(t.eval("const a = document.activeElement; return a.className + ' ' + "
                        "(a === document.querySelector(" + nlohmann::json(lowest).dump() + "));"));
  };
  EXPECT_EQ(free(lowest), "true");
  {
    auto clicked = t.click(lowest);
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  EXPECT_TRUE(turn_until([&] { return active() == "kit-lib-tags true"; })) << active();
  {
    auto clicked = t.click(".kit-lib-bar .kit-lib-search");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  EXPECT_TRUE(turn_until([&] { return active() == "kit-lib-search false"; })) << active();
  EXPECT_EQ(telemetry::consent(), std::nullopt);

  // The text against the colour the screen shows around it, in the kit's own
  // dark colours and in both of the application's looks.
  struct Look {
    const char* name;
    const char* variables;
  };
  for (const Look& look : {Look{"kit", ""}, Look{"dark", "--kit-accent: #5eb3f6; --kit-on-accent: #111;"},
                           Look{"light", "--kit-accent: #1d6bb3; --kit-on-accent: #fff;"}}) {
    SCOPED_TRACE(look.name);
    ASSERT_TRUE(t.eval(fmt::format("document.body.style.cssText = {}; return 1;", nlohmann::json(look.variables).dump())));
    for (const std::string banner : {".kit-banners .kit-banner", ".kit-consent"}) {
      // The screen shows the new look once the web view has drawn it.
      std::string shown;
      EXPECT_TRUE(turn_until([&] {
        auto seen = t.eval("const e = document.querySelector(" + nlohmann::json(banner).dump() + ");"
                           "const r = e.getBoundingClientRect(); const c = getComputedStyle(e).color.match(/\\d+/g);"
                           "return [Math.round(r.x + 4), Math.round(r.y + 3), (c[0] << 16) | (c[1] << 8) | +c[2]];");
        if (!seen || !seen->is_array()) return false;
        const unsigned background = t.pixel((*seen)[0].get<int>(), (*seen)[1].get<int>());
        const unsigned text = (*seen)[2].get<unsigned>();
        shown = fmt::format("#{:06x} on #{:06x}: {:.2f}", text, background, contrast(text, background));
        return contrast(text, background) >= 4.5;
      })) << banner << " " << shown;
    }
  }
  page_items = nullptr;
}

}  // namespace
