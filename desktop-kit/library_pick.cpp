/*
 * Filters the library's files by a request, scores those that remain and sorts them. `candidates`
 * supplies a file system check and hands over to `candidates_with`, which drops unfit files and
 * passes the others to `rank` together with their item's words. `rank` turns the reasons in a
 * file's favour into a score and fills in what the picker shows. Context words and item words are
 * compared for exact equality, so both sides must come from `words`.
 */
#include "desktop-kit/library_pick.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "runtime/text.hpp"

namespace desktop_kit::library::pick {
namespace fs = std::filesystem;
namespace {

// Entries must be lower case, since they are compared with text already lowered. Words of one or
// two letters need no entry: `words` drops them by length.
constexpr std::array<std::string_view, 24> kStopWords = {
    "with", "your", "this", "that", "from", "pour", "avec", "dans", "the", "and", "for", "you",
    "are",  "was",  "how",  "les",  "des",  "une",  "est",  "qui", "que", "sur", "par", "pas"};

// In seconds, the unit of `now` and of an item's `updated`.
constexpr uint64_t kDay = 86400;
constexpr uint64_t kWeek = 7 * kDay;

// Labels view string literals, which lets a Candidate keep one as its group after the reasons are
// gone.
struct Reason {
  int32_t points;
  std::string_view label;
};

// The score is the sum of all reasons plus points for the role; the group is the label of the
// largest reason alone. Two matching words (24), an update three days ago (8) and status Ready
// (10) make 42 before role points, under "Matches this post".
Candidate rank(const Item& item, const File& file, const Want& want, uint64_t now, bool holds_reference,
               const std::vector<std::string>& item_words) {
  std::vector<Reason> reasons;
  // Outweighs the other reasons together, which reach at most 48 + 15 + 14 + 10 + 5 = 92. Role
  // points are added separately.
  if (holds_reference) reasons.push_back({100, "Same recording"});
  const auto found = std::count_if(want.context.begin(), want.context.end(), [&](const std::string& w) {
    return std::find(item_words.begin(), item_words.end(), w) != item_words.end();
  });
  // Twelve points a word, counted up to four words, so a long context adds no more than 48.
  if (found >= 1) reasons.push_back({static_cast<int32_t>(12 * std::min<decltype(found)>(found, 4)), "Matches this post"});
  // Depends on the declaration order of Status: reordering its values changes which items count as
  // unused.
  if (item.links.empty() && item.status < Status::Posted) reasons.push_back({15, "Not used yet"});
  // The values are unsigned, so an update time ahead of `now` would wrap to a huge age; it counts
  // as age 0 instead.
  const uint64_t age = now > item.updated ? now - item.updated : 0;
  if (age < kDay) {
    reasons.push_back({14, "Made today"});
  } else if (age < kWeek) {
    reasons.push_back({8, "This week"});
  }
  if (item.status == Status::Ready) reasons.push_back({10, "Ready"});
  if (!want.app.empty() && item.app != want.app && item.app != "library") reasons.push_back({5, "From another app"});

  Candidate c;
  for (const Reason& r : reasons) c.score += r.points;
  const auto at = std::find(want.roles.begin(), want.roles.end(), file.role);
  if (at != want.roles.end()) {
    // Earlier roles earn more: with three accepted roles the points are 18, 12 and 6. They stay
    // out of `reasons`, so they never name the group.
    c.score += static_cast<int32_t>(6 * (want.roles.size() - static_cast<size_t>(at - want.roles.begin())));
  }
  const auto strongest =
      std::max_element(reasons.begin(), reasons.end(), [](const Reason& a, const Reason& b) { return a.points < b.points; });
  // At 5 points this reason is the weakest, so it comes out strongest only when it stands alone.
  // The points still count.
  if (strongest != reasons.end() && strongest->label != "From another app") c.group = strongest->label;

  const auto same_role =
      std::count_if(item.files.begin(), item.files.end(), [&](const File& f) { return f.role == file.role; });
  const std::string stem = file_stem_text(file.path);
  if (runtime::text::trim(item.title).empty()) {
    // A blank title gives way to the file's stem, so the entry is never shown without a name for
    // want of an item title.
    c.title = stem;
  } else if (same_role > 1) {
    // Files of one item in the same role would otherwise carry identical titles; the stem tells
    // them apart.
    c.title = fmt::format("{} · {}", item.title, stem);
  } else {
    c.title = item.title;
  }

  c.detail = std::string(label(file.role));
  if (item.network) c.detail += fmt::format(" · {}", *item.network);
  if (!item.tags.empty()) c.detail += fmt::format(" · {}", fmt::join(item.tags, ", "));

  // A day is the first ten bytes; a date whose tenth byte falls inside a
  // character is cut back to that character's start so the text stays UTF-8.
  size_t cut = std::min<size_t>(item.date.size(), 10);
  while (cut < item.date.size() && cut > 0 && (static_cast<unsigned char>(item.date[cut]) & 0xC0) == 0x80) --cut;
  c.day = item.date.substr(0, cut);
  for (const Link& l : item.links) c.links.push_back(l.label);
  c.id = item.id;
  c.app = item.app;
  c.path = file.path;
  c.kind = item.kind;
  c.status = item.status;
  c.role = file.role;
  return c;
}

}  // namespace

Want::Want(std::string app_id, std::string question) : app(std::move(app_id)), purpose(std::move(question)) {}

// Moves out of a temporary, so a chain of builders makes no copies; the const& form below copies
// first and leaves its object unchanged.
Want Want::with_roles(std::vector<Role> accepted) && {
  roles = std::move(accepted);
  return std::move(*this);
}
Want Want::with_roles(std::vector<Role> accepted) const& { return Want(*this).with_roles(std::move(accepted)); }

// Replaces earlier extensions rather than adding to them. Pass them without the dot: `accept` puts
// one in front, and ".mp3" would come out as "..mp3".
Want Want::with_extensions(const std::vector<std::string>& accepted) && {
  extensions.clear();
  for (const std::string& e : accepted) extensions.push_back(runtime::text::to_lower(e));
  return std::move(*this);
}
Want Want::with_extensions(const std::vector<std::string>& accepted) const& {
  return Want(*this).with_extensions(accepted);
}

std::string Want::accept() const {
  std::vector<std::string> dotted;
  for (const std::string& e : extensions) dotted.push_back("." + e);
  return fmt::format("{}", fmt::join(dotted, ","));
}

// The four fields are joined into one text, so the words of a query may be found in different
// fields. A path without a last component contributes an empty name.
bool Candidate::matches(std::string_view query) const {
  const std::optional<std::string> last = last_component(path);
  const std::string name = last ? runtime::text::lossy_utf8(*last) : "";
  const std::string text = runtime::text::to_lower(fmt::format("{} {} {} {}", title, detail, app, name));
  return has_every_word(text, query);
}

std::vector<Candidate> candidates_with(const std::vector<Item>& items, const Want& want, uint64_t now,
                                       const Exists& exists) {
  std::vector<Candidate> out;
  for (const Item& item : items) {
    // Decided once for the whole item: its other files gain from it, while the reference file
    // itself is skipped below.
    const bool holds_reference =
        want.reference && std::any_of(item.files.begin(), item.files.end(),
                                      [&](const File& f) { return same_file(f.path, *want.reference); });
    // Filled when the first file of the item passes the filters and reused for the rest, so items
    // without a fitting file cost no word splitting.
    std::optional<std::vector<std::string>> item_words;
    for (const File& file : item.files) {
      if (!want.extensions.empty()) {
        const auto ext = extension_of(file.path);
        // With an extension filter set, a file whose extension is absent or not valid UTF-8 cannot
        // match and is left out.
        if (!ext || !runtime::text::is_valid_utf8(*ext)) continue;
        const std::string lower = runtime::text::to_lower(*ext);
        if (std::find(want.extensions.begin(), want.extensions.end(), lower) == want.extensions.end()) continue;
      }
      if (!want.roles.empty() && std::find(want.roles.begin(), want.roles.end(), file.role) == want.roles.end()) {
        continue;
      }
      if (want.reference && same_path(file.path, *want.reference)) continue;
      if (std::any_of(want.chosen.begin(), want.chosen.end(), [&](const fs::path& c) { return same_file(c, file.path); })) {
        continue;
      }
      // Comes after the other filters because `candidates` makes a system call here for each file
      // that gets this far.
      if (!exists(file.path)) continue;
      if (!item_words) item_words = words(fmt::format("{} {}", item.title, fmt::join(item.tags, " ")));
      out.push_back(rank(item, file, want, now, holds_reference, *item_words));
    }
  }
  // Days compare as text, later first; an empty day therefore ends up last among equal scores.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.day > b.day;
  });
  return out;
}

std::vector<Candidate> candidates(const std::vector<Item>& items, const Want& want, uint64_t now) {
  return candidates_with(items, want, now, [](const fs::path& p) {
    struct stat st {};
    // Any failure of `stat` counts as not there, including a link whose target is gone or a folder
    // that may not be searched.
    return ::stat(p.c_str(), &st) == 0;
  });
}

// Walks the text by code points and hands each unbroken run of letters and digits to `keep`. "The
// Demo-reel v2, demo" gives demo and reel: "the" is a stop word, "v2" is too short and the second
// demo is a repeat.
std::vector<std::string> words(std::string_view text) {
  const std::string lower = runtime::text::to_lower(text);
  std::vector<std::string> out;
  const auto keep = [&](std::string_view run) {
    // Counts characters, not bytes: "né" takes three bytes but is two characters long, and is
    // dropped.
    if (runtime::text::code_points(run) <= 2) return;
    if (std::find(kStopWords.begin(), kStopWords.end(), run) != kStopWords.end()) return;
    if (std::find(out.begin(), out.end(), run) != out.end()) return;
    out.emplace_back(run);
  };
  size_t pos = 0, start = std::string::npos;
  while (pos < lower.size()) {
    // `next_code_point` moves `pos` past the character, so its start is saved first; a run begins
    // or ends at that offset.
    const size_t here = pos;
    const char32_t cp = runtime::text::next_code_point(lower, pos);
    if (is_alphanumeric(cp)) {
      if (start == std::string::npos) start = here;
    } else if (start != std::string::npos) {
      keep(std::string_view(lower).substr(start, here - start));
      start = std::string::npos;
    }
  }
  // A run that reaches the end of the text meets no separator to close it, so it is kept here.
  if (start != std::string::npos) keep(std::string_view(lower).substr(start));
  return out;
}

}  // namespace desktop_kit::library::pick
