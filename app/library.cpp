#include "app/library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "app/exporting.hpp"
#include "core/cutlist.hpp"
#include "core/recording.hpp"
#include "desktop-kit/library.hpp"
#include "runtime/text.hpp"

namespace velmorin::library {
namespace fs = std::filesystem;
namespace kit = desktop_kit::library;
namespace {

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The day of the newest track, or of the recording itself without tracks; a
// track whose time cannot be read is older than every readable one, and of equal
// times the last one wins.
std::string day_of_newest(const fs::path& recording, const std::vector<fs::path>& tracks) {
  std::optional<std::chrono::system_clock::time_point> newest;
  if (tracks.empty()) {
    newest = kit::modified(recording);
  } else {
    for (const fs::path& t : tracks) {
      const auto time = kit::modified(t);
      if (time && (!newest || *time >= *newest)) newest = time;
    }
  }
  return newest ? kit::day_of(*newest) : kit::today();
}

kit::Item item_of(const fs::path& recording) {
  const std::vector<fs::path> tracks = tracks_of(recording);
  const std::string shown = runtime::text::lossy_utf8(recording);
  kit::Item item;
  item.id = fmt::format("velmorin:{}", shown);
  item.app = "velmorin";
  item.kind = velmorin_core::is_video(recording) ? kit::Kind::Video : kit::Kind::Audio;
  item.title = kit::file_stem_text(recording);
  item.status = tracks.empty() ? kit::Status::Polishing : kit::Status::Ready;
  item.files.push_back({recording, kit::Role::Source});
  for (const fs::path& t : tracks) item.files.push_back({t, kit::Role::Audio});
  item.date = day_of_newest(recording, tracks);
  item.open = shown;
  item.updated = kit::now();
  return item;
}

// The parent folder of an item's `open` path; none when it has no parent.
std::optional<fs::path> parent_of(const std::string& open) {
  std::string_view p = open;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (p.empty() || p == "/" || slash == std::string_view::npos) {
    // A bare relative name has the empty folder as its parent.
    if (!p.empty() && p != "/" && p != "." && p != "..") return fs::path();
    return std::nullopt;
  }
  return fs::path(std::string(slash == 0 ? p.substr(0, 1) : p.substr(0, slash)));
}

}  // namespace

std::vector<fs::path> tracks_of(const fs::path& recording) {
  std::vector<fs::path> tracks;
  const auto folder = exporting::export_dir_of(recording);
  if (!folder) return tracks;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return tracks;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (names_regular_file(p) && kit::kind_of(p) == kit::Kind::Audio) tracks.push_back(p);
  }
  std::sort(tracks.begin(), tracks.end(), kit::path_less);
  return tracks;
}

void sync_folder(const fs::path& folder) {
  // The stale pass below deletes items; it may only run when both the cutlist and
  // the folder were read, or an unmounted drive would wipe every item of the
  // folder with the tags and notes users gave them. The mount point of a drive
  // that is not mounted is an empty folder without a cutlist, which loads as
  // the empty document: so a folder whose cutlist file is not there (checked
  // after the load, which cannot tell) lists nothing and removes nothing.
  namespace cl = velmorin_core::cutlist;
  auto cutlist = cl::Cutlist::load(folder);
  if (!cutlist) return;
  if (!names_regular_file(folder / cl::kFileName) && !names_regular_file(folder / cl::kLegacyFileName)) return;
  std::set<std::string> listed;
  for (const auto& [name, edit] : cutlist->recordings) listed.insert(name);
  auto recordings = velmorin_core::list_recordings(folder);

  std::set<std::string> written;
  if (recordings) {
    for (const fs::path& path : *recordings) {
      if (!listed.contains(velmorin_core::Recording{path}.name())) continue;
      if (!names_regular_file(path)) continue;
      kit::Item item = item_of(path);
      written.insert(item.id);
      (void)kit::upsert(std::move(item));
    }
  }
  if (!recordings) return;

  for (const kit::Item& item : kit::load_all()) {
    if (item.app != "velmorin" || written.contains(item.id)) continue;
    const auto parent = parent_of(item.open);
    if (!parent || !kit::same_path(*parent, folder)) continue;
    (void)kit::remove(item.id);
  }
}

}  // namespace velmorin::library
