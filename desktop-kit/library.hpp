// The shared media library: one JSON file per item in a folder that the maker's
// three applications and their assistant servers read and write at the same
// time, the merge rule by which an application's fresh item joins the stored
// copy, and the user's edits of an item.
// Every function is synchronous and may be called from any thread; writes of one
// item within this process are serialised, writes from other processes are not
// (the later rename wins, and a reader always sees a whole file).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace desktop_kit::library {

// What an item is. Video, audio and image are media kinds; every kind after image
// is a post kind of the publishing application.
enum class Kind { Video, Audio, Image, Blog, Social };

// What a file is to its item.
enum class Role { Source, Video, Clip, Audio, Thumbnail, Image, Captions, Text, Other };

// Where an item stands in the pipeline; later stages compare greater.
enum class Status { Planned, Recording, Polishing, Ready, Queued, Posted, Published };

// Every kind and every status, in the order of their values: the order in which
// the views offer them and the assistant's tools name them.
inline constexpr Kind kKinds[] = {Kind::Video, Kind::Audio, Kind::Image, Kind::Blog, Kind::Social};
inline constexpr Status kStatuses[] = {Status::Planned, Status::Recording, Status::Polishing, Status::Ready,
                                       Status::Queued,  Status::Posted,    Status::Published};

// The key under which the value is stored in an item file ("video", "source",
// "planned", ...); empty past the last value.
std::string_view key(Kind kind);
std::string_view key(Role role);
std::string_view key(Status status);
// The text the views show ("Blog post", "Picture", "Ready", ...).
std::string_view label(Kind kind);
std::string_view label(Role role);
std::string_view label(Status status);
// The name of the kind's value ("Video", "Blog"): lower-cased it is the key.
std::string_view name(Kind kind);

bool is_media(Kind kind);

// The kind of a file by the extension of its last path component, compared after
// lower-casing; none for other extensions, a missing one or one that is not UTF-8.
std::optional<Kind> kind_of(const std::filesystem::path& path);
// The status stored under exactly this key; none for any other text.
std::optional<Status> status_from_key(std::string_view key);

// One file of an item. Nothing is copied into the library: the path names the
// file where it lies. Paths compare component by component (see `same_path`).
struct File {
  std::filesystem::path path;
  Role role = Role::Other;

  friend bool operator==(const File& a, const File& b);
};

// A draft in another application that uses the item; links with one `target`
// name the same draft.
struct Link {
  std::string app;
  std::string label;
  std::string target;

  friend bool operator==(const Link&, const Link&) = default;
};

// One library entry. The members are in the order of the keys of its file.
struct Item {
  std::string id;
  std::string app;
  Kind kind = Kind::Audio;
  std::string title;
  Status status = Status::Planned;
  bool manual = false;
  // The status the owning application handed in at the last merge (stored as "auto").
  std::optional<Status> auto_;
  std::optional<std::string> network;
  std::vector<File> files;
  std::vector<std::string> tags;
  std::vector<Link> links;
  // "%Y-%m-%d" or "%Y-%m-%dT%H:%M" in local time, or empty.
  std::string date;
  std::string open;
  std::string notes;
  std::optional<std::string> url;
  // Seconds since 1970 of the last write.
  uint64_t updated = 0;

  // Every word of the query (lower-cased, split at white space) occurs in the
  // item's title, tags, kind and status labels, network or file names.
  bool matches(std::string_view query) const;
  // The files, in order, that cannot be found on disk any more (links followed).
  std::vector<std::filesystem::path> missing() const;

  friend bool operator==(const Item&, const Item&) = default;
};

// The text of an item's file: declared key order, two-space indent, no final
// line break. Fails only for a file path that is not valid UTF-8.
runtime::Result<std::string> item_text(const Item& item);
// An item from the bytes of its file; unknown keys are skipped, anything else
// that does not fit fails with the JSON reader's error and its position.
runtime::Result<Item> item_from_text(std::string_view text);

// --- paths ---------------------------------------------------------------

// Paths equal component by component: repeated separators, inner "." components
// and a trailing separator make no difference; ".." and letter case do.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Orders paths component by component, each component byte by byte.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// Equal paths, or equal after resolving both to canonical absolute paths.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// --- the folder store ----------------------------------------------------

// `LUNDERBY_LIBRARY` when set, else "lunderby/library" in the user's
// configuration folder; none without either.
std::optional<std::filesystem::path> dir();

// The largest item file any reader takes: an item is a few kilobytes, and the
// folder is shared with other programs, so one broken file of any size must
// cost a reader no more than this before it is skipped as unreadable.
inline constexpr std::size_t kMaxItemBytes = std::size_t{4} << 20;

// "{16 hex digits of FNV-1a of the id}.json".
std::string file_name(std::string_view id);

// Replaces the item's file in `folder` (created when missing) through the
// temporary file "{hash}.{pid}.tmp" and a rename.
runtime::Result<void> write(const std::filesystem::path& folder, const Item& item);
// The item stored under the id in the library folder; none when it is missing,
// unreadable or does not parse.
std::optional<Item> get(std::string_view id);
// Every readable item file of the folder, newest date first, then newest update.
std::vector<Item> load_in(const std::filesystem::path& folder);
std::vector<Item> load_all();
// Deletes the item's file; a missing file counts as done.
runtime::Result<void> remove(std::string_view id);

// A cheap sum over the library folder's entries and their modification times,
// which changes with every write, addition and deletion; 0 without a folder.
uint64_t stamp();
using FolderStamp = std::vector<std::pair<std::filesystem::path, std::optional<std::chrono::system_clock::time_point>>>;
// Every entry of a folder with its modification time, sorted; empty when the
// folder cannot be listed.
FolderStamp folder_stamp(const std::filesystem::path& folder);

// The modification time of what the path names, following symbolic links.
std::optional<std::chrono::system_clock::time_point> modified(const std::filesystem::path& path);
// Whole seconds since 1970; 0 when the clock reads earlier.
uint64_t now();
// The local date "%Y-%m-%d" of now, and of a given time.
std::string today();
std::string day_of(std::chrono::system_clock::time_point time);

// --- edits and the merge rule -------------------------------------------

// Merges an application's fresh item with the stored copy (tags, links, notes,
// url and a hand-set status survive) and writes only when something changed.
runtime::Result<Item> upsert_in(const std::filesystem::path& folder, Item item);
runtime::Result<Item> upsert(Item item);

runtime::Result<void> set_status(std::string_view id, Status status);
runtime::Result<void> set_date(std::string_view id, std::string_view date);
runtime::Result<void> set_tags(std::string_view id, const std::vector<std::string>& tags);
runtime::Result<void> set_notes(std::string_view id, std::string_view notes);

// A planned idea with the id "plan:{now}-{slug of the title}".
runtime::Result<Item> plan_in(const std::filesystem::path& folder, Kind kind, std::string_view title,
                              std::string_view date, std::string_view notes, std::vector<std::string> tags);
runtime::Result<Item> plan(Kind kind, std::string_view title, std::string_view date, std::string_view notes,
                           std::vector<std::string> tags);

// Moves a planned idea's notes, tags and links onto the item made for it and
// deletes the plan.
runtime::Result<Item> fulfil_in(const std::filesystem::path& folder, std::string_view plan, std::string_view item);
runtime::Result<Item> fulfil(std::string_view plan, std::string_view item);

// Files chosen by the user become items "library:{path}", leaving out files
// without a kind and files an item already lists.
runtime::Result<std::vector<Item>> add_files(const std::vector<std::filesystem::path>& paths);

// --- text rules ----------------------------------------------------------

// Whether the text begins with a calendar day "%Y-%m-%d" that exists (a day
// alone is exactly ten bytes long).
bool is_day(std::string_view text);

// The Unicode Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);

// The path's last component when it is a name (none for "/", "..", ""), as bytes.
std::optional<std::string> last_component(const std::filesystem::path& path);
// The bytes after the last dot of the last component; none without a dot or when
// the only dot starts the name.
std::optional<std::string> extension_of(const std::filesystem::path& path);
// A file name without its last extension; bytes that are not UTF-8 become U+FFFD.
std::string file_stem_text(const std::filesystem::path& path);
// Every white-space separated word of the lower-cased query occurs in `lowered`.
bool has_every_word(std::string_view lowered, std::string_view query);

}  // namespace desktop_kit::library
