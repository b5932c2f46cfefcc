/*
 * Turns a pasted tracklist into titles and gives them to the tracks of an edit. `parse` cuts the
 * text into lines and hands each to `clean_line`, which repeats `pass` on the front until nothing
 * more comes off and then strips times and dashes from the end. `apply` writes the resulting
 * titles to the exported tracks in order. The stripping helpers return views into the text they
 * were given, so it must outlive them; copies are made where a title is finished.
 */
#include "core/tracklist.hpp"

#include <algorithm>
#include <optional>

#include "runtime/text.hpp"

namespace velmorin_core::tracklist {
namespace {

using runtime::text::trim;
using runtime::text::trim_end;
using runtime::text::trim_start;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The code point that begins `s`, or none for an empty text.
std::optional<char32_t> first_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  return runtime::text::next_code_point(s, pos);
}

// Works by code point, not byte, because the sets hold multi-byte dashes and a bullet. Blanks are
// in none of the sets, so a blank stops the stripping.
std::string_view strip_leading(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    size_t pos = 0;
    const char32_t cp = runtime::text::next_code_point(s, pos);
    if (set.find(cp) == std::u32string_view::npos) break;
    s.remove_prefix(pos);
  }
  return s;
}

// Removes the trailing characters of `set` (all of them ASCII or BMP code points).
std::string_view strip_trailing(std::string_view s, std::u32string_view set) {
  // UTF-8 is not decoded backwards here: each character of the set is encoded and compared with
  // the end of the text. After a removal the whole set is tried again, until none matches.
  for (;;) {
    bool removed = false;
    for (char32_t cp : set) {
      std::string enc;
      runtime::text::append_utf8(enc, cp);
      if (s.ends_with(enc)) {
        s.remove_suffix(enc.size());
        removed = true;
        break;
      }
    }
    if (!removed) return s;
  }
}

constexpr std::u32string_view kLeaders = U"-\u2013\u2014.):|\u2022*#";
// What may follow a number or time besides a blank. Each of these is also in `kLeaders`, so the
// next pass removes it.
constexpr std::u32string_view kAfterToken = U")-.:|\u2013\u2014";
constexpr std::u32string_view kTrailers = U"-\u2013\u2014|";

bool qualifies(std::string_view token) {
  token = trim(token);
  if (token.empty()) return false;
  // Up to three digits count as a track number. Four do not, which keeps a title such as "1984".
  if (token.size() <= 3 && std::all_of(token.begin(), token.end(), is_ascii_digit)) return true;
  return is_time(token);
}

// One pass of step 2; returns the new s.
std::string_view pass(std::string_view s) {
  std::string_view t = trim_start(strip_leading(s, kLeaders));
  std::optional<std::string_view> token;
  std::string_view rest;
  if (!t.empty() && (t.front() == '[' || t.front() == '(')) {
    // Either closing bracket ends either opening one. Without one `token` stays unset and the text
    // is kept, as in "[Intro".
    const size_t close = t.find_first_of(")]", 1);
    if (close != std::string_view::npos) {
      token = t.substr(1, close - 1);
      rest = t.substr(close + 1);
    }
  } else {
    size_t n = 0;
    while (n < t.size() && (is_ascii_digit(t[n]) || t[n] == ':')) ++n;
    token = t.substr(0, n);
    rest = t.substr(n);
  }
  if (token && qualifies(*token)) {
    const auto next = first_char(rest);
    // The number must end at a blank, a separator or the end of the line, or it belongs to the
    // title: in "2Pac Song" a 'P' follows the 2.
    if (!next || runtime::text::is_white_space(*next) || kAfterToken.find(*next) != std::u32string_view::npos) {
      // The separator stays in front for the next pass. "01 - 3:45 - Song" becomes " - 3:45 -
      // Song", then "- 3:45 - Song", then " - Song", and so on down to "Song".
      return rest;
    }
  }
  return t;
}

// Steps 4 and 5: a bracketed time at the end.
std::string_view strip_bracketed_time(std::string_view s, char open, char close) {
  if (s.empty() || s.back() != close) return s;
  const std::string_view body = s.substr(0, s.size() - 1);
  // The last opening bracket counts, so an earlier one in the title does no harm. "Song (Live)"
  // stays whole because "Live" is not a time.
  const size_t at = body.rfind(open);
  if (at == std::string_view::npos) return s;
  if (!is_time(trim(body.substr(at + 1)))) return s;
  return trim_end(s.substr(0, at));
}

}  // namespace

// Checks the shape, not the range: "99:99" passes. A colon without digits before it is refused at
// once ("1::2"), one at the very end by the final check ("3:").
bool is_time(std::string_view text) {
  size_t parts = 1;
  size_t digits = 0;
  for (char c : text) {
    if (c == ':') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (is_ascii_digit(c)) {
      if (++digits > 2) return false;
    } else {
      return false;
    }
  }
  return digits > 0 && (parts == 2 || parts == 3);
}

std::string clean_line(std::string_view line) {
  std::string_view s = trim(line);
  for (;;) {
    const std::string_view next = pass(s);
    // `pass` returns a tail of its input, so an equal text means that nothing came off. Any other
    // pass shortens it, so the loop ends.
    if (next == s) break;
    s = next;
  }
  s = trim_end(s);
  s = strip_bracketed_time(s, '(', ')');
  if (s.empty()) return {};
  s = strip_bracketed_time(s, '[', ']');
  // A time as the last word.
  size_t pos = 0;
  std::optional<size_t> last_space_end;
  std::optional<size_t> last_space_start;
  // Scans from the front because a blank may take several bytes. Both its ends are kept: the title
  // stops before it and the time begins after it, at 4 and 5 in "Song 3:45".
  while (pos < s.size()) {
    const size_t at = pos;
    const char32_t cp = runtime::text::next_code_point(s, pos);
    if (runtime::text::is_white_space(cp)) {
      last_space_start = at;
      last_space_end = pos;
    }
  }
  if (last_space_end && is_time(s.substr(*last_space_end))) s = trim_end(s.substr(0, *last_space_start));
  // Runs after the time is gone, since that can expose a dash: "Song - 3:45" is "Song -" by now.
  // The final trim takes the blank left before the dash.
  s = strip_trailing(s, kTrailers);
  return std::string(trim(s));
}

std::vector<std::string> parse(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Taken before `end` is adjusted for a last line without a newline. A newline at the very end
    // starts no further line.
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string cleaned = clean_line(line);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
    start = next;
  }
  return out;
}

// Returns how many titles were set, the smaller of the exported tracks and the titles. Surplus
// titles are ignored, and tracks beyond them keep theirs.
size_t apply(edit::RecordingEdit& edit, const std::vector<std::string>& titles) {
  std::vector<size_t> kept;
  for (const auto& t : edit.tracks(edit::kToTheEnd)) {
    if (t.exported()) kept.push_back(t.index);
  }
  const size_t n = std::min(kept.size(), titles.size());
  for (size_t k = 0; k < n; ++k) {
    // Track 0 is the head and track i belongs to split i - 1, so track 3 is `splits[2]`.
    edit::TrackMeta& meta = kept[k] == 0 ? edit.head : edit.splits[kept[k] - 1].track;
    meta.title = titles[k];
  }
  return n;
}

}  // namespace velmorin_core::tracklist
