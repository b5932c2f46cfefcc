#include "app/saving.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "core/recording.hpp"
#include "runtime/fs.hpp"
#include "runtime/writer.hpp"
#include "webui/reactive.hpp"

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
  return Stamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), fs::file_time_type::clock::from_sys(system),
               std::uintmax_t(st.st_size)};
}

runtime::Result<runtime::fs::FileLock> lock_cutlist(const fs::path& folder) {
  return runtime::fs::lock_exclusive(folder / velmorin_core::cutlist::kLockFileName, kLockWait);
}

runtime::Result<runtime::fs::FileLock> lock_cutlist(const fs::path& folder, const runtime::cancel::Stopped& stopped) {
  return runtime::fs::lock_exclusive(folder / velmorin_core::cutlist::kLockFileName, stopped);
}

Cutlist merge_changes(Cutlist disk, const Cutlist& document, const Cutlist& base) {
  if (document.export_ != base.export_) disk.export_ = document.export_;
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
      disk.recordings.erase(key);
    } else {
      disk.recordings.insert_or_assign(key, mine->second);
    }
  }
  return disk;
}

runtime::Result<Written> save_merged(const fs::path& folder, const Cutlist& document, const Cutlist& base) {
  // The window and every assistant server save this file from processes of
  // their own. Without the lock another writer's rename could land between
  // this one's reading and its rename, and be silently replaced; under it the
  // reading, the merge and the rename are one step for all of them.
  auto lock = lock_cutlist(folder);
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
    Cutlist out = merge_changes(std::move(*disk), document, base);
    if (out != document) merged = std::move(out);
  }
  if (auto saved = (merged ? *merged : document).save(folder); !saved) return std::unexpected(saved.error());
  // Still under the lock: once it is let go, the next writer may put its own
  // file in place at once, and its change would be taken for this one.
  auto stamp = cutlist_stamp(folder);
  return Written{std::move(merged), stamp};
}

namespace {

// The writer's job of one write: `document` merged into the file, and what
// came of it.
Saved write_merged(const fs::path& dir, Cutlist document, const Cutlist& base, bool open_folder) {
  auto saved = save_merged(dir, document, base);
  if (!saved) {
    // Nothing was written: the file as it stands is what the editor knows of
    // it, so that the look does not load it over the change that failed.
    return Saved{dir, std::move(document), std::unexpected(std::move(saved.error())), cutlist_stamp(dir), open_folder};
  }
  Cutlist written = saved->merged ? std::move(*saved->merged) : document;
  return Saved{dir, std::move(document), std::move(written), saved->stamp, open_folder};
}

}  // namespace

// ---- The editor's saving and reloading

void App::autosave() {
  auto at = edited_at.peek();
  if (at && now() - *at > kAutosaveDelay) save_now();
}

void App::mark_dirty() { edited_at.set(now()); }

void App::save_now() {
  if (!edited_at.peek()) return;
  edited_at.set(std::nullopt);
  if (!folder.peek()) return;
  // The write on the writer was merged against the base of its time; this
  // change goes over what it leaves, once its report is taken.
  if (saves_->writing) {
    saves_->again = true;
    return;
  }
  write_cutlist();
}

void App::write_cutlist() {
  auto dir = folder.peek();
  if (!dir) return;
  saves_->writing = true;
  give_writer([where = *dir, document = cutlist.peek(), base = cutlist_base.peek()]() mutable -> SaveReport {
    return write_merged(where, std::move(document), base, true);
  });
}

void App::save_elsewhere(const fs::path& dir, std::string key, RecordingEdit edit) {
  give_writer([dir, key = std::move(key), edit = std::move(edit)]() mutable -> SaveReport {
    auto base = Cutlist::load(dir);
    if (!base) return Saved{dir, {}, std::unexpected(std::move(base.error())), std::nullopt, false};
    Cutlist document = *base;
    document.recordings.insert_or_assign(std::move(key), std::move(edit));
    return write_merged(dir, std::move(document), *base, false);
  });
}

void App::give_writer(std::move_only_function<SaveReport()> work) {
  // The ticket is known once the job is given; its reply runs later.
  auto ticket = std::make_shared<std::uint64_t>(0);
  *ticket = runtime::writer::after_writing(runtime::writer::documents(), std::move(work),
                                           [app = *this, ticket](SaveReport report) mutable {
                                             std::erase(app.saves_->replies, *ticket);
                                             app.take_report(std::move(report));
                                           });
  saves_->replies.push_back(*ticket);
}

void App::take_report(SaveReport report) {
  if (auto* saved = std::get_if<Saved>(&report)) {
    if (!saved->open_folder) {
      if (!saved->written) show(fmt::format("Could not save the cutlist: {}", saved->written.error()));
      return;
    }
    saves_->writing = false;
    if (!saved->written) {
      show(fmt::format("Could not save the cutlist: {}", saved->written.error()));
    } else if (cutlist.with_untracked([&](const Cutlist& c) { return c == saved->sent; })) {
      adopt(std::move(*saved->written));
    } else {
      // Changed while the writer wrote: what changed since the document it
      // was given stays, over what the file now holds; the rest is the
      // file's. The base is the file, so the next write keeps those changes.
      Cutlist mine = cutlist.with_untracked(
          [&](const Cutlist& c) { return merge_changes(*saved->written, c, saved->sent); });
      adopt(std::move(mine));
      cutlist_base.set(std::move(*saved->written));
    }
    cutlist_seen.set(saved->stamp);
    if (saves_->again) {
      saves_->again = false;
      write_cutlist();
    }
    return;
  }
  auto& checked = std::get<Checked>(report);
  --saves_->checking;
  // A change of this editor came after the look was given: its write reads
  // the file and merges it anyway, and this look may be older than it.
  if (folder.peek() != checked.folder || edited_at.peek() || saves_->writing || saves_->again) return;
  if (!checked.changed) return;
  cutlist_seen.set(checked.stamp);
  if (!checked.document) return;
  adopt(std::move(*checked.document));
  const bool differs = recordings.with_untracked([&](const auto& list) {
    return !std::ranges::equal(list, checked.listing, {}, &velmorin_core::Recording::path);
  });
  if (differs) {
    if (auto path = selected_path()) refresh_recordings(*path);
  }
}

void App::flush_saves() {
  save_now();
  wait_for_saves();
}

void App::wait_for_saves() {
  // The replies would come on the UI context's next turns: they are taken
  // here, in order, each once the writer has run its job. A reply may give
  // the writer the change made meanwhile, which is waited for in turn.
  for (;;) {
    runtime::writer::documents().wait();
    if (saves_->replies.empty()) return;
    const std::uint64_t next = saves_->replies.front();
    webui::batch([&] {
      if (!runtime::writer::reply_now(next)) std::erase(saves_->replies, next);
    });
  }
}

void App::adopt(Cutlist document) {
  cutlist_base.set(document);
  if (cutlist.with_untracked([&](const Cutlist& c) { return c == document; })) return;
  // An undo step of a recording the other writer changed would undo over
  // their change, and the selection may point at a split they moved; a
  // recording they left alone keeps both.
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
  if (edited_at.peek() || saves_->writing || saves_->again || saves_->checking > 0) return;
  last_disk_check.set(t);
  auto dir = folder.peek();
  if (!dir) return;
  ++saves_->checking;
  give_writer([where = *dir, seen = cutlist_seen.peek()]() -> SaveReport {
    Checked checked;
    checked.folder = where;
    checked.stamp = cutlist_stamp(where);
    checked.changed = checked.stamp != seen;
    if (checked.changed) {
      if (auto document = Cutlist::load(where)) {
        checked.document = std::move(*document);
        if (auto listing = velmorin_core::list_recordings(where)) checked.listing = std::move(*listing);
      }
    }
    return checked;
  });
}

}  // namespace velmorin::state
