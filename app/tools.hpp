// The installer of the external programs Velmorin runs but does not ship
// (yt-dlp, deno, FFmpeg): each is downloaded on first use into the tools
// folder and checked against the SHA-256 its publisher lists beside it before
// it is made executable. (The assistant's tools are another thing: `velmorin::mcp`.)
// Every function blocks and may be called from any worker thread; installs of
// several threads or processes are serialised by a lock on the tools folder.
// Failures carry the text for the user, with the reason beneath it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/progress.hpp"

namespace velmorin::tools {

// The installed link-download programs.
struct Tools {
  std::filesystem::path yt_dlp;
  std::filesystem::path deno;
};

// Where the programs come from and how long a transfer may stall. The product
// uses `Settings{}`; tests point the addresses at a server of their own.
struct Settings {
  std::string yt_dlp_releases = "https://github.com/yt-dlp/yt-dlp/releases/latest/download";
  std::string deno_releases = "https://github.com/denoland/deno/releases/latest/download";
  std::string ffmpeg_server = "https://ffmpeg.martin-riedl.de";
  // A connection that is not up after this long fails.
  std::chrono::seconds connect_timeout{30};
  // A transfer slower than `low_speed_bytes` per second for this long fails.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1024;
  // The daily self-update of yt-dlp is killed after this long.
  std::chrono::seconds update_limit{300};
};

// The settings every call uses. Any thread.
Settings settings();
void set_settings(Settings settings);

using runtime::Progress;
using CancelTest = std::function<bool()>;

// The tools folder: "Corvanel/tools" in the user's local data folder ("." when
// there is none). Not created here.
std::filesystem::path dir();

// Installs whatever of yt-dlp and deno is missing, or else lets yt-dlp update
// itself at most once a day; progress runs from 0 to 1 over the missing ones.
runtime::Result<Tools> ensure(const std::filesystem::path& folder, const Progress& progress, const CancelTest& cancel);

// The FFmpeg program, installed when missing. An installed one is returned at
// once without any check or progress.
runtime::Result<std::filesystem::path> ensure_ffmpeg(const std::filesystem::path& folder, const Progress& progress,
                                             const CancelTest& cancel);

// Downloads `url` into a temporary file of `folder`, hashing while it streams;
// gives that file only when its SHA-256 equals `sha256` (hexadecimal, any case).
runtime::Result<std::filesystem::path> fetch_verified(std::string_view url, std::string_view sha256,
                                              const std::filesystem::path& folder, const Progress& progress,
                                              const CancelTest& cancel);

// The body of `url` as text.
runtime::Result<std::string> get_text(std::string_view url);

// Copies the first archive entry named `member` (or ending in "/member") to
// `dest`.
runtime::Result<void> unzip_one(const std::filesystem::path& archive, std::string_view member,
                        const std::filesystem::path& dest);

// Makes `file` executable (755) and renames it over `final_path`.
runtime::Result<void> install(const std::filesystem::path& file, const std::filesystem::path& final_path);

// Writes the empty stamp "yt-dlp.checked"; a failure is ignored.
void stamp_checked(const std::filesystem::path& folder);

}  // namespace velmorin::tools
