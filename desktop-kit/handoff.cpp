/*
 * Passes JSON requests between programs as files, stamped by the sender and judged for age by the
 * receiver. Both sides get the file's place from `path`, which is what makes them meet. `take`
 * reads and deletes, then leaves the verdict to `request_in`, which touches neither disk nor
 * clock.
 */
#include "desktop-kit/handoff.hpp"

#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "desktop-kit/folders.hpp"
#include "desktop-kit/launch.hpp"
#include "runtime/fs.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::handoff {

namespace fs = std::filesystem;

namespace {

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::optional<fs::path> path(std::string_view to, std::string_view what) {
  // Both names become part of a file name, so one holding "/" or "." is stopped here.
  if (!launch::is_app_id(to) || !launch::is_app_id(what)) return std::nullopt;
  auto maker = folders::maker_config();
  if (!maker) return std::nullopt;
  return *maker / "handoff" / fmt::format("{}-{}.json", to, what);
}

runtime::Result<fs::path> send(std::string_view to, std::string_view what, std::string_view from,
                               nlohmann::json payload) {
  if (!launch::is_app_id(to)) return runtime::fail(launch::not_installed(to));
  const auto file = path(to, what);
  if (!file) {
    // `path` gives none for two reasons; asking for the folder again tells which message fits.
    if (!folders::maker_config()) return runtime::fail("This computer has no settings folder to hand it over through");
    return runtime::fail(fmt::format("Couldn't write {}-{}.json: not a kind of request", to, what));
  }
  const fs::path folder = file->parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return runtime::fail(fmt::format("Couldn't create {}: {}", folder.string(), runtime::Error::from_code(ec)));
  // Only an object can hold the stamp, and `request_in` refuses a request without one.
  if (payload.is_object()) {
    payload["from"] = std::string(from);
    payload["at"] = now_seconds();
  }
  // Bytes that are not UTF-8 are replaced; the default handler would throw.
  const std::string text = payload.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = runtime::fs::write_atomic(*file, text); !written) {
    return runtime::fail(fmt::format("Couldn't write {}: {}", file->string(), written.error()));
  }
  return *file;
}

std::optional<nlohmann::json> take(std::string_view to, std::string_view what) {
  const auto file = path(to, what);
  if (!file) return std::nullopt;
  auto text = runtime::fs::read_file(*file, kMaxRequestBytes);
  if (!text || !runtime::text::is_valid_utf8(*text)) return std::nullopt;
  std::error_code ignored;
  // Deleted before it is judged, so a stale request is not met again.
  fs::remove(*file, ignored);
  return request_in(*text, now_seconds());
}

std::optional<nlohmann::json> request_in(std::string_view text, std::uint64_t now) {
  if (!runtime::text::is_valid_utf8(text)) return std::nullopt;
  // The `false` turns exceptions off: broken text comes back as a discarded value.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto at = value.find("at");
  if (at == value.end() || !at->is_number_unsigned()) return std::nullopt;
  const auto stamp = at->get<std::uint64_t>();
  // A stamp ahead of the clock counts as age 0 instead of wrapping round. With `now` at 5000, a
  // stamp of 1400 is still taken and 1399 is not.
  const std::uint64_t age = now > stamp ? now - stamp : 0;
  if (age > kMaxAge) return std::nullopt;
  return value;
}

}  // namespace desktop_kit::handoff
