// The application identity of the kit's tests. It is set once per process, so
// every test that needs one installs the same: "velmorin" 0.1.67 with the
// folder "corvanel", a web hook that records each request and answers what the
// test chose, and a shutdown hook that runs what the test chose.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "desktop-kit/http.hpp"
#include "runtime/async.hpp"

namespace desktop_kit::testing {


// What the hook saw and how it answers: with `handler` when a test put one in,
// else with `answer` (none standing for a failed request).
struct HookLog {
  std::vector<http::Request> requests;
  std::optional<http::Response> answer;
  http::Hook handler;
};

HookLog& hook_log();
std::function<void()>& on_shutdown();

void install_identity();

// A handler that makes the request for real with curl, for tests against a
// local site; runs curl on the blocking pool.
runtime::async::Task<std::optional<http::Response>> send_with_curl(http::Request request);

}  // namespace desktop_kit::testing
