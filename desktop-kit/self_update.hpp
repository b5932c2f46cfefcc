// Installing an offered update in place: the download (a compressed tar
// archive) is fetched with curl over https only, checked against its published
// SHA-256 digest, unpacked, and its program staged beside the running one; a
// detached shell script then waits for the application to quit, moves the new
// program over the old one and starts it. A record file tells the next start
// whether that swap took effect.
//
// Threads: `install` and `install_for` block for the whole download and run on
// the runtime's blocking pool (their progress callback is called there);
// `quit_for_swap` runs on the UI thread; the rest is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop-kit/update_check.hpp"
#include "runtime/error.hpp"

namespace desktop_kit::self_update {

// The progress of one install, as it changes.
struct Downloading {
  std::uint64_t bytes = 0;  // of the download received so far
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct Installing {
  friend bool operator==(const Installing&, const Installing&) = default;
};
using Stage = std::variant<Downloading, Checking, Installing>;
using Progress = std::function<void(const Stage&)>;

// The program file an update replaces: the running program with every
// symbolic link resolved, so a link to it stays a link.
struct Target {
  std::filesystem::path program;

  // ".{name}.update" beside the program: where the new version waits for the
  // swap, in the same folder so that the swap is one rename.
  std::filesystem::path staged() const;

  // Stages the new version from the unpack folder: finds the file of the
  // program's name (at most two folders deep), checks that it is a 64-bit
  // x86-64 Linux program and copies it to `staged` with mode 0755. Its path, or
  // the message for the user.
  runtime::Result<std::filesystem::path> prepare(const std::filesystem::path& unpacked) const;
};

// The name a download is saved under: the address's last path piece (query and
// fragment cut off), or "update" when that is empty, begins with "." or holds
// ":" or "\".
std::string file_name(std::string_view url);

// The work folder's name part from an offered version: the version read from
// a manifest becomes a file name only without "/" and "..", so that no
// version can name a folder outside the temporary folder.
std::string safe_version(std::string_view version);

// Whether "Install & restart" can be offered: a digest, a manifest that came
// over a trusted connection, an https web address and a program this user can
// replace (`target`).
bool installable(const update_check::UpdateInfo& offer);

// The running program when `url` names a tar archive (".tar.gz", ".tgz") and
// the program can be replaced by this user: its folder holds no ".fingerprint"
// and a file created there is owned by the program file's owner.
std::optional<Target> target(std::string_view url);
// The same rules for the program file at `program`.
std::optional<Target> target_for(std::string_view url, const std::filesystem::path& program);

// Installs `offer` over the running program and starts the swap script, which
// waits for this process to end. On success the caller ends the application
// at once (`quit_for_swap`). A failure's message is the text for the user.
runtime::Result<void> install(const update_check::UpdateInfo& offer, const Progress& progress);
// The same over `target`, the script waiting for the process `waited_for`.
runtime::Result<void> install_for(const update_check::UpdateInfo& offer, const Target& target, pid_t waited_for,
                                  const Progress& progress);

// Ends the process after a successful install so that the script can swap the
// program: the application's shutdown hook first (pending saves written,
// running jobs cancelled), then what the document writer was given, then
// `_exit(0)`. UI thread only.
[[noreturn]] void quit_for_swap();

// "lunderby/updates/{id}.txt" in the user's local data folder; none before the
// identity is known or without a local data folder.
std::optional<std::filesystem::path> record_file();

// The most the record file may hold: a version line and the swap script's
// failure line. A larger one is unread, and left where it is.
inline constexpr std::uint64_t kMaxRecordBytes = 64 << 10;

// The failure of the last update, read from the record file once (the file is
// deleted); none when there is nothing to report.
std::optional<std::string> last_failure();

// What a record holds for a program of version `running`: the script's failure
// line, or "the update didn't finish after the app quit", when the recorded
// version is newer than the running one; none otherwise.
std::optional<std::string> failure_in(std::string_view record, std::string_view running);

// The first regular file named `name` in `folder`, then in its subfolders down
// to `depth` more levels, in listing order; links are never followed.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& folder, std::string_view name, int depth);

// The file's SHA-256 as 64 lower-case hexadecimal digits.
runtime::Result<std::string> sha256(const std::filesystem::path& file);

}  // namespace desktop_kit::self_update
