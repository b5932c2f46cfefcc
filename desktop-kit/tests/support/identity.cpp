#include "identity.hpp"

#include "desktop-kit/app.hpp"
#include "runtime/async.hpp"

namespace desktop_kit::testing {

namespace {

runtime::async::Task<std::optional<http::Response>> recording_hook(http::Request request) {
  hook_log().requests.push_back(request);
  co_return hook_log().answer;
}

}  // namespace

HookLog& hook_log() {
  static HookLog log;
  return log;
}

std::function<void()>& on_shutdown() {
  static std::function<void()> hook;
  return hook;
}

void install_identity() {
  desktop_kit::app::init({.id = "velmorin",
                          .name = "Velmorin",
                          .version = "0.1.67",
                          .folder = "corvanel",
                          .http = recording_hook,
                          .shutdown = [] {
                            if (on_shutdown()) on_shutdown()();
                          }});
}

}  // namespace desktop_kit::testing
