/*
 * Answers JSON tool calls by reading and editing the shared media library. `call` looks the name
 * up in `kTools` and passes the raw arguments to that entry's handler. A handler reads its
 * arguments, runs the library operation and returns either JSON or an error message. Items leave
 * through `brief`, or through `full` where the notes and missing files are wanted too. The edits
 * of status, tags and notes end in `get`, so their answer is read back from the store after the
 * change.
 */
#include "desktop-kit/library_mcp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace desktop_kit::library::mcp {

namespace fs = std::filesystem;
using desktop_kit::mcp::Outcome;
using nlohmann::json;

namespace {

using desktop_kit::mcp::Choice;

// Pairs each value with its stored name, in the order of the input array, so the choices built
// from the table follow the library's own order.
template <class T, std::size_t N>
std::array<Choice<T>, N> by_key(const T (&values)[N]) {
  std::array<Choice<T>, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = {key(values[i]), values[i]};
  return out;
}

// The kinds and statuses the tools take and list, by the names the library
// stores them under: the schemas, the parsers and the messages read these.
const auto kKinds = by_key(desktop_kit::library::kKinds);
// The library's array needs its full name here: the bare name would already mean the constant
// being defined.
const auto kStatuses = by_key(desktop_kit::library::kStatuses);
// These names only fill the schema of list_media. The filter itself compares the given text with
// each item's app and does not consult this list.
constexpr std::array<std::string_view, 4> kApps = {"fernwicket", "velmorin", "mirrowgate", "library"};
constexpr std::string_view kIdHelp = "The item's id, from list_media or calendar.";
// Used by `limit_of`. The schema of list_media states the same number in its description, so the
// two have to change together.
constexpr std::uint64_t kDefaultLimit = 50;

// Starting from an explicit array makes an empty span give [], where a default json value would be
// null.
json enum_of(std::span<const std::string_view> values) {
  json out = json::array();
  for (std::string_view v : values) out.push_back(std::string(v));
  return out;
}

// The description key is left out when there is no text for it, rather than sent as an empty
// string.
json string_arg(std::string_view description = {}) {
  json p = {{"type", "string"}};
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

// Builds on `string_arg`, so the result is a string schema narrowed to the given values; `values`
// has to be a JSON array already.
json enum_arg(json values, std::string_view description = {}) {
  json p = string_arg(description);
  p["enum"] = std::move(values);
  return p;
}

json list_arg(std::string_view description = {}) {
  json p = {{"type", "array"}, {"items", {{"type", "string"}}}};
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

// Wraps the arguments of one tool. `properties` arrives as a brace list of name and schema pairs,
// which nlohmann turns into an object. Without required names the "required" key is absent, which
// makes every argument optional.
json object(json properties, std::vector<std::string_view> required_names = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required_names.empty()) {
    json req = json::array();
    for (std::string_view r : required_names) req.push_back(std::string(r));
    schema["required"] = std::move(req);
  }
  return schema;
}

using runtime::text::lossy_utf8;

// The first ten bytes of a date; all of it when shorter, or when byte ten does
// not begin a character.
std::string_view day_text(std::string_view date) {
  if (date.size() <= 10) return date;
  // In UTF-8 a byte of the form 10xxxxxx continues a character, and cutting before it would leave
  // half of one. In 2026-11-04T09:00 the byte is T, 0x54, which masks to 0x40, so the text is cut
  // to 2026-11-04.
  if ((static_cast<unsigned char>(date[10]) & 0xC0) == 0x80) return date;
  return date.substr(0, 10);
}

// Takes exactly ten characters, because the fields are read at fixed offsets: 2026-11-02 gives
// 2026 from 0, 11 from 5 and 2 from 8. A date with a time has to pass through `day_text` first.
std::optional<std::chrono::sys_days> parse_day(std::string_view text) {
  if (text.size() != 10 || !is_day(text)) return std::nullopt;
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// Zero padding matters beyond looks: `calendar` compares these strings as text, and text order
// equals date order only while each field keeps its width.
std::string format_day(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Falls back to the default for a missing, negative, fractional or non-numeric limit instead of
// failing the call. Zero is accepted, and list_media then returns the total with no items.
std::uint64_t limit_of(const json& arguments) {
  if (!arguments.is_object()) return kDefaultLimit;
  auto it = arguments.find("limit");
  if (it == arguments.end()) return kDefaultLimit;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // nlohmann keeps signed and unsigned integers apart. Parsed text gives unsigned for values from
  // zero up, but JSON built in code from a signed number lands here, so the sign is checked before
  // the cast.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultLimit;
}

// Extends `brief`, which only tells that notes exist, with their text. The "missing" key appears
// only when at least one file is gone.
json full(const Item& item) {
  json out = brief(item);
  out["notes"] = item.notes;
  const auto gone = item.missing();
  if (!gone.empty()) {
    json paths = json::array();
    for (const fs::path& p : gone) paths.push_back(lossy_utf8(p));
    out["missing"] = std::move(paths);
  }
  return out;
}

// Each filter is optional, and an item must pass all those that are set. Items keep the order in
// which `load_in` returns them.
Outcome list_media(const json& arguments) {
  std::optional<Kind> kind;
  // A kind that `kind_of` refuses leaves the filter unset and its message is dropped, so the
  // listing then covers all kinds. An unknown status is treated the same way below.
  if (auto k = text(arguments, "kind")) {
    if (auto parsed = kind_of(*k)) kind = *parsed;
  }
  std::optional<Status> status;
  if (auto s = text(arguments, "status")) status = status_from_key(*s);
  const std::optional<std::string> app = text(arguments, "app");
  const std::string query = text(arguments, "query").value_or("");
  const std::uint64_t limit = limit_of(arguments);

  std::vector<Item> items;
  // Without a library folder the list stays empty and the answer is a total of 0, not an error.
  if (auto folder = dir()) items = load_in(*folder);
  std::uint64_t total = 0;
  json briefs = json::array();
  for (const Item& item : items) {
    if (kind && item.kind != *kind) continue;
    if (status && item.status != *status) continue;
    if (app && item.app != *app) continue;
    if (!item.matches(query)) continue;
    // The count goes on after the limit is reached, so the caller can see that more exists: with
    // limit 2 and five matches, total is 5 and items holds 2.
    if (total < limit) briefs.push_back(brief(item));
    ++total;
  }
  return json{{"total", total}, {"items", std::move(briefs)}};
}

// Call this only after `text` has found a value under `name`: the error message quotes `*given`,
// which must exist. An absent argument is the caller's case, since the default differs between
// from and to.
std::expected<std::chrono::sys_days, std::string> day_argument(const json& arguments, std::string_view name) {
  auto given = text(arguments, name);
  auto day = given ? parse_day(*given) : std::nullopt;
  if (!day) return std::unexpected(fmt::format("{} is a day like 2026-11-02, not {}", name, *given));
  return *day;
}

// Settles the range first, then collects, sorts and groups the items. Both ends are included.
Outcome calendar(const json& arguments) {
  std::chrono::sys_days from{};
  if (text(arguments, "from")) {
    auto parsed = day_argument(arguments, "from");
    if (!parsed) return std::unexpected(parsed.error());
    from = *parsed;
  } else {
    const auto local = parse_day(today());
    // When `today()` yields no readable day, the system clock's current day is used, which is
    // counted in UTC.
    from = local ? *local : std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  }
  // The default follows the chosen start, not today. From 2026-11-02 it ends on 2026-11-09, which
  // covers eight dates because both ends count.
  std::chrono::sys_days to = from + std::chrono::days(7);
  if (text(arguments, "to")) {
    auto parsed = day_argument(arguments, "to");
    if (!parsed) return std::unexpected(parsed.error());
    to = *parsed;
  }
  // Equal days pass, so the same value for both asks for a single day.
  if (to < from) return std::unexpected(std::string("to is before from"));
  const std::string from_text = format_day(from), to_text = format_day(to);

  std::vector<Item> items;
  for (Item& item : load_all()) {
    // An undated item has no place on a calendar and is skipped.
    if (item.date.empty()) continue;
    const std::string_view day = day_text(item.date);
    // Compares only the day part, so an item at 2026-11-09T18:00 still falls inside a range ending
    // on 2026-11-09. `day` is a view into the item's date and must not be read after the move.
    if (day >= from_text && day <= to_text) items.push_back(std::move(item));
  }
  // Sorting on the full date puts times in order within a day, and a date without a time comes
  // before the same day with one. Equal dates keep their loaded order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.date < b.date; });
  json days = json::array();
  for (const Item& item : items) {
    const std::string day(day_text(item.date));
    // A new group opens when the day differs from the last group's. That works only because the
    // sort has put items of one day next to each other; unsorted input would give the same day
    // several groups.
    if (days.empty() || days.back()["day"] != day) days.push_back({{"day", day}, {"items", json::array()}});
    days.back()["items"].push_back(brief(item));
  }
  return json{{"from", from_text}, {"to", to_text}, {"days", std::move(days)}};
}

// Checks title, date and kind in that order and returns the first failure, so nothing is planned
// from a refused call.
Outcome plan_media(const json& arguments) {
  auto title = required(arguments, "title");
  if (!title) return std::unexpected(title.error());
  auto date = required(arguments, "date");
  if (!date) return std::unexpected(date.error());
  // Only the day part is parsed, which lets a time follow it; the whole text, time included, is
  // what goes to `plan`.
  if (!parse_day(day_text(*date))) {
    return std::unexpected(fmt::format("date is a day like 2026-11-04, or 2026-11-04T09:00, not {}", *date));
  }
  // The default is given as a name and takes the same path as a caller's value. Unlike in
  // list_media, an unknown kind ends the call with the message from `kind_of`.
  auto kind = kind_of(text(arguments, "kind").value_or("video"));
  if (!kind) return std::unexpected(kind.error());
  const std::string notes = text(arguments, "notes").value_or("");
  auto planned = plan(*kind, *title, *date, notes, texts(arguments, "tags"));
  if (!planned) return std::unexpected(io(planned.error()));
  return brief(*planned);
}

// The two ids are easy to swap: "plan" names the idea and "id" the item made for it, and `fulfil`
// takes them in that order.
Outcome fulfil_plan(const json& arguments) {
  auto plan_id = required(arguments, "plan");
  if (!plan_id) return std::unexpected(plan_id.error());
  auto id = required(arguments, "id");
  if (!id) return std::unexpected(id.error());
  auto made = fulfil(*plan_id, *id);
  if (!made) return std::unexpected(io(made.error()));
  return brief(*made);
}

// Checks run from the arguments to the stored item, and the status is written only when all have
// passed.
Outcome set_media_status(const json& arguments) {
  auto id = required(arguments, "id");
  if (!id) return std::unexpected(id.error());
  auto status_text = required(arguments, "status");
  if (!status_text) return std::unexpected(status_text.error());
  const auto status = status_from_key(*status_text);
  if (!status) return std::unexpected(fmt::format("no status {}", *status_text));
  // The qualifier is needed: a bare `get` would find this namespace's tool handler, which takes
  // JSON arguments.
  const auto item = library::get(*id);
  if (!item) return std::unexpected(fmt::format("no item {}", *id));
  // The refusal needs both a post kind and Mirrowgate as the app. A blog or social item from
  // another app can still be set here.
  if ((item->kind == Kind::Blog || item->kind == Kind::Social) && item->app == "mirrowgate") {
    return std::unexpected(std::string("a post's status is Mirrowgate's: publish or schedule it there"));
  }
  if (auto set = set_status(*id, *status); !set) return std::unexpected(io(set.error()));
  // `get` reads the same "id" argument, so it can be handed these arguments unchanged and returns
  // the full item as now stored.
  return get(arguments);
}

Outcome set_media_tags(const json& arguments) {
  auto id = required(arguments, "id");
  if (!id) return std::unexpected(id.error());
  if (auto set = set_tags(*id, texts(arguments, "tags")); !set) return std::unexpected(io(set.error()));
  return get(arguments);
}

// Notes that are absent or not a string reach `set_notes` as an empty string; only a missing id is
// refused before the edit.
Outcome set_media_notes(const json& arguments) {
  auto id = required(arguments, "id");
  if (!id) return std::unexpected(id.error());
  std::string notes;
  if (arguments.is_object()) {
    if (auto n = arguments.find("notes"); n != arguments.end() && n->is_string()) notes = n->get<std::string>();
  }
  if (auto set = set_notes(*id, notes); !set) return std::unexpected(io(set.error()));
  return get(arguments);
}

Outcome add_media(const json& arguments) {
  // Points into `arguments` to avoid a copy; null stands for a value that is absent or no array.
  const json* paths = nullptr;
  if (arguments.is_object()) {
    if (auto p = arguments.find("paths"); p != arguments.end() && p->is_array()) paths = &*p;
  }
  if (paths == nullptr) return std::unexpected(std::string("paths is a list of absolute paths"));
  std::vector<fs::path> files;
  for (const json& p : *paths) {
    if (p.is_string()) files.emplace_back(p.get<std::string>());
  }
  // All paths are checked before any is added, so one bad path refuses the whole call and leaves
  // the library untouched. `stat` follows symbolic links, so a link to a regular file passes while
  // a directory does not.
  for (const fs::path& p : files) {
    struct stat st {};
    if (!p.is_absolute() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("{} isn't a file, as an absolute path", p.native()));
    }
  }
  auto added = add_files(files);
  if (!added) return std::unexpected(io(added.error()));
  json briefs = json::array();
  for (const Item& item : *added) briefs.push_back(brief(item));
  return json{{"added", std::move(briefs)}};
}

}  // namespace

namespace {

using desktop_kit::mcp::Tool;

// The library's tools in catalogue order; the tool list and the dispatch both
// read it, so a new tool is one entry here.
const std::array<Tool, 9> kTools = {{
    {"list_media",
     "Items in the media library every Lunderby app shares, newest first: takes from Fernwicket, recordings "
     "from Velmorin, posts from Mirrowgate, files added by hand and planned ideas. Each with its status, day, "
     "files, tags and the drafts it is in.",
     [] {
       // Nothing is required here: a call without arguments lists the first 50 items.
       return object({{"query", string_arg("Words that must all be in its title, tags, kind, status, network or file "
                                           "names.")},
                      {"kind", desktop_kit::mcp::enum_schema(kKinds)},
                      {"status", desktop_kit::mcp::enum_schema(kStatuses)},
                      {"app", enum_arg(enum_of(kApps))},
                      {"limit", {{"type", "integer"}, {"description", "Default 50."}}}});
     },
     list_media},
    {"get_media", "One item of the media library, with its notes and which of its files are missing.",
     [] { return object({{"id", string_arg(kIdHelp)}}, {"id"}); }, get},
    {"calendar",
     "What is planned, scheduled, made or posted each day from `from` to `to`, across the three apps: ideas, "
     "takes and recordings on the day their status last changed, posts on their planned or posted date.",
     [] {
       return object({{"from", string_arg("A day, 2026-11-02. Default today.")},
                      {"to", string_arg("A day. Default a week after from.")}});
     },
     calendar},
    {"plan_media",
     "Puts an idea on the calendar before it is made: a video or audio to record, a post to write. Notes hold "
     "its outline or the demo's script.",
     [] {
       // The optional arguments get their defaults in `plan_media`; the description of kind has to
       // agree with the one used there.
       return object(
           {{"title", string_arg()},
            {"kind", desktop_kit::mcp::enum_schema(kKinds, "Default video.")},
            {"date", string_arg("When it should be made or go out: 2026-11-04, or with a time, 2026-11-04T09:00.")},
            {"notes", string_arg()},
            {"tags", list_arg()}},
           {"title", "date"});
     },
     plan_media},
    {"fulfil_plan",
     "Hands a planned idea to what was made for it (a take, a recording, a post): its notes, tags and links "
     "move there, and the idea leaves the calendar.",
     [] {
       return object({{"plan", string_arg("The planned idea's id.")}, {"id", string_arg("The item made for it.")}},
                     {"plan", "id"});
     },
     fulfil_plan},
    {"set_media_status",
     "Sets an item's status by hand. It stays until the work moves past it. A post's status is set by "
     "publishing or scheduling it in Mirrowgate.",
     [] {
       return object({{"id", string_arg(kIdHelp)}, {"status", desktop_kit::mcp::enum_schema(kStatuses)}},
                     {"id", "status"});
     },
     set_media_status},
    {"set_media_tags", "Replaces an item's tags.",
     [] { return object({{"id", string_arg(kIdHelp)}, {"tags", list_arg()}}, {"id", "tags"}); }, set_media_tags},
    {"set_media_notes", "Replaces an item's notes: an outline, a script, what is left to do.",
     [] { return object({{"id", string_arg(kIdHelp)}, {"notes", string_arg()}}, {"id", "notes"}); },
     set_media_notes},
    {"add_media",
     "Adds video, audio or picture files to the library where they are (nothing is copied), as ready. Files "
     "already in it are left out.",
     [] { return object({{"paths", list_arg("Absolute paths.")}}, {"paths"}); }, add_media},
}};

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const Tool> catalogue() { return kTools; }

// An empty optional means the name is unknown here, which is different from an Outcome holding an
// error: that comes from a tool that ran and failed.
std::optional<Outcome> call(std::string_view name, const json& arguments) {
  if (const Tool* t = desktop_kit::mcp::find(kTools, name)) return t->handler(arguments);
  return std::nullopt;
}

// The first seven keys are present for every item. The rest appear only when they have something
// to say, so a reader must take an absent key as none or false.
json brief(const Item& item) {
  json files = json::array();
  // A path can hold arbitrary bytes on POSIX systems, while nlohmann by default throws when it
  // serialises a string that is not valid UTF-8; hence the conversion.
  for (const File& f : item.files) files.push_back({{"path", lossy_utf8(f.path)}, {"role", std::string(key(f.role))}});
  json out = {{"id", item.id},
              {"title", item.title},
              {"kind", std::string(key(item.kind))},
              {"app", item.app},
              {"status", std::string(key(item.status))},
              {"date", item.date},
              {"files", std::move(files)}};
  if (item.network) out["network"] = *item.network;
  if (item.manual) out["set_by_hand"] = true;
  if (!item.tags.empty()) out["tags"] = item.tags;
  if (!item.links.empty()) {
    json links = json::array();
    for (const Link& l : item.links) links.push_back({{"app", l.app}, {"label", l.label}, {"open", l.target}});
    out["in"] = std::move(links);
  }
  if (item.url) out["url"] = *item.url;
  if (!item.notes.empty()) out["has_notes"] = true;
  return out;
}

// Serves as the get_media handler and as the last step of the edits of status, tags and notes,
// which is why it takes the raw arguments rather than an id.
Outcome get(const json& arguments) {
  auto id = required(arguments, "id");
  if (!id) return std::unexpected(id.error());
  const auto item = library::get(*id);
  if (!item) return std::unexpected(fmt::format("no item {} (list_media gives them)", *id));
  return full(*item);
}

// The error lists the accepted names from the same table that the schemas use, so the message and
// the schema cannot drift apart.
std::expected<Kind, std::string> kind_of(std::string_view given) {
  if (auto kind = desktop_kit::mcp::choice_of(kKinds, given)) return *kind;
  return std::unexpected(fmt::format("kind is {}, not {}", desktop_kit::mcp::choice_names(kKinds), given));
}

std::string io(const runtime::Error& error) { return error.full(); }

}  // namespace desktop_kit::library::mcp
