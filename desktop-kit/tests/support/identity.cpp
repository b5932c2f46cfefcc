/*
 * Gives the tests an application identity whose web requests pass through a recording hook.
 * install_identity() hands recording_hook to the app; the hook logs each request in the static
 * HookLog, then answers with the test's handler or, without one, the fixed answer.
 * send_with_curl() can serve as that handler and keeps the blocking curl run out of the coroutine.
 */
#include "identity.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "runtime/process.hpp"

namespace desktop_kit::testing {

namespace {

runtime::async::Task<std::optional<http::Response>> recording_hook(http::Request request) {
  hook_log().requests.push_back(request);
  if (hook_log().handler) {
    auto own = hook_log().handler(std::move(request));
    co_return co_await std::move(own);
  }
  co_return hook_log().answer;
}

std::optional<http::Response> curl(const http::Request& request) {
  // The cast truncates: 1500 ms gives 1, while 500 ms gives 0 and is raised to 1, because curl
  // takes 0 as no limit.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count();
  runtime::process::Command command("curl");
  command.args({"-sS", "-o", "-", "-w", "\n%{http_code}", "-A", request.user_agent, "--max-time",
                std::to_string(seconds < 1 ? 1 : seconds)});
  for (const auto& [name, value] : request.headers) command.args({"-H", fmt::format("{}: {}", name, value)});
  if (request.method == http::Method::Post) {
    command.args({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", request.body.value_or("")});
  }
  command.arg(request.url);
  auto out = command.output();
  if (!out || !out->status.success()) return std::nullopt;
  // The status follows the last newline, so newlines in the body survive: "a\nb\n200" splits into
  // "a\nb" and 200.
  const auto cut = out->out.rfind('\n');
  if (cut == std::string::npos) return std::nullopt;
  const int status = std::stoi(out->out.substr(cut + 1));
  // curl writes 000 when no response came.
  if (status == 0) return std::nullopt;
  return http::Response{static_cast<std::uint16_t>(status), out->out.substr(0, cut)};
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
                            // Looked up at shutdown, so a test may set its hook after
                            // install_identity().
                            if (on_shutdown()) on_shutdown()();
                          }});
}

runtime::async::Task<std::optional<http::Response>> send_with_curl(http::Request request) {
  auto work = runtime::async::spawn_blocking([request = std::move(request)] { return curl(request); });
  co_return co_await std::move(work);
}

}  // namespace desktop_kit::testing
