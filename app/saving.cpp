#include "app/saving.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "runtime/fs.hpp"

namespace velmorin::state {

namespace fs = std::filesystem;

namespace {

constexpr auto kAutosaveDelay = std::chrono::milliseconds(400);
constexpr auto kDiskPoll = std::chrono::seconds(1);
// Other writers hold the cutlist's lock for one read and one write of it.
constexpr auto kLockWait = std::chrono::seconds(5);

}  // namespace

std::optional<Stamp> cutlist_stamp(const fs::path& folder) {
  struct ::stat st {};
  const fs::path file = folder / velmorin_core::cutlist::kFileName;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto system = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return Stamp{fs::file_time_type::clock::from_sys(system), std::uintmax_t(st.st_size)};
}

std::optional<fs::file_time_type> cutlist_mtime(const fs::path& folder) {
  auto stamp = cutlist_stamp(folder);
  if (!stamp) return std::nullopt;
  return stamp->mtime;
}

runtime::Result<std::optional<Cutlist>> save_merged(const fs::path& folder, const Cutlist& document,
                                                    const Cutlist& base) {
  // The window and every assistant server save this file from processes of
  // their own. Without the lock another writer's rename could land between
  // this one's reading and its rename, and be silently replaced; under it the
  // reading, the merge and the rename are one step for all of them.
  auto lock = runtime::fs::lock_exclusive(folder / velmorin_core::cutlist::kLockFileName, kLockWait);
  if (!lock) return std::unexpected(lock.error());
  std::optional<Cutlist> merged;
  // The file is read on every save rather than when its stamp changed: two
  // writes within one tick of a coarse file-system clock, or two seconds on a
  // FAT drive, can leave the same size and time behind. A file that is gone
  // has nothing to keep; an unreadable one cannot be merged, and this
  // document replaces it.
  std::optional<Cutlist> disk;
  if (cutlist_stamp(folder)) {
    if (auto loaded = Cutlist::load(folder)) disk = std::move(*loaded);
  }
  if (disk) {
    Cutlist out = std::move(*disk);
    if (document.export_ != base.export_) out.export_ = document.export_;
    std::vector<std::string> keys;
    for (const auto& [key, _] : document.recordings) keys.push_back(key);
    for (const auto& [key, _] : base.recordings) keys.push_back(key);
    for (const auto& key : keys) {
      auto mine = document.recordings.find(key);
      auto old = base.recordings.find(key);
      const bool changed_here = (mine == document.recordings.end()) != (old == base.recordings.end()) ||
                                (mine != document.recordings.end() && mine->second != old->second);
      if (!changed_here) continue;
      if (mine == document.recordings.end()) {
        out.recordings.erase(key);
      } else {
        out.recordings.insert_or_assign(key, mine->second);
      }
    }
    if (out != document) merged = std::move(out);
  }
  if (auto saved = (merged ? *merged : document).save(folder); !saved) return std::unexpected(saved.error());
  return merged;
}

// ---- The editor's saving and reloading

void App::autosave() {
  auto at = edited_at.peek();
  if (at && now() - *at > kAutosaveDelay) save_now();
}

// ---- Saving and reloading

void App::mark_dirty() { edited_at.set(now()); }

void App::save_now() {
  if (!edited_at.peek()) return;
  edited_at.set(std::nullopt);
  auto dir = folder.peek();
  if (!dir) return;
  auto written = cutlist.with_untracked([&](const Cutlist& doc) {
    return cutlist_base.with_untracked([&](const Cutlist& base) {
      return save_merged(*dir, doc, base);
    });
  });
  if (!written) {
    show(fmt::format("Could not save the cutlist: {}", written.error()));
  } else if (*written) {
    adopt(std::move(**written));
  } else {
    cutlist_base.set(cutlist.peek());
  }
  cutlist_seen_mtime.set(cutlist_stamp(*dir));
}

void App::adopt(Cutlist document) {
  cutlist_base.set(document);
  if (cutlist.with_untracked([&](const Cutlist& c) { return c == document; })) return;
  // The other writer's entries may not match the undo steps recorded here,
  // nor the split and track the selection points at.
  const auto key = current_key();
  const bool selected_changed = key && cutlist.with_untracked([&](const Cutlist& c) {
    auto a = c.recordings.find(*key);
    auto b = document.recordings.find(*key);
    return (a == c.recordings.end()) != (b == document.recordings.end()) ||
           (a != c.recordings.end() && a->second != b->second);
  });
  history.update([&](auto& h) {
    cutlist.with_untracked([&](const Cutlist& c) {
      for (auto it = h.begin(); it != h.end();) {
        auto a = c.recordings.find(it->first);
        auto b = document.recordings.find(it->first);
        const bool same = (a == c.recordings.end()) == (b == document.recordings.end()) &&
                          (a == c.recordings.end() || a->second == b->second);
        it = same ? std::next(it) : h.erase(it);
      }
    });
  });
  if (selected_changed) {
    selection.set(std::nullopt);
    active_track.set(std::nullopt);
  }
  cutlist.set(std::move(document));
}

void App::reload_if_changed() {
  const TimePoint t = now();
  if (t - last_disk_check.peek() < kDiskPoll) return;
  if (edited_at.peek()) return;
  last_disk_check.set(t);
  auto dir = folder.peek();
  if (!dir) return;
  auto stamp = cutlist_stamp(*dir);
  auto seen = cutlist_seen_mtime.peek();
  if ((stamp ? std::optional(stamp->mtime) : std::nullopt) == (seen ? std::optional(seen->mtime) : std::nullopt))
    return;
  cutlist_seen_mtime.set(stamp);
  auto document = Cutlist::load(*dir);
  if (!document) return;
  if (!cutlist.with_untracked([&](const Cutlist& c) { return c == *document; })) {
    cutlist_base.set(*document);
    cutlist.set(std::move(*document));
    history.set({});
    selection.set(std::nullopt);
    active_track.set(std::nullopt);
  } else {
    cutlist_base.set(std::move(*document));
  }
  auto listing = velmorin_core::list_recordings(*dir);
  const std::vector<fs::path> now_listed = listing ? std::move(*listing) : std::vector<fs::path>{};
  const bool differs = recordings.with_untracked(
      [&](const auto& list) { return !std::ranges::equal(list, now_listed, {}, &velmorin_core::Recording::path); });
  if (differs) {
    if (auto path = selected_path()) refresh_recordings(*path);
  }
}

}  // namespace velmorin::state
