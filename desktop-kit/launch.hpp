// Starting the maker's sister applications by program name, and handing files
// and folders to the desktop's default programs. Started programs are not
// followed: the kit keeps no handle on them.
//
// Threads: every function may be called from any thread and returns without
// waiting for the program it started.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace desktop_kit::launch {

struct AppEntry {
  std::string_view id;    // the identifier, also the program's name on the search path
  std::string_view name;  // the display name
};

// The maker's three applications.
inline constexpr std::array<AppEntry, 3> APPS{{
    {"fernwicket", "Fernwicket"},
    {"velmorin", "Velmorin"},
    {"mirrowgate", "Mirrowgate"},
}};

// Whether `id` is one of the family's own identifiers above, exactly.
bool is_family(std::string_view id);

// Whether `id` may name an application: one of the family's identifiers, or a
// bare name of lower-case ASCII letters, digits and "-". Identifiers come from
// library items and hand-off files that any program can write, and become a
// program that is started and a file name that is written.
bool is_app_id(std::string_view id);

// The display name of `id`; an identifier outside the family is its own name.
std::string_view display_name(std::string_view id);

// "{name} isn't installed: get it at {apps page}{id}.": what the user is told
// when an application cannot be started.
std::string not_installed(std::string_view id);

// Starts the sister application `id` without arguments, with this process's
// environment and standard streams. Fails with `not_installed` when it cannot
// be started or `id` is no application name (then nothing runs).
runtime::Result<void> open_app(std::string_view id);

// Opens the file with the desktop's default program ("xdg-open"). Fails with
// "{} isn't there any more." or "Couldn't open {}: {}".
runtime::Result<void> open_file(const std::filesystem::path& path);

// Opens the folder that holds the path in the desktop's file manager. Fails
// with "{} isn't there any more." or "Couldn't show {}: {}".
runtime::Result<void> reveal(const std::filesystem::path& path);

}  // namespace desktop_kit::launch
