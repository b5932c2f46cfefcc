/*
 * Runs the kit's HTTP calls against a recording hook, with no network involved. A test puts the
 * reply it wants into hook_log().answer, blocks on a call, then compares what came back with what
 * the hook noted in hook_log().requests. Both the log and the application identity belong to the
 * whole process, so tests that count requests empty the log first, and the one test that needs a
 * missing identity does its work in a child process.
 */
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/http.hpp"
#include "runtime/async.hpp"
#include "support/identity.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = desktop_kit::http;
using runtime::async::block_on;

using desktop_kit::testing::hook_log;
using desktop_kit::testing::install_identity;

TEST(KitHttp, ARequestBeforeTheIdentityYieldsNoneWithoutCallingTheHook) {
  // The threadsafe style starts the test binary again for the child. A plain fork would carry over
  // an identity set by an earlier test in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, since the identity cannot be taken back once set.
  auto check = [] {
    // An answer is waiting, so a none below can't be blamed on a hook with nothing to say.
    hook_log().answer = http::Response{200, "ok"};
    const bool none = !block_on(http::get("https://example.invalid/", "notice", 5s)).has_value();
    const bool ok_none = !block_on(http::get_ok("https://example.invalid/", "notice", 5s)).has_value();
    // Only the exit code reaches the parent, so all four conditions are folded into it: 0 when
    // they hold, 1 otherwise.
    std::exit(none && ok_none && hook_log().requests.empty() && desktop_kit::app::app() == nullptr ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(KitHttp, TheFirstIdentityStaysAndNamesTheUserAgent) {
  install_identity();
  // This second init differs in every text field, so any value that leaked through would show in
  // the id, the name or the user agent below.
  desktop_kit::app::init({.id = "mirrowgate", .name = "Mirrowgate", .version = "9.9.9", .folder = "x", .http = {}, .shutdown = {}});
  ASSERT_NE(desktop_kit::app::app(), nullptr);
  EXPECT_EQ(desktop_kit::app::app()->id, "velmorin");
  EXPECT_EQ(desktop_kit::app::app()->name, "Velmorin");

  hook_log() = {};
  hook_log().answer = http::Response{200, "{}"};
  for (const char* purpose : {"updater", "telemetry", "notice"}) {
    (void)block_on(http::get("https://example.invalid/latest.json", purpose, 5s));
  }
  // An ASSERT, since the lines after it index the list and a shorter one would be read past its
  // end.
  ASSERT_EQ(hook_log().requests.size(), 3u);
  EXPECT_EQ(hook_log().requests[0].user_agent, "velmorin/0.1.67 (updater)");
  EXPECT_EQ(hook_log().requests[1].user_agent, "velmorin/0.1.67 (telemetry)");
  EXPECT_EQ(hook_log().requests[2].user_agent, "velmorin/0.1.67 (notice)");
}

TEST(KitHttp, SendHandsTheHookTheRequestAsGivenAndYieldsItsAnswer) {
  install_identity();
  hook_log() = {};
  hook_log().answer = http::Response{500, "broken"};
  // X-One is given twice with another header between: a map or a sorted list on the way would lose
  // the repeat or the order, and the comparison below would fail.
  auto answer = block_on(http::send(http::Method::Post, "https://example.invalid/api/v1/events",
                                    {{"X-One", "1"}, {"X-Two", "2"}, {"X-One", "again"}}, R"({"a":1})",
                                    "telemetry", 2s));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "broken");
  ASSERT_EQ(hook_log().requests.size(), 1u);
  // This refers into the log, so it must not be used after the log is reset further down.
  const auto& r = hook_log().requests[0];
  EXPECT_EQ(r.method, http::Method::Post);
  EXPECT_EQ(r.url, "https://example.invalid/api/v1/events");
  EXPECT_EQ(r.user_agent, "velmorin/0.1.67 (telemetry)");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"X-One", "1"}, {"X-Two", "2"}, {"X-One", "again"}}));
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.timeout, 2s);

  // get: no headers, no body, GET.
  hook_log() = {};
  (void)block_on(http::get("https://example.invalid/n.json", "notice", 5s));
  ASSERT_EQ(hook_log().requests.size(), 1u);
  EXPECT_EQ(hook_log().requests[0].method, http::Method::Get);
  EXPECT_TRUE(hook_log().requests[0].headers.empty());
  EXPECT_FALSE(hook_log().requests[0].body.has_value());
  EXPECT_EQ(hook_log().requests[0].timeout, 5s);

  // No answer from the hook is none.
  hook_log().answer = std::nullopt;
  EXPECT_FALSE(block_on(http::get("https://example.invalid/", "notice", 5s)).has_value());
}

TEST(KitHttp, GetOkKeepsOnlyTwoHundredsAndGetKeepsEveryStatus) {
  install_identity();
  // The cases sit on both sides of each edge: 199 and 300 are dropped, 200 and 299 kept.
  struct Case {
    std::uint16_t status;
    bool kept;
  } cases[] = {{200, true}, {299, true}, {199, false}, {300, false}, {304, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    hook_log().answer = http::Response{c.status, "body"};
    auto ok = block_on(http::get_ok("https://example.invalid/", "notice", 5s));
    EXPECT_EQ(ok.has_value(), c.kept) << c.status;
    if (ok) {
      EXPECT_EQ(*ok, "body");
    }
    auto any = block_on(http::get("https://example.invalid/", "notice", 5s));
    ASSERT_TRUE(any.has_value()) << c.status;
    EXPECT_EQ(any->status, c.status);
  }
  // A success without a body is an empty string that is present, which keeps it apart from the
  // none of a failed request.
  hook_log().answer = http::Response{204, ""};
  auto empty = block_on(http::get_ok("https://example.invalid/", "notice", 5s));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

}  // namespace
