// Text rules shared by every unit: lossy UTF-8 decoding for names and keys that
// come from the file system, the Unicode White_Space property and trim, and full
// Unicode lower-casing (ICU's root-locale mapping, final sigma included).
// Pure functions, safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::text {

// Valid UTF-8 is returned unchanged; each maximal invalid subsequence becomes
// one U+FFFD, the rule of the Unicode standard's "best practice".
std::string lossy_utf8(std::string_view bytes);
// A path as text: its bytes as above. A template, so that a std::string, which
// a path could be made from, still takes the overload above.
template <std::same_as<std::filesystem::path> Path>
std::string lossy_utf8(const Path& path) {
  return lossy_utf8(std::string_view(path.native()));
}
bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t next_code_point(std::string_view utf8, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);
// Removes leading and trailing White_Space from valid UTF-8.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Full Unicode lower-casing of valid UTF-8, independent of the user's locale.
std::string to_lower(std::string_view utf8);

// Only the ASCII letters lowered, every other byte kept: for the parts of
// addresses, digests and file names whose rules are ASCII-only.
std::string ascii_lower(std::string_view bytes);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal, or `text` begins with `prefix`, with the case of ASCII letters ignored
// (header names, URL schemes).
bool equal_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ascii_case(std::string_view text, std::string_view prefix);

// Number of code points of valid UTF-8.
size_t code_points(std::string_view utf8);

}  // namespace runtime::text
