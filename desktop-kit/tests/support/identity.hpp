// The application identity of the kit's tests. It is set once per process, so
// every test that needs one installs the same: "velmorin" 0.1.67, with a web
// hook that records each request and answers what the test chose, and a
// shutdown hook that runs what the test chose.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "desktop-kit/http.hpp"

namespace desktop_kit::testing {

struct HookLog {
  std::vector<http::Request> requests;
  std::optional<http::Response> answer;
};

HookLog& hook_log();
std::function<void()>& on_shutdown();

void install_identity();

}  // namespace desktop_kit::testing
