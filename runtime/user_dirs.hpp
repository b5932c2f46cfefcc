// The user's folders as the XDG base directories define them: the home
// folder, the configuration, data and cache folders, and the special folders
// (music, downloads) that the user-dirs file of the configuration folder
// names. One rule for every unit: a variable counts only when it holds an
// absolute path, and every folder below the home folder is none without one.
//
// The environment is read at each call, not once per process (as GLib's
// g_get_user_*_dir do), so that a changed environment (a test's own folders)
// is seen at once. Threads: any.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace runtime::user_dirs {

// `HOME` when it holds an absolute path, else the home folder of this user's
// account in the password database (as a login shell would set `HOME`), when
// that is absolute; none without either.
std::optional<std::filesystem::path> home();

enum class Base {
  Config,  // XDG_CONFIG_HOME, else ".config" in the home folder
  Data,    // XDG_DATA_HOME, else ".local/share" in the home folder
  Cache,   // XDG_CACHE_HOME, else ".cache" in the home folder
};

// The base folder's variable when it holds an absolute path, else its place in
// `home_dir`; none without either.
std::optional<std::filesystem::path> base(Base which, const std::optional<std::filesystem::path>& home_dir = home());

// The special folder `key` ("XDG_MUSIC_DIR") that "user-dirs.dirs" in the
// configuration folder names; none when the file or the key is missing, or
// when the folder named is the home folder itself (which means "not set").
std::optional<std::filesystem::path> special(std::string_view key,
                                             const std::optional<std::filesystem::path>& home_dir = home());

// The same from the text of a user-dirs file: the first line KEY="value" whose
// value is absolute or starts with "$HOME" (then expanded with `home_dir`).
std::optional<std::filesystem::path> special_in(std::string_view text, std::string_view key,
                                                const std::optional<std::filesystem::path>& home_dir);

}  // namespace runtime::user_dirs
