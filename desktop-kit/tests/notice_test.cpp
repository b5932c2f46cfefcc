/*
 * Follows a notice from JSON text to what one application shows: parsing, choosing by application
 * and dismissals, remembering dismissed ids on disk, and fetching over HTTP. The first three tests
 * call the notice functions directly. The fixture tests run the whole fetch against a local site,
 * with virtual time for the delay before it and real waiting for the answers. Dismissals live in a
 * file under XDG_DATA_HOME, so that variable has to point into a scratch folder before anything is
 * dismissed.
 */
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/notice.hpp"
#include "runtime/async.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "support/identity.hpp"
#include "support/site.hpp"

namespace {

namespace notice = desktop_kit::notice;
namespace endpoints = desktop_kit::endpoints;
using desktop_kit::testing::TestSite;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;
using namespace std::chrono_literals;

// A failed parse is recorded and replaced by an empty notice, so the caller's comparison still
// runs instead of reading a missing value.
notice::Notice parsed(const std::string& text) {
  auto n = notice::from_text(text);
  EXPECT_TRUE(n) << text << ": " << (n ? "" : n.error().full());
  return n.value_or(notice::Notice{});
}

TEST(NoticeDocument, ReadsTheKnownKeysAndRefusesWhatIsNoNotice) {
  EXPECT_EQ(parsed(R"({"id":"n1","text":"Hi","url":"https://x","link_text":"More","apps":["velmorin"],"extra":1})"),
            (notice::Notice{"n1", "Hi", "https://x", "More", std::vector<std::string>{"velmorin"}}));
  // An explicit null counts like an absent key. For apps that isn't the same as an empty list,
  // which shuts the application out.
  EXPECT_EQ(parsed(R"({"id":"n1","text":"Hi","url":null,"link_text":null,"apps":null})"),
            (notice::Notice{"n1", "Hi", std::nullopt, std::nullopt, std::nullopt}));
  for (const char* bad : {R"({"text":"Hi"})", R"({"id":"n1"})", R"({"id":"n1","text":"Hi"} x)", R"({"id":1,"text":"Hi"})",
                          R"({"id":"n1","text":"Hi","apps":"velmorin"})", "[]", ""}) {
    EXPECT_FALSE(notice::from_text(bad)) << bad;
  }
}

TEST(NoticeForApp, ChecksTheAppsListAndDismissalsAndFillsInTheName) {
  // With no apps list the application is let through. {app} is replaced at both places in the
  // text, but not in the address or the link text.
  const notice::Notice base{"n1", "{app} is new: try {app}", "https://x/{app}", "{app}", std::nullopt};
  auto shown = notice::for_app(base, "velmorin", "Velmorin", {});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "Velmorin is new: try Velmorin");
  EXPECT_EQ(shown->url, "https://x/{app}");
  EXPECT_EQ(shown->link_text, "{app}");

  auto mine = base;
  mine.apps = std::vector<std::string>{"fernwicket", "velmorin"};
  EXPECT_TRUE(notice::for_app(mine, "velmorin", "Velmorin", {}));
  mine.apps = std::vector<std::string>{"fernwicket"};
  EXPECT_FALSE(notice::for_app(mine, "velmorin", "Velmorin", {}));
  mine.apps = std::vector<std::string>{};
  EXPECT_FALSE(notice::for_app(mine, "velmorin", "Velmorin", {}));
  EXPECT_FALSE(notice::for_app(base, "velmorin", "Velmorin", {"n0", "n1"}));
}

TEST(NoticeDismissal, IsRememberedOnceInTheSharedFile) {
  ScratchDir dir;
  EnvScope data("XDG_DATA_HOME", (dir / "data").string());
  EXPECT_EQ(notice::dismissed_path(), dir / "data" / "lunderby" / "dismissed-notices.json");
  EXPECT_TRUE(notice::dismissed_ids().empty());
  notice::dismiss("n1");
  notice::dismiss("n2");
  // The second n1 must neither add an entry nor move the first: the file keeps the order of first
  // dismissal.
  notice::dismiss("n1");
  EXPECT_EQ(runtime::fs::read_file(*notice::dismissed_path()).value_or(""), R"(["n1","n2"])");
  EXPECT_EQ(notice::dismissed_ids(), (std::vector<std::string>{"n1", "n2"}));

  // One entry of the wrong type spoils the whole list; n1 isn't salvaged from it.
  ASSERT_TRUE(runtime::fs::write_file(*notice::dismissed_path(), R"(["n1", 2])"));
  EXPECT_TRUE(notice::dismissed_ids().empty());
}

// The fetch as the banners run it, against a local site.
class NoticeFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_kit::testing::install_identity();
    desktop_kit::testing::hook_log() = {.requests = {}, .answer = {}, .handler = desktop_kit::testing::send_with_curl};
    ASSERT_NE(site_.port(), 0);
    endpoints::set_site(site_.url());
  }
  // The site and the hook log are shared by the whole process, so both are put back for the tests
  // that follow.
  void TearDown() override {
    endpoints::set_site(endpoints::kDefaultSite);
    desktop_kit::testing::hook_log() = {};
  }

  // Runs one fetch to its end. At 3.9 s of virtual time nothing may have been requested; the step
  // to 4.0 s lets it start. The loop then polls up to 1000 times for 10 ms, about 10 s of real
  // time, because the server's answer doesn't follow the virtual clock.
  std::optional<notice::Notice> fetch() {
    runtime::async::VirtualTime time;
    // The outer optional tells whether the fetch has finished, the inner one whether there is a
    // notice to show.
    std::optional<std::optional<notice::Notice>> result;
    runtime::async::Scope scope;
    // The result comes in as a parameter, not a capture: a coroutine keeps its parameters in its
    // frame, while captures would die with the temporary lambda.
    scope.spawn([](std::optional<std::optional<notice::Notice>>& out) -> runtime::async::Task<void> {
      auto pending = notice::fetch();
      out = co_await std::move(pending);
    }(result));
    time.advance(3900ms);
    EXPECT_TRUE(site_.requests().empty()) << "fetched before 4 s";
    time.advance(100ms);
    for (int i = 0; i < 1000 && !result; ++i) {
      std::this_thread::sleep_for(10ms);
      time.run_ready();
    }
    EXPECT_TRUE(result);
    return result.value_or(std::nullopt);
  }

  ScratchDir dir_;
  EnvScope data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  EnvScope disabled_{"DISABLE_UPDATE_CHECK", std::nullopt};
  TestSite site_;
};

TEST_F(NoticeFetch, TheCommonNoticeStandsInWhenTheApplicationHasNone) {
  site_.answer("/downloads/notice.json", 200, R"({"id":"all","text":"Hello from {app}"})");
  const auto shown = fetch();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "Hello from Velmorin");
  const auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/downloads/velmorin/notice.json");
  EXPECT_EQ(requests[0].user_agent, "velmorin/0.1.67 (notice)");
  EXPECT_EQ(requests[1].target, "/downloads/notice.json");
}

TEST_F(NoticeFetch, TheApplicationsOwnNoticeForOthersHidesTheCommonOne) {
  site_.answer("/downloads/velmorin/notice.json", 200, R"({"id":"own","text":"x","apps":["mirrowgate"]})");
  site_.answer("/downloads/notice.json", 200, R"({"id":"all","text":"y"})");
  // The application's own notice is meant for another one, yet it settles the matter: the common
  // file isn't even requested.
  EXPECT_FALSE(fetch());
  EXPECT_EQ(site_.requests().size(), 1u);
}

TEST_F(NoticeFetch, ADismissedNoticeStaysHidden) {
  site_.answer("/downloads/velmorin/notice.json", 200, R"({"id":"own","text":"x"})");
  notice::dismiss("own");
  EXPECT_FALSE(fetch());
}

TEST_F(NoticeFetch, DisableUpdateCheckSetToAnythingFetchesNothing) {
  site_.answer("/downloads/velmorin/notice.json", 200, R"({"id":"own","text":"x"})");
  // Even 0 counts as set. This overrides the fixture's unset variable until the test ends.
  EnvScope off("DISABLE_UPDATE_CHECK", "0");
  EXPECT_FALSE(fetch());
  EXPECT_TRUE(site_.requests().empty());
}

}  // namespace
