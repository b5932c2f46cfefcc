#include "desktop-kit/launch.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop-kit/endpoints.hpp"
#include "runtime/process.hpp"
#include "runtime/thread.hpp"

namespace desktop_kit::launch {

namespace fs = std::filesystem;

namespace {

// Starts the program and leaves it running; a thread of its own collects its
// exit, so that programs started over a long session leave no zombies behind.
runtime::Result<void> start(runtime::process::Command command) {
  auto child = command.spawn();
  if (!child) return runtime::fail(std::move(child.error()));
  auto reaper = runtime::thread::spawn_detached("launch-wait", [c = std::move(*child)]() mutable { (void)c.wait(); });
  (void)reaper;  // without a thread the program still runs; only its exit status is lost
  return {};
}

// Whether the path's metadata can be read, symbolic links followed.
bool readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

bool is_family(std::string_view id) {
  for (const auto& app : APPS) {
    if (app.id == id) return true;
  }
  return false;
}

bool is_app_id(std::string_view id) {
  if (is_family(id)) return true;
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string_view display_name(std::string_view id) {
  for (const auto& app : APPS) {
    if (app.id == id) return app.name;
  }
  return id;
}

std::string not_installed(std::string_view id) {
  return fmt::format("{} isn't installed: get it at {}.", display_name(id), endpoints::apps_page(id));
}

runtime::Result<void> open_app(std::string_view id) {
  if (!is_app_id(id)) return runtime::fail(not_installed(id));
  if (!start(runtime::process::Command(std::string(id)))) return runtime::fail(not_installed(id));
  return {};
}

runtime::Result<void> open_file(const fs::path& path) {
  if (!readable(path)) return runtime::fail(fmt::format("{} isn't there any more.", path.string()));
  if (auto started = start(std::move(runtime::process::Command("xdg-open").arg(path.string()))); !started) {
    return runtime::fail(fmt::format("Couldn't open {}: {}", path.string(), started.error()));
  }
  return {};
}

runtime::Result<void> reveal(const fs::path& path) {
  if (!readable(path)) return runtime::fail(fmt::format("{} isn't there any more.", path.string()));
  // A root has no folder above it; a bare name lies in the current folder.
  const bool has_folder = path.has_relative_path() && !path.parent_path().empty();
  const fs::path folder = has_folder ? path.parent_path() : fs::path(".");
  if (auto started = start(std::move(runtime::process::Command("xdg-open").arg(folder.string()))); !started) {
    return runtime::fail(fmt::format("Couldn't show {}: {}", path.string(), started.error()));
  }
  return {};
}

}  // namespace desktop_kit::launch
