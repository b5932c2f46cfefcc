/*
 * Keeps a library of items in a shared folder, one JSON file per item, and decides how a fresh
 * record joins the stored one. An edit finds the folder, reads the item under the hash of its id,
 * changes fields, renews the updated time and replaces the whole file. Records reported by
 * applications go through `upsert_in`, which first carries over what the stored item holds.
 * Listings skip files that cannot be read or parsed, while edits report them. Items are not
 * cached, so each call sees the folder as it is; the write locks are the one mutable state that
 * threads share.
 */
#include "desktop-kit/library.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "desktop-kit/folders.hpp"
#include "runtime/fs.hpp"
#include "runtime/json.hpp"
#include "runtime/text.hpp"

namespace desktop_kit::library {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoFolder = "no settings folder on this computer";

// --- path components, with the rules users of the item files rely on --------

// One component of a path: the root, a leading ".", "..", or a name.
struct Component {
  // The order of these values is part of the sort order: the comparison below looks at the type
  // first, then at the text, so a root comes before a name.
  enum Type { Root, Current, Parent, Normal } type;
  // Points into the text given to `components`, which must outlive it.
  std::string_view text;

  // Brings a matching `==` with it, which `same_path` needs to compare whole lists.
  friend auto operator<=>(const Component&, const Component&) = default;
};

// Works on the text alone, without touching the disk. Doubled and trailing slashes vanish:
// "/x//y/./z/" gives the root, "x", "y" and "z". An empty text gives an empty list.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Component::Root, "/"});
    while (i < p.size() && p[i] == '/') ++i;
  }
  // The root already fills the first place of an absolute path, so "/./a" is the same as "/a".
  bool first = out.empty();
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    if (part == ".") {
      // Only a relative path's first "." is kept: "./a" is not "a", "a/./b" is "a/b".
      if (first) out.push_back({Component::Current, part});
    } else if (part == "..") {
      // Kept, not folded away: when "a" is a symbolic link, "a/../b" can be another file than "b".
      out.push_back({Component::Parent, part});
    } else if (!part.empty()) {
      out.push_back({Component::Normal, part});
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return out;
}

// A dot in front marks a hidden name, not an extension, so ".profile" has none. "a.tar.gz" gives
// "gz", and "a." gives an empty extension, which is not the same as none.
std::optional<std::string_view> extension_of_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Follows the same dot rule as `extension_of_name`: "a.tar.gz" leaves "a.tar", and ".profile"
// stays whole.
std::string_view stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// --- store helpers ---------------------------------------------------------

uint64_t fnv1a(std::string_view bytes) {
  // The result names files on disk through `file_name`. With another constant or another order of
  // the two steps below, items already stored would no longer be found by their id.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast, a byte above 127 would be sign-extended where `char` is signed and change
    // the upper bits too, giving another hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The names of a folder's entries; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

std::chrono::system_clock::time_point time_of(const struct timespec& ts) {
  // Seconds and nanoseconds are added before the cast, so only the clock's own resolution limits
  // the result.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

// Two writes of one item in this process share its temporary name, so they take
// turns: one lock per item file, striped so the table never grows.
std::mutex& write_lock(const fs::path& item_file) {
  static std::array<std::mutex, 64> locks;
  // Two different files may fall on the same lock; they then merely wait for each other. `write`
  // holds one of these locks at a time, so sharing cannot deadlock.
  return locks[fnv1a(item_file.native()) % locks.size()];
}

// Every reader of an item file goes through here, so that no file in the
// shared folder, whatever its size, costs more than the bound to refuse.
runtime::Result<std::string> read_item_text(const fs::path& file) {
  return runtime::fs::read_file(file, kMaxItemBytes);
}

// A missing file and a text that does not parse both come back as an error; callers that must tell
// them apart, such as `upsert_in`, read the text themselves.
runtime::Result<Item> read_item(const fs::path& folder, std::string_view id) {
  auto text = read_item_text(folder / file_name(id));
  if (!text) return std::unexpected(std::move(text.error()));
  return item_from_text(*text);
}

// Turns a missing folder into an error for the functions that edit. `get`, `load_all`, `remove`
// and `stamp` call `dir` directly and treat it as an empty library.
runtime::Result<fs::path> library_dir() {
  auto folder = dir();
  if (!folder) return runtime::fail(std::string(kNoFolder));
  return *folder;
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    // Decoding moves `pos` past the code point, so its beginning is noted first: a word ends where
    // the white space starts. In "a  bc" the words are cut at 0 to 1 and from 3 to the end.
    const size_t here = pos;
    const char32_t cp = runtime::text::next_code_point(text, pos);
    if (runtime::text::is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // The last word has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool is_day_and_time(std::string_view t) {
  const auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  // The length is tested first because the lookups after it are unchecked. `is_day` judges just
  // the first ten characters and so accepts the longer text.
  if (t.size() != 16 || !is_day(t) || t[10] != 'T' || !digit(11) || !digit(12) || t[13] != ':' || !digit(14) ||
      !digit(15)) {
    return false;
  }
  const int h = (t[11] - '0') * 10 + (t[12] - '0');
  const int min = (t[14] - '0') * 10 + (t[15] - '0');
  // Hours run from 0 to 23 and minutes to 59, so "T24:00" is refused.
  return h < 24 && min < 60;
}

// Keeps the order of `into` and adds at its end. Each value is compared with the growing list, so
// repeats within `from` are dropped as well: {a, b} and {b, c, c} give {a, b, c}.
template <class T, class Same>
void append_missing(std::vector<T>& into, const std::vector<T>& from, Same same) {
  for (const T& v : from) {
    const bool held = std::any_of(into.begin(), into.end(), [&](const T& have) { return same(have, v); });
    if (!held) into.push_back(v);
  }
}

// Tags are compared exactly: "Live" and "live" stay two tags.
void merge_tags(std::vector<std::string>& into, const std::vector<std::string>& from) {
  append_missing(into, from, [](const std::string& a, const std::string& b) { return a == b; });
}

// The target alone identifies a link; when both sides have it, the app and label already in `into`
// stay.
void merge_links(std::vector<Link>& into, const std::vector<Link>& from) {
  append_missing(into, from, [](const Link& a, const Link& b) { return a.target == b.target; });
}

namespace json = runtime::json;

// A file's path, stored as its bytes (checked to be UTF-8 before writing).
struct PathCodec {
  json::Expected<fs::path> read(json::Reader& r) const {
    auto path = r.read_string();
    if (!path) return std::unexpected(std::move(path.error()));
    return fs::path(std::move(*path));
  }
  void write(json::Writer& w, const fs::path& path) const { w.string(path.native()); }
};

// Roles are stored as the texts of `key(Role)`, so those texts are part of the file format.
const json::Record<File>& kFile = json::lasting(json::Record<File>{"struct File",
                               {
                                   json::field("path", &File::path, PathCodec{}).required(),
                                   json::field("role", &File::role, json::names<Role>(key)).required(),
                               }});

const json::Record<Link>& kLink = json::lasting(json::Record<Link>{"struct Link",
                               {
                                   json::field("app", &Link::app).required(),
                                   json::field("label", &Link::label).required(),
                                   json::field("target", &Link::target).required(),
                               }});

// A key of a newer writer is skipped, and dropped at the next write.
const json::Record<Item>& kItem = json::lasting(json::Record<Item>{
    "struct Item",
    {
        json::field("id", &Item::id).required(),
        json::field("app", &Item::app).required(),
        json::field("kind", &Item::kind, json::names<Kind>(key)).required(),
        json::field("title", &Item::title).required(),
        json::field("status", &Item::status, json::names<Status>(key)).required(),
        json::field("manual", &Item::manual).omit_default(),
        json::field("auto", &Item::auto_, json::optional_of(json::names<Status>(key))).omit_default(),
        json::field("network", &Item::network).omit_default(),
        json::field("files", &Item::files, json::list_of(kFile)),
        json::field("tags", &Item::tags).omit_default(),
        json::field("links", &Item::links, json::list_of(kLink)).omit_default(),
        json::field("date", &Item::date).required(),
        json::field("open", &Item::open).omit_default(),
        json::field("notes", &Item::notes).omit_default(),
        json::field("url", &Item::url).omit_default(),
        json::field("updated", &Item::updated),
    }});

}  // namespace

// --- enumerations --------------------------------------------------------

// Each a switch over every value, so that a value without its texts does not
// build; the keys are empty past the last value (`json::names` counts them so).
std::string_view key(Kind kind) {
  // These texts stand in the item files. Changing one means that items already stored under the
  // old text no longer match a kind.
  switch (kind) {
    case Kind::Video: return "video";
    case Kind::Audio: return "audio";
    case Kind::Image: return "image";
    case Kind::Blog: return "blog";
    case Kind::Social: return "social";
  }
  return {};
}
// `Item::matches` searches these texts, so rewording one changes what a query finds.
std::string_view label(Kind kind) {
  switch (kind) {
    case Kind::Video: return "Video";
    case Kind::Audio: return "Audio";
    case Kind::Image: return "Image";
    case Kind::Blog: return "Blog post";
    case Kind::Social: return "Social post";
  }
  return {};
}
std::string_view name(Kind kind) {
  switch (kind) {
    case Kind::Video: return "Video";
    case Kind::Audio: return "Audio";
    case Kind::Image: return "Image";
    case Kind::Blog: return "Blog";
    case Kind::Social: return "Social";
  }
  return {};
}
std::string_view key(Role role) {
  // Stored in the item files like the kinds; display texts belong in `label`, which may change
  // freely.
  switch (role) {
    case Role::Source: return "source";
    case Role::Video: return "video";
    case Role::Clip: return "clip";
    case Role::Audio: return "audio";
    case Role::Thumbnail: return "thumbnail";
    case Role::Image: return "image";
    case Role::Captions: return "captions";
    case Role::Text: return "text";
    case Role::Other: return "other";
  }
  return {};
}
std::string_view label(Role role) {
  // Differs from the key in places: a source is shown as "Recording", an image as "Picture" and
  // other files as "File".
  switch (role) {
    case Role::Source: return "Recording";
    case Role::Video: return "Video";
    case Role::Clip: return "Clip";
    case Role::Audio: return "Audio";
    case Role::Thumbnail: return "Thumbnail";
    case Role::Image: return "Picture";
    case Role::Captions: return "Captions";
    case Role::Text: return "Text";
    case Role::Other: return "File";
  }
  return {};
}
std::string_view key(Status status) {
  // Stored in the item files, and the way back for `status_from_key`, so two values must not share
  // a text.
  switch (status) {
    case Status::Planned: return "planned";
    case Status::Recording: return "recording";
    case Status::Polishing: return "polishing";
    case Status::Ready: return "ready";
    case Status::Queued: return "queued";
    case Status::Posted: return "posted";
    case Status::Published: return "published";
  }
  return {};
}
std::string_view label(Status status) {
  // Searched by `Item::matches` too, in lower case.
  switch (status) {
    case Status::Planned: return "Planned";
    case Status::Recording: return "Recording";
    case Status::Polishing: return "Polishing";
    case Status::Ready: return "Ready";
    case Status::Queued: return "Queued";
    case Status::Posted: return "Posted";
    case Status::Published: return "Published";
  }
  return {};
}

// Goes by the order of the enumeration: `Image` and whatever is declared before it are media. The
// place given to a new kind therefore decides how `upsert_in` and `set_date` treat it.
bool is_media(Kind kind) { return kind <= Kind::Image; }

// Judges by the extension alone, in any letter case, and never opens the file: "A.MP4" is a video.
// A "gif" counts as video, not as image.
std::optional<Kind> kind_of(const fs::path& path) {
  const auto ext = extension_of(path);
  if (!ext || !runtime::text::is_valid_utf8(*ext)) return std::nullopt;
  const std::string lower = runtime::text::to_lower(*ext);
  for (std::string_view e : {"mp4", "mov", "m4v", "mkv", "webm", "gif"}) {
    if (lower == e) return Kind::Video;
  }
  for (std::string_view e : {"mp3", "wav", "m4a", "aac", "ogg", "flac", "opus"}) {
    if (lower == e) return Kind::Audio;
  }
  for (std::string_view e : {"png", "jpg", "jpeg", "webp", "heic"}) {
    if (lower == e) return Kind::Image;
  }
  return std::nullopt;
}

std::optional<Status> status_from_key(std::string_view k) {
  // The list holds the keys in the order of the values, so a key's position is its value. That
  // needs values counting up from 0 without gaps. It is built once, at the first call.
  static const std::vector<std::string_view> keys = json::all_names<Status>(key);
  const auto it = std::find(keys.begin(), keys.end(), k);
  if (it == keys.end()) return std::nullopt;
  return static_cast<Status>(it - keys.begin());
}

runtime::Result<std::string> item_text(const Item& item) {
  // A path on Linux may hold any bytes, while JSON text must be UTF-8. Checking here, before the
  // writer starts, lets `PathCodec` write the bytes unchanged.
  for (const File& f : item.files) {
    if (!runtime::text::is_valid_utf8(f.path.native())) return runtime::fail("path contains invalid UTF-8 characters");
  }
  json::Writer w;
  kItem.write(w, item);
  return w.take();
}

runtime::Result<Item> item_from_text(std::string_view text) {
  return json::read_document<Item>(text, [](json::Reader& r) { return kItem.read(r); });
}

// Paths are compared by components, so "/a//b" and "/a/b" with the same role are the same file.
bool operator==(const File& a, const File& b) { return a.role == b.role && same_path(a.path, b.path); }

std::vector<fs::path> Item::missing() const {
  std::vector<fs::path> gone;
  for (const File& f : files) {
    struct stat st {};
    // Follows symbolic links, so a link whose target is gone counts as missing. So does a file
    // that cannot be examined for another reason, such as a folder without access.
    if (::stat(f.path.c_str(), &st) != 0) gone.push_back(f.path);
  }
  return gone;
}

// Joins the searchable texts into one lower-case line and looks for each word of the query in it.
// The words may come from different fields and need not be whole: "vid read" finds a ready video.
bool Item::matches(std::string_view query) const {
  std::string tag_text = fmt::format("{}", fmt::join(tags, " "));
  std::vector<std::string> names;
  for (const File& f : files) {
    // Only the name is searched, not the folders above it. Bytes that are not UTF-8 are replaced
    // so that the text can be lowered.
    if (auto n = last_component(f.path)) names.push_back(runtime::text::lossy_utf8(*n));
  }
  const std::string text =
      runtime::text::to_lower(fmt::format("{} {} {} {} {} {}", title, tag_text, label(kind), label(status),
                                          network.value_or(""), fmt::join(names, " ")));
  return has_every_word(text, query);
}

// --- paths ---------------------------------------------------------------

bool same_path(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

// Orders by components, not by bytes: "/a/b" comes before "/a-b" because "a" is less than "a-b",
// although "-" as a byte is less than "/".
bool path_less(const fs::path& a, const fs::path& b) { return components(a.native()) < components(b.native()); }

bool same_file(const fs::path& a, const fs::path& b) {
  // Equal spelling is enough, so this also holds for a file that no longer exists, which
  // `canonical` could not resolve.
  if (same_path(a, b)) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // Both lookups must succeed: two failed ones would leave two empty paths, which are equal.
  return !ea && !eb && ca == cb;
}

std::optional<std::string> last_component(const fs::path& path) {
  auto parts = components(path.native());
  // A path that ends in the root, in ".." or in a lone "." names no file. A trailing slash does
  // not matter: "a/b/" gives "b".
  if (parts.empty() || parts.back().type != Component::Normal) return std::nullopt;
  return std::string(parts.back().text);
}

std::optional<std::string> extension_of(const fs::path& path) {
  const auto name = last_component(path);
  if (!name) return std::nullopt;
  // Copied into a string because the view points into the local `name`.
  return extension_of_name(*name).transform([](std::string_view e) { return std::string(e); });
}

// Expects `lowered` in lower case already; only the query is lowered here. A query without words
// matches everything, so an empty search shows the whole library.
bool has_every_word(std::string_view lowered, std::string_view query) {
  const std::string q = runtime::text::to_lower(query);
  // The words point into `q`, which is why the lowered query is kept in a variable.
  for (std::string_view word : split_white_space(q)) {
    if (lowered.find(word) == std::string_view::npos) return false;
  }
  return true;
}

std::string file_stem_text(const fs::path& path) {
  const auto name = last_component(path);
  if (!name) return {};
  // The text becomes a title and must be storable, so bytes that are not UTF-8 are replaced
  // instead of refused.
  return runtime::text::lossy_utf8(stem_of(*name));
}

// --- the folder store ----------------------------------------------------

std::optional<fs::path> dir() {
  // The variable is read at each call and its value taken as it stands, ahead of the maker's
  // folder. The folder need not exist yet; `write` creates it.
  if (const char* v = std::getenv("LUNDERBY_LIBRARY")) return fs::path(v);
  auto maker = folders::maker_config();
  if (!maker) return std::nullopt;
  return *maker / "library";
}

// An id may hold slashes and colons, as "library:/a/b.mp4" does; its hash always makes a valid
// name. The padding to 16 digits matters to `write`, which cuts the hash off at that length.
std::string file_name(std::string_view id) { return fmt::format("{:016x}.json", fnv1a(id)); }

runtime::Result<void> write(const fs::path& folder, const Item& item) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return runtime::fail(runtime::Error::from_code(ec));
  const std::string name = file_name(item.id);
  const fs::path final_path = folder / name;
  // Sister applications know the temporary name "{hash}.{pid}.tmp"; keep it.
  const std::string prefix = fmt::format("{}.", name.substr(0, 16));
  // The process id keeps two programs that write the same item from using one temporary file.
  const fs::path temp_path = folder / fmt::format("{}{}.tmp", prefix, ::getpid());
  // Made before the lock is taken and before a file is touched, so an item that cannot be stored
  // leaves the old file as it was.
  auto text = item_text(item);
  if (!text) return std::unexpected(std::move(text.error()));
  // Held over the write and the clean-up, since both work on files with this item's prefix.
  std::lock_guard lock(write_lock(final_path));
  auto written = runtime::fs::write_via(temp_path, final_path, *text);
  // Writers of this item that were killed before their rename left theirs,
  // under the shared name or, when that was taken, a unique one.
  if (written) {
    runtime::fs::remove_stale_prefixed(folder, prefix);
    runtime::fs::remove_stale_temps(final_path);
  }
  return written;
}

std::optional<Item> get(std::string_view id) {
  const auto folder = dir();
  if (!folder) return std::nullopt;
  auto item = read_item(*folder, id);
  // No folder, no file, an unreadable file and a broken text all give none; use an edit's error to
  // tell them apart.
  if (!item) return std::nullopt;
  return std::move(*item);
}

std::vector<Item> load_in(const fs::path& folder) {
  std::vector<Item> items;
  const auto names = list_names(folder);
  if (!names) return items;
  for (const std::string& n : *names) {
    // Also passes over the temporary files of `write`, which end in ".tmp".
    if (extension_of_name(n) != std::optional<std::string_view>("json")) continue;
    auto text = read_item_text(folder / n);
    // One unreadable or broken file is left out and does not hide the rest of the library.
    if (!text) continue;
    auto item = item_from_text(*text);
    if (item) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // Newest first. Dates are texts with the year in front, so comparing text compares time; a day
    // with a time, being longer, is listed before the same day without one.
    if (a.date != b.date) return a.date > b.date;
    return a.updated > b.updated;
  });
  return items;
}

std::vector<Item> load_all() {
  const auto folder = dir();
  if (!folder) return {};
  return load_in(*folder);
}

runtime::Result<void> remove(std::string_view id) {
  const auto folder = dir();
  if (!folder) return {};
  // An item that is already gone counts as removed, so calling this twice is no error.
  if (::unlink((*folder / file_name(id)).c_str()) != 0 && errno != ENOENT) return runtime::fail_errno(errno);
  return {};
}

uint64_t stamp() {
  const auto folder = dir();
  if (!folder) return 0;
  const auto names = list_names(*folder);
  if (!names) return 0;
  // A sum does not depend on the order in which the folder lists its files. It may wrap round,
  // since the stamp is good only for comparing with an earlier one, not for telling which is
  // newer.
  uint64_t sum = 0;
  for (const std::string& n : *names) {
    uint64_t t = 0;
    struct stat st {};
    // A file that vanished after the listing keeps time 0 but is still counted.
    if (::lstat((*folder / n).c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      t = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
    // For example, time 1000 and a 21-character name give 1021 by the exclusive or, then 1022. The
    // added 1 lets a file count even when the rest comes to 0.
    sum += (t ^ static_cast<uint64_t>(n.size())) + 1;
  }
  return sum;
}

FolderStamp folder_stamp(const fs::path& folder) {
  FolderStamp out;
  const auto names = list_names(folder);
  if (!names) return out;
  for (const std::string& n : *names) {
    fs::path p = folder / n;
    struct stat st {};
    std::optional<std::chrono::system_clock::time_point> t;
    // Looks at a symbolic link itself, not at its target. A file that cannot be examined stays in
    // the list without a time.
    if (::lstat(p.c_str(), &st) == 0) t = time_of(st.st_mtim);
    out.emplace_back(std::move(p), t);
  }
  // Listing order is arbitrary; sorting makes two stamps of an unchanged folder equal.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto ca = components(a.first.native()), cb = components(b.first.native());
    if (ca != cb) return ca < cb;
    return a.second < b.second;  // none orders first
  });
  return out;
}

std::optional<std::chrono::system_clock::time_point> modified(const fs::path& path) {
  struct stat st {};
  // Follows symbolic links, unlike the two stamps, so it gives the time of the target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return time_of(st.st_mtim);
}

uint64_t now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string day_of(std::chrono::system_clock::time_point time) {
  // Rounds down, not towards zero: half a second before 1970 belongs to second -1, which may lie
  // on the day before.
  const std::time_t t =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
  struct tm local {};
  // The day is that of the local time zone. This form fills the caller's own structure, so threads
  // do not overwrite each other's result.
  if (::localtime_r(&t, &local) == nullptr) return {};
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

std::string today() { return day_of(std::chrono::system_clock::now()); }

// --- edits and the merge rule -------------------------------------------

runtime::Result<Item> upsert_in(const fs::path& folder, Item item) {
  // Remembers what the application itself reported, apart from the status shown, so that the next
  // call can tell a repeated report from real progress.
  item.auto_ = item.status;
  auto stored_text = read_item_text(folder / file_name(item.id));
  // Only an absent file makes room for the fresh item; a file we cannot read now
  // may hold the user's tags and notes, so it is never overwritten blind.
  if (!stored_text && !stored_text.error().is_not_found()) return std::unexpected(std::move(stored_text.error()));
  std::optional<Item> stored;
  if (stored_text) {
    if (auto parsed = item_from_text(*stored_text)) stored = std::move(*parsed);
  }
  if (stored) {
    // The fresh record's tags and links come first and the stored ones follow, so an application
    // that knows nothing of the user's tags does not remove them.
    merge_tags(item.tags, stored->tags);
    merge_links(item.links, stored->links);
    if (item.notes.empty()) item.notes = stored->notes;
    if (!item.url) item.url = stored->url;
    // For media the stored status stays when the application repeats its last report or reports no
    // progress. With "ready" reported before and "planned" set by hand, another "ready" keeps
    // "planned", while "posted" replaces it. Posts skip this: their fresh status and date win.
    if (is_media(item.kind) && (stored->auto_ == std::optional(item.status) || stored->status >= item.status)) {
      item.status = stored->status;
      item.manual = stored->manual;
      item.date = stored->date;
    }
    // Taken over before the comparison, so that the time alone does not count as a change. A
    // record that brings nothing new is then not written, and the folder's stamp stays the same.
    item.updated = stored->updated;
    if (item == *stored) return item;
  }
  item.updated = now();
  if (auto written = write(folder, item); !written) return std::unexpected(std::move(written.error()));
  return item;
}

runtime::Result<Item> upsert(Item item) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return upsert_in(*folder, std::move(item));
}

runtime::Result<void> set_status(std::string_view id, Status status) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto item = read_item(*folder, id);
  if (!item) return std::unexpected(std::move(item.error()));
  item->status = status;
  // `auto_` is left alone on purpose: it still holds the application's last report, by which
  // `upsert_in` knows to keep this choice when the same report comes again.
  item->manual = true;
  item->date = today();
  item->updated = now();
  return write(*folder, *item);
}

runtime::Result<void> set_date(std::string_view id, std::string_view date) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string_view day = runtime::text::trim(date);
  // `is_day` accepts anything after the tenth character, so the length is pinned here; a day
  // followed by stray text is refused.
  if (!(day.size() == 10 && is_day(day)) && !is_day_and_time(day)) {
    return runtime::fail(fmt::format("a date is like 2026-11-05 or 2026-11-05T09:00, not {}", day));
  }
  auto item = read_item(*folder, id);
  if (!item) return std::unexpected(std::move(item.error()));
  // For a post `upsert_in` takes the date of the fresh record, so a date set here would be lost at
  // the next report.
  if (!is_media(item->kind)) return runtime::fail("a post's date is in its own file: move it in Mirrowgate");
  item->date = std::string(day);
  item->updated = now();
  return write(*folder, *item);
}

runtime::Result<void> set_tags(std::string_view id, const std::vector<std::string>& tags) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto item = read_item(*folder, id);
  if (!item) return std::unexpected(std::move(item.error()));
  // Replaces the whole list, unlike the merge in `upsert_in`; tags that are blank after trimming
  // are dropped, and an empty list clears them all.
  item->tags.clear();
  for (const std::string& t : tags) {
    const std::string_view trimmed = runtime::text::trim(t);
    if (!trimmed.empty()) item->tags.emplace_back(trimmed);
  }
  item->updated = now();
  return write(*folder, *item);
}

runtime::Result<void> set_notes(std::string_view id, std::string_view notes) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto item = read_item(*folder, id);
  if (!item) return std::unexpected(std::move(item.error()));
  item->notes = std::string(runtime::text::trim(notes));
  item->updated = now();
  return write(*folder, *item);
}

runtime::Result<Item> plan_in(const fs::path& folder, Kind kind, std::string_view title, std::string_view date,
                              std::string_view notes, std::vector<std::string> tags) {
  const std::string lower = runtime::text::to_lower(title);
  std::string slug;
  for (size_t pos = 0; pos < lower.size();) {
    const size_t start = pos;
    const char32_t cp = runtime::text::next_code_point(lower, pos);
    if (is_alphanumeric(cp)) {
      slug.append(lower, start, pos - start);
    } else {
      // One "-" for each other code point, with runs kept: "My 2nd idea!" gives "my-2nd-idea-".
      slug += '-';
    }
  }
  const uint64_t at = now();
  Item item;
  // At second 1000 that title gets "plan:1000-my-2nd-idea-". The time keeps ideas of the same
  // title apart; within one second they share an id, and `upsert_in` merges them.
  item.id = fmt::format("plan:{}-{}", at, slug);
  item.app = "library";
  item.kind = kind;
  item.title = std::string(runtime::text::trim(title));
  item.status = Status::Planned;
  item.tags = std::move(tags);
  item.date = std::string(runtime::text::trim(date));
  item.notes = std::string(runtime::text::trim(notes));
  // Matters only to the comparison in memory: `upsert_in` sets the time itself.
  item.updated = at;
  return upsert_in(folder, std::move(item));
}

runtime::Result<Item> plan(Kind kind, std::string_view title, std::string_view date, std::string_view notes,
                           std::vector<std::string> tags) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return plan_in(*folder, kind, title, date, notes, std::move(tags));
}

runtime::Result<Item> fulfil_in(const fs::path& folder, std::string_view plan_id, std::string_view item_id) {
  // Carried out step by step, a plan fulfilled with itself would be written and
  // then deleted: the user's idea would be gone.
  if (plan_id == item_id) return runtime::fail(fmt::format("{} can't fulfil itself", plan_id));
  auto planned = read_item(folder, plan_id);
  if (!planned) return std::unexpected(std::move(planned.error()));
  // The plan is deleted at the end, so an item that has moved on from "planned" is refused here.
  if (planned->status != Status::Planned) return runtime::fail(fmt::format("{} isn't a planned idea", plan_id));
  auto target = read_item(folder, item_id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!planned->notes.empty()) {
    // The plan's notes go first, with a blank line between them and the item's own.
    target->notes =
        target->notes.empty() ? planned->notes : fmt::format("{}\n\n{}", planned->notes, target->notes);
  }
  merge_tags(target->tags, planned->tags);
  merge_links(target->links, planned->links);
  target->updated = now();
  // The order protects the idea: the plan is deleted only after the item holding its notes, tags
  // and links has been written, so a failed write leaves the plan in place.
  if (auto written = write(folder, *target); !written) return std::unexpected(std::move(written.error()));
  // An error from here means that the item is already written and the plan still exists.
  if (::unlink((folder / file_name(plan_id)).c_str()) != 0) return runtime::fail_errno(errno);
  return std::move(*target);
}

runtime::Result<Item> fulfil(std::string_view plan_id, std::string_view item_id) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return fulfil_in(*folder, plan_id, item_id);
}

runtime::Result<std::vector<Item>> add_files(const std::vector<fs::path>& paths) {
  auto folder = library_dir();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Read once, before the loop. A path given twice is not caught by this list, but it gets the
  // same id, so `upsert_in` meets the record just written.
  const std::vector<Item> known = load_in(*folder);
  std::vector<Item> added;
  for (const fs::path& path : paths) {
    const auto kind = kind_of(path);
    // Files of other types are passed over without an error.
    if (!kind) continue;
    const bool listed = std::any_of(known.begin(), known.end(), [&](const Item& it) {
      // Resolves symbolic links, so a listed file is recognised under another path too.
      return std::any_of(it.files.begin(), it.files.end(), [&](const File& f) { return same_file(f.path, path); });
    });
    if (listed) continue;
    Item item;
    item.id = fmt::format("library:{}", runtime::text::lossy_utf8(path));
    item.app = "library";
    item.kind = *kind;
    item.title = file_stem_text(path);
    item.status = Status::Ready;
    // Covers every case, since `kind_of` gives only these three kinds.
    const Role role = *kind == Kind::Video ? Role::Video : *kind == Kind::Audio ? Role::Audio : Role::Image;
    item.files.push_back({path, role});
    item.date = today();
    item.updated = now();
    auto saved = upsert_in(*folder, std::move(item));
    // The first failure ends the call; files added before it stay in the library.
    if (!saved) return std::unexpected(std::move(saved.error()));
    added.push_back(std::move(*saved));
  }
  return added;
}

// --- text rules ----------------------------------------------------------

bool is_day(std::string_view t) {
  const auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  // The length comes first because the lookups after it are unchecked. Text after the tenth
  // character is not looked at, so callers that want a bare day must check the length.
  if (t.size() < 10 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2)) return false;
  // Cannot throw: the characters were just found to be digits.
  const int y = std::stoi(std::string(t.substr(0, 4)));
  const int m = std::stoi(std::string(t.substr(5, 2)));
  const int d = std::stoi(std::string(t.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2000 and 2024 are leap years and 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so the index stays within the table.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Covers letters of all scripts, not just ASCII; the number types below add digits, Roman
  // numerals and fractions such as "½".
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace desktop_kit::library
