#include "app/prefs.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "runtime/fs.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"
#include "runtime/user_dirs.hpp"
#include "runtime/writer.hpp"

namespace velmorin::state::prefs {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> folder() {
  auto config = runtime::user_dirs::base(runtime::user_dirs::Base::Config);
  if (!config) return std::nullopt;
  return *config / "corvanel";
}

// The text of a file's bytes with white space trimmed; none when they are not
// UTF-8 or there are none.
std::optional<std::string_view> trimmed(std::string_view bytes) {
  if (!runtime::text::is_valid_utf8(bytes)) return std::nullopt;
  auto text = runtime::text::trim(bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = runtime::fs::read_file(*path, kMaxFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The other process reads these files whenever it likes, so a reader must
// never see half a path: the text goes through a temporary file and a rename.
// The window calls this while the sidebar's edge is let go or a folder
// opens, so the disk's time is the document writer's; a newer text of the
// same file takes the place of one still queued.
void write(const std::optional<fs::path>& path, std::string text) {
  if (!path) return;
  runtime::writer::documents().submit(path->string(), [path = *path, text = std::move(text)] {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    (void)runtime::fs::write_atomic(path, text);
  });
}

}  // namespace

std::optional<fs::path> width_file() {
  auto f = folder();
  if (!f) return std::nullopt;
  return *f / "sidebar-width";
}

std::optional<fs::path> file() {
  auto f = folder();
  if (!f) return std::nullopt;
  return *f / "last-folder";
}

std::optional<double> sidebar_width() {
  auto bytes = read(width_file());
  if (!bytes) return std::nullopt;
  return width_in(*bytes);
}

std::optional<double> width_in(std::string_view bytes) {
  auto text = trimmed(bytes);
  if (!text) return std::nullopt;
  // Locale-independent: a German desktop still writes and reads "312".
  const auto read = runtime::parse_number<double>(*text, runtime::Sign::PlusMinus);
  if (!read) return std::nullopt;
  const double value = *read;
  // A width that is no number at all would make the sidebar vanish or fill
  // the window; the default is what the user would expect.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

void remember_sidebar_width(double width) {
  // nearbyint rounds in the current mode, which is to nearest-even.
  write(width_file(), fmt::format("{:.0f}", std::nearbyint(width)));
}

std::optional<fs::path> last_folder() {
  auto bytes = read(file());
  if (!bytes) return std::nullopt;
  auto path = folder_in(*bytes);
  std::error_code ec;
  if (!path || !fs::is_directory(*path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> folder_in(std::string_view bytes) {
  auto text = trimmed(bytes);
  if (!text) return std::nullopt;
  return fs::path(*text);
}

void remember_folder(const fs::path& folder_path) {
  write(file(), runtime::text::lossy_utf8(folder_path));
}

}  // namespace velmorin::state::prefs
