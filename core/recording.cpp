/*
 * Tells recordings from other files by extension, lists those of a folder, and builds the path for
 * a new title. Classification and renaming both take the extension from raw_extension, while
 * display names and the listing order both start from key_of.
 */
#include "core/recording.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/export.hpp"
#include "runtime/text.hpp"

namespace velmorin_core {
namespace {

// The part of the file name after its last dot; none without a dot or when the
// only dot opens the name (".mp3").
std::optional<std::string> raw_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string key_of(const std::filesystem::path& path) { return runtime::text::lossy_utf8(path.filename()); }

std::string Recording::name() const { return key_of(path); }

bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> extensions) {
  auto ext = raw_extension(path);
  if (!ext || !runtime::text::is_valid_utf8(*ext)) return false;
  // Only the file's extension is lowered, so the entries of `extensions` must be lower case
  // already: "MP3" matches "mp3", never the reverse.
  return std::find(extensions.begin(), extensions.end(), runtime::text::ascii_lower(*ext)) != extensions.end();
}

bool is_recording(const std::filesystem::path& path) {
  return has_extension(path, kAudioExtensions) || has_extension(path, kVideoExtensions);
}

bool is_video(const std::filesystem::path& path) { return has_extension(path, kVideoExtensions); }

std::string listing_key(const std::filesystem::path& path) { return runtime::text::to_lower(key_of(path)); }

runtime::Result<std::vector<std::filesystem::path>> list_recordings(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return runtime::fail(runtime::Error::from_code(ec));
  struct Entry {
    std::string key;
    std::filesystem::path path;
  };
  std::vector<Entry> kept;
  // increment reports a failure through ec instead of throwing, so a listing that breaks off still
  // returns the entries read so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    std::error_code status_ec;
    // A status failure, such as a dangling link, skips that entry alone; its own error code keeps
    // it apart from the loop's.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, status_ec)) || status_ec) continue;
    if (!is_recording(path)) continue;
    const std::string name = key_of(path);
    if (name.starts_with("._")) continue;
    // The key is stored with the path so that sorting does not convert both names again at each
    // comparison.
    kept.push_back({listing_key(path), path});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::filesystem::path> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(std::move(e.path));
  return out;
}

std::optional<std::filesystem::path> renamed(const std::filesystem::path& path, std::string_view title) {
  const std::string stem = export_::sanitize(title);
  const auto ext = raw_extension(path);
  // The extension keeps its case: a .MP3 file stays .MP3.
  const std::string name = ext ? fmt::format("{}.{}", stem, runtime::text::lossy_utf8(*ext)) : stem;
  std::filesystem::path next = path.parent_path() / name;
  if (next == path) return std::nullopt;
  return next;
}

}  // namespace velmorin_core
