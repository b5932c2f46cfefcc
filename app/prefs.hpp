// The two things the program remembers between runs, each a small text file of
// its own in the folder "corvanel" of the user's configuration folder: the
// sidebar's width and the last folder of recordings that was opened. Every
// failure is silent: reading falls back to the caller's default, writing leaves
// the old file. Any thread; the window writes "last-folder" while the assistant
// server, another process, may read it. Writing is queued on the process's
// document writer (`runtime::writer::documents`) and returns at once; its
// `wait` is when the file is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmorin::state::prefs {

// "sidebar-width" and "last-folder" in that folder; none when the platform
// gives no configuration folder ($XDG_CONFIG_HOME, else $HOME/.config).
std::optional<std::filesystem::path> width_file();
std::optional<std::filesystem::path> file();

// The most either file may hold: a path is at most 4096 bytes (PATH_MAX), and
// a larger file is unread, like one that is missing.
inline constexpr std::uint64_t kMaxFileBytes = 64 << 10;

// The stored width as written (no range check); none without a file, for
// text that is not a number, and for a number that is not finite.
std::optional<double> sidebar_width();
// The same rule over the bytes of a width file.
std::optional<double> width_in(std::string_view bytes);
// Stored as a whole number (halfway goes to the even neighbour), no line end.
void remember_sidebar_width(double width);

// The stored folder when it still names a directory.
std::optional<std::filesystem::path> last_folder();
// The folder that the bytes of a last-folder file name, whether or not it is there.
std::optional<std::filesystem::path> folder_in(std::string_view bytes);
// Stored as UTF-8 (invalid bytes replaced), no line end.
void remember_folder(const std::filesystem::path& folder);

}  // namespace velmorin::state::prefs
