// The user's folders that the maker's applications share: the configuration
// folder (hand-off requests, the media library) and the local data folder
// (usage statistics, dismissed notices), each with the maker's folder
// "lunderby" inside it.
//
// Threads: every function may be called from any thread; they read the
// environment at each call.
#pragma once

#include <filesystem>
#include <optional>

namespace desktop_kit::folders {

// The maker's folder inside each of the user's folders.
inline constexpr const char* kMaker = "lunderby";

// `XDG_CONFIG_HOME` when it is an absolute path, else ".config" in the home
// folder; none without a home folder.
std::optional<std::filesystem::path> config_home();
// `XDG_DATA_HOME` when it is an absolute path, else ".local/share" in the home
// folder; none without a home folder.
std::optional<std::filesystem::path> data_home();

// "lunderby" in the configuration folder.
std::optional<std::filesystem::path> maker_config();
// "lunderby" in the local data folder.
std::optional<std::filesystem::path> maker_data();

}  // namespace desktop_kit::folders
