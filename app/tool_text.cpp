/*
 * Parses the lines, headers and checksum lists received from yt-dlp, FFmpeg and download servers
 * into plain values. A marker parser first checks the line's prefix and returns nullopt when it is
 * absent, so a caller can offer the same line to several of them. Numbers must use up their whole
 * word, and malformed input gives an empty result rather than an error. Checksums and redirect
 * targets found here decide what the installer downloads and what it compares the digest with. No
 * state is kept between calls.
 */
#include "app/tool_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "runtime/text.hpp"

namespace velmorin::tool_text {
namespace {

constexpr std::string_view kErrorMarker = "ERROR:";
constexpr std::string_view kOutTime = "out_time_us=";

// The words of `text` between runs of White_Space.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into `text`, so they are valid only as long as its storage.
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    // next_code_point moves `pos` past the character, so its start is kept here to end a word
    // before the space, not after it.
    const size_t at = pos;
    const char32_t cp = runtime::text::next_code_point(text, pos);
    if (runtime::text::is_white_space(cp)) {
      if (in_word) out.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

// A decimal number as yt-dlp prints byte counts ("1234", "1234.0"); "NA" and
// anything else is no number.
std::optional<double> decimal(std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::string text(word);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use; "12MB" ends early and is refused as a whole.
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (text.find_first_of("xXpPnN") != std::string::npos) return std::nullopt;  // hex, nan, inf
  // "1e999" overflows to infinity, and two of them made a fraction of NaN.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Refuses CR, LF, NUL and every byte from 0x7f up. Empty text passes, so callers test for that
// themselves.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Line ends are cut only at the back, where a raw header line carries its CR LF.
std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<YtDlpProgress> yt_dlp_progress(std::string_view line) {
  if (!line.starts_with(kYtDlpProgressMarker)) return std::nullopt;
  const auto w = words(line.substr(kYtDlpProgressMarker.size()));
  // Tested before the word count, since a finished line needs no byte counts.
  if (!w.empty() && w[0] == "finished") return YtDlpProgress{.finished = true, .fraction = std::nullopt};
  if (w.size() < 2) return YtDlpProgress{};
  std::optional<double> total = w.size() > 2 ? decimal(w[2]) : std::nullopt;
  // The estimate stands in only when the exact total is no number: "downloading 512 NA 2048" gives
  // 512 / 2048 = 0.25. A total of "0" is a number, so it blocks the estimate and leaves no
  // fraction.
  if (!total && w.size() > 3) total = decimal(w[3]);
  // An absent total reads as 0 and is refused below; taking the value here
  // also keeps g++ 12 from a false may-be-uninitialized warning in Release.
  const double whole = total.value_or(0.0);
  const auto downloaded = decimal(w[1]);
  // Still a progress line, so the result is a value without a fraction, not nullopt.
  if (!(whole > 0) || !downloaded) return YtDlpProgress{};
  // The count can pass an estimated total; 3000 of 2048 is held at 1.0.
  return YtDlpProgress{.finished = false, .fraction = static_cast<float>(std::clamp(*downloaded / whole, 0.0, 1.0))};
}

std::optional<std::string> yt_dlp_saved_file(std::string_view line) {
  if (!line.starts_with(kYtDlpFileMarker)) return std::nullopt;
  return std::string(runtime::text::trim(line.substr(kYtDlpFileMarker.size())));
}

std::optional<std::string> yt_dlp_error(std::string_view line) {
  if (!line.starts_with(kErrorMarker)) return std::nullopt;
  return std::string(runtime::text::trim(line.substr(kErrorMarker.size())));
}

std::optional<long long> ffmpeg_out_time_us(std::string_view line) {
  if (!line.starts_with(kOutTime)) return std::nullopt;
  const std::string value(runtime::text::trim(runtime::text::lossy_utf8(line.substr(kOutTime.size()))));
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an older ERANGE would
  // reject a good value.
  errno = 0;
  const long long us = std::strtoll(value.c_str(), &end, 10);
  // The empty check is needed because there `end` equals both the start and the end of the text.
  if (value.empty() || end != value.c_str() + value.size() || errno == ERANGE) return std::nullopt;
  return us;
}

// Trimming first drops the final newline, so "a\nb\n" gives "b" and not an empty line. The result
// is a view into `errors`.
std::string_view ffmpeg_last_error(std::string_view errors) {
  const std::string_view trimmed = runtime::text::trim(errors);
  const auto newline = trimmed.rfind('\n');
  return newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1);
}

std::optional<std::string> find_sha256(std::string_view text) {
  size_t pos = 0;
  size_t word_start = 0;
  const auto check = [&](size_t end) -> std::optional<std::string> {
    const std::string_view word = text.substr(word_start, end - word_start);
    // isxdigit needs the unsigned char; a negative value other than EOF is undefined behaviour.
    if (word.size() == 64 && std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c); })) {
      return runtime::text::ascii_lower(word);
    }
    return std::nullopt;
  };
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t cp = runtime::text::next_code_point(text, pos);
    if (runtime::text::is_white_space(cp)) {
      if (auto found = check(at)) return found;
      // A run of spaces makes empty words, which fail the length test.
      word_start = pos;
    }
  }
  // The last word may have no white space after it.
  return check(text.size());
}

std::optional<std::string> listed_checksum(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // Advanced before any `continue`, so each pass consumes a line and the loop ends.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) continue;
    // The first line whose name matches exactly wins. The checksum is returned as written; its
    // case doesn't matter to fetch_verified, which lower-cases it.
    if (runtime::text::trim(line.substr(gap + 2)) == name) return std::string(line.substr(0, gap));
  }
  return std::nullopt;
}

std::optional<unsigned long long> content_length(std::string_view value) {
  if (!printable_ascii(value)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
  // 18446744073709551615, so the sum below can't overflow. The "+" is already gone and doesn't
  // count.
  if (value.empty() || value.size() > 19) return std::nullopt;
  unsigned long long n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::optional<std::pair<std::string, std::string>> header_field(std::string_view line) {
  const std::string_view text = trim_http_space(line);
  // Splits at the first colon only, so a value may hold more of them: "a: b:c" gives "a" and
  // "b:c".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(trim_http_space(text.substr(0, colon))), std::string(trim_http_space(text.substr(colon + 1)))};
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : runtime::text::ascii_lower(url.substr(0, colon));
}

std::optional<std::string> redirect_target(std::string_view from, std::string_view location) {
  if (location.empty() || !printable_ascii(location)) return std::nullopt;
  std::string target;
  if (location.front() == '/') {
    // Scheme and host of the redirected address: its first three "/" pieces.
    size_t cut = 0;
    for (int pieces = 0; pieces < 3 && cut != std::string_view::npos; ++pieces) {
      cut = from.find('/', pieces == 0 ? 0 : cut + 1);
    }
    const std::string_view origin = cut == std::string_view::npos ? from : from.substr(0, cut);
    target = std::string(origin) + "/" + std::string(location.substr(1));
  } else {
    target = std::string(location);
  }
  // Both schemes are lower-cased, so "HTTPS" matches "https". A location such as "x.zip" has an
  // empty scheme and is refused when `from` has one.
  if (scheme_of(target) != scheme_of(from)) return std::nullopt;
  return target;
}

}  // namespace velmorin::tool_text
