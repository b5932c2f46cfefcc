#include "app/tools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "app/http.hpp"
#include "app/tool_text.hpp"
#include "runtime/error.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/sha256.hpp"
#include "runtime/text.hpp"
#include "runtime/user_dirs.hpp"

namespace velmorin::tools {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kYtDlpAsset = "yt-dlp_linux";
constexpr std::string_view kDenoArch = "x86_64";
constexpr std::string_view kDenoTarget = "unknown-linux-gnu";
constexpr std::string_view kFfmpegOs = "linux";
constexpr std::string_view kFfmpegArch = "amd64";
constexpr long kUpdateIntervalSecs = 86400;

std::mutex settings_mutex;
Settings current_settings;  // guarded by settings_mutex

// "{what}: {the system's words}", with the system's error kept as the cause.
std::unexpected<runtime::Error> os_failure(std::string what, int err) {
  return runtime::fail(runtime::Error::from_errno(err).context(std::move(what)));
}

// The system's own words of a failed write, which the user knows, without the
// writer's note of which temporary file it was.
runtime::Error system_words(const runtime::Error& error) {
  return error.code() ? runtime::Error::from_code(error.code()) : error;
}

std::string last_piece(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

runtime::Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return runtime::fail(runtime::Error::from_code(ec).context(fmt::format("Could not create {}", folder.string())));
  return {};
}

// The client settings of every request here: the application's, with the
// time limits of `s`.
http::Config client_config(const Settings& s) {
  http::Config c = http::config();
  c.connect_timeout = s.connect_timeout;
  c.low_speed_bytes = s.low_speed_bytes;
  c.low_speed_time = s.low_speed_time;
  return c;
}

http::Request get_request(std::string url) {
  return http::Request{.method = http::Method::Get, .url = std::move(url), .headers = {}, .body = {}};
}

// Holds an exclusive lock on the tools folder itself, so that two installs
// (threads of this process or another process) never unpack or rename over
// each other. The lock goes with the descriptor.
class FolderLock {
 public:
  static runtime::Result<FolderLock> take(const fs::path& folder, const CancelTest& cancel) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(fmt::format("Could not create {}", folder.string()), errno);
    FolderLock lock(fd);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return os_failure(fmt::format("Could not create {}", folder.string()), errno);
      }
      if (cancel && cancel()) return runtime::fail("cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// What one verified download has seen so far.
struct Fetch {
  runtime::fs::OutputFile* out = nullptr;
  runtime::sha256::Hasher digest;
  const Progress* progress = nullptr;
  const CancelTest* cancel = nullptr;
  bool length_read = false;
  std::optional<unsigned long long> expected;
  unsigned long long count = 0;
  bool cancelled = false;
  std::optional<runtime::Error> write_failure;
};

bool asks_to_stop(Fetch& f) {
  if (!f.cancelled && *f.cancel && (*f.cancel)()) f.cancelled = true;
  return f.cancelled;
}

// Hashes and writes one piece of the body; false stops the transfer.
bool take_piece(Fetch& f, const http::Head& head, std::string_view piece) {
  if (!f.length_read) {
    const auto length = head.header("content-length");
    if (length) f.expected = tool_text::content_length(*length);
    f.length_read = true;
  }
  if (asks_to_stop(f)) return false;
  f.digest.update(piece);
  if (auto written = f.out->write({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}); !written) {
    f.write_failure = system_words(written.error());
    return false;
  }
  f.count += piece.size();
  if (f.expected && *f.expected > 0 && *f.progress) {
    (*f.progress)(static_cast<float>(std::min(1.0, static_cast<double>(f.count) / static_cast<double>(*f.expected))));
  }
  return true;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

runtime::Result<std::string> yt_dlp_checksum(const std::string& base) {
  auto list = get_text(fmt::format("{}/SHA2-256SUMS", base));
  if (!list) return std::unexpected(list.error());
  if (auto sum = tool_text::listed_checksum(*list, kYtDlpAsset)) return std::move(*sum);
  return runtime::fail(fmt::format("No checksum published for {}", kYtDlpAsset));
}

// Whether the daily self-update is due: no stamp, an unreadable or future
// time, or more than a day since it.
bool update_due(const fs::path& stamp) {
  struct stat st {};
  if (::stat(stamp.c_str(), &st) != 0) return true;
  const auto now = std::chrono::system_clock::now();
  const auto then = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (then > now) return true;
  return now - then > std::chrono::seconds(kUpdateIntervalSecs);
}

// Lets yt-dlp replace itself with its newest release; its outcome does not
// matter (the installed one still works), but it may not run for ever.
void self_update(const fs::path& yt_dlp) {
  runtime::process::Command command(yt_dlp.string());
  command.args({"--ignore-config", "-U"}).in(runtime::process::Stdio::Null).out(runtime::process::Stdio::Null)
      .err(runtime::process::Stdio::Null).own_group();
  auto child = command.spawn();
  if (!child) return;
  auto ended = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(settings().update_limit));
  if (!ended || !*ended) {
    (void)child->kill_group();
    (void)child->wait();
  }
}

runtime::Result<void> install_yt_dlp(const fs::path& folder, const Settings& s, const Progress& progress,
                             const CancelTest& cancel) {
  auto sum = yt_dlp_checksum(s.yt_dlp_releases);
  if (!sum) return std::unexpected(sum.error());
  auto part = fetch_verified(fmt::format("{}/{}", s.yt_dlp_releases, kYtDlpAsset), *sum, folder, progress, cancel);
  if (!part) return std::unexpected(part.error());
  if (auto done = install(*part, folder / "yt-dlp"); !done) {
    remove_quietly(*part);
    return done;
  }
  stamp_checked(folder);
  return {};
}

// Downloads a checked archive, unpacks `member` and installs it as `program`.
runtime::Result<void> install_from_zip(const fs::path& folder, const std::string& archive_url, const std::string& sha256,
                               std::string_view member, const Progress& progress, const CancelTest& cancel) {
  auto part = fetch_verified(archive_url, sha256, folder, progress, cancel);
  if (!part) return std::unexpected(part.error());
  // The folder lock keeps other installs off this name; what a killed one
  // left under it is replaced, and its temporary files go.
  const fs::path unzipped = folder / fmt::format("{}.unzipped", member);
  runtime::fs::remove_stale_temps(unzipped);
  auto unpacked = unzip_one(*part, member, unzipped);
  remove_quietly(*part);
  if (!unpacked) {
    remove_quietly(unzipped);
    return unpacked;
  }
  if (auto done = install(unzipped, folder / std::string(member)); !done) {
    remove_quietly(unzipped);
    return done;
  }
  return {};
}

runtime::Result<void> install_deno(const fs::path& folder, const Settings& s, const Progress& progress,
                           const CancelTest& cancel) {
  const std::string archive = fmt::format("deno-{}-{}.zip", kDenoArch, kDenoTarget);
  auto listed = get_text(fmt::format("{}/{}.sha256sum", s.deno_releases, archive));
  if (!listed) return std::unexpected(listed.error());
  auto sum = tool_text::find_sha256(*listed);
  if (!sum) return runtime::fail(fmt::format("No checksum published for {}", archive));
  return install_from_zip(folder, fmt::format("{}/{}", s.deno_releases, archive), *sum, "deno", progress, cancel);
}

// The archive address the FFmpeg build server redirects to; it must keep the
// server's scheme, or a plain-http answer could swap archive and checksum both.
runtime::Result<std::string> ffmpeg_archive_url(const Settings& s) {
  const std::string redirect =
      fmt::format("{}/redirect/latest/{}/{}/release/ffmpeg.zip", s.ffmpeg_server, kFfmpegOs, kFfmpegArch);
  http::Config client = client_config(s);
  client.follow_redirects = false;
  client.error_status_fails = false;
  auto answer = http::fetch(get_request(redirect), client);
  if (!answer) return runtime::fail(runtime::Error(http::describe(answer.error())).context(fmt::format("Could not reach {}", redirect)));
  const std::optional<std::string> location = answer->head.header("location");
  const auto no_download = [&] { return runtime::fail(fmt::format("{} didn't redirect to a download", redirect)); };
  auto archive = location ? tool_text::redirect_target(redirect, *location) : std::nullopt;
  if (!archive) return no_download();
  return std::move(*archive);
}

}  // namespace

Settings settings() {
  std::lock_guard lock(settings_mutex);
  return current_settings;
}

void set_settings(Settings s) {
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(s);
}

fs::path dir() { return runtime::user_dirs::base(runtime::user_dirs::Base::Data).value_or(".") / "Corvanel" / "tools"; }

runtime::Result<Tools> ensure(const fs::path& folder, const Progress& progress, const CancelTest& cancel) {
  const Tools tools{folder / "yt-dlp", folder / "deno"};
  const auto count_missing = [&] { return int(!is_regular(tools.yt_dlp)) + int(!is_regular(tools.deno)); };
  const Settings s = settings();
  if (count_missing() == 0) {
    const fs::path stamp = folder / "yt-dlp.checked";
    if (update_due(stamp)) {
      auto lock = FolderLock::take(folder, cancel);
      if (!lock) return tools;  // the update never fails the call
      if (update_due(stamp)) {
        self_update(tools.yt_dlp);
        stamp_checked(folder);
      }
    }
    return tools;
  }
  if (auto made = create_folder(folder); !made) return std::unexpected(made.error());
  auto lock = FolderLock::take(folder, cancel);
  if (!lock) return std::unexpected(lock.error());
  // Another caller may have installed while this one waited for the lock.
  const int missing = count_missing();
  int step = 0;
  const auto scaled = [&](float fraction) {
    if (progress) progress((static_cast<float>(step) + fraction) / static_cast<float>(missing));
  };
  if (!is_regular(tools.yt_dlp)) {
    if (auto done = install_yt_dlp(folder, s, scaled, cancel); !done) return std::unexpected(done.error());
    step = 1;
  }
  if (!is_regular(tools.deno)) {
    if (auto done = install_deno(folder, s, scaled, cancel); !done) return std::unexpected(done.error());
  }
  return tools;
}

runtime::Result<fs::path> ensure_ffmpeg(const fs::path& folder, const Progress& progress, const CancelTest& cancel) {
  const fs::path program = folder / "ffmpeg";
  if (is_regular(program)) return program;
  if (auto made = create_folder(folder); !made) return std::unexpected(made.error());
  auto lock = FolderLock::take(folder, cancel);
  if (!lock) return std::unexpected(lock.error());
  if (is_regular(program)) return program;
  const Settings s = settings();
  auto archive = ffmpeg_archive_url(s);
  if (!archive) return std::unexpected(archive.error());
  auto listed = get_text(fmt::format("{}.sha256", *archive));
  if (!listed) return std::unexpected(listed.error());
  auto sum = tool_text::find_sha256(*listed);
  if (!sum) return runtime::fail("No checksum published for ffmpeg");
  if (auto done = install_from_zip(folder, *archive, *sum, "ffmpeg", progress, cancel); !done) {
    return std::unexpected(done.error());
  }
  return program;
}

runtime::Result<fs::path> fetch_verified(std::string_view url_view, std::string_view sha256, const fs::path& folder,
                                 const Progress& progress, const CancelTest& cancel) {
  const std::string url(url_view);
  const std::string name = last_piece(url);
  // A name of its own per call: two installs never write into one file. What
  // an install that was killed left behind goes first.
  const fs::path part_final = folder / fmt::format("{}.part", name);
  runtime::fs::remove_stale_temps(part_final);
  const std::string what = fmt::format("Could not download {}", url);
  // Written under a unique temporary name and kept there once verified: the
  // install renames it into place. Dropped on any failure, it removes itself.
  auto part = runtime::fs::OutputFile::create(part_final);
  if (!part) return runtime::fail(system_words(part.error()).context(what));
  Fetch f;
  f.out = &*part;
  f.progress = &progress;
  f.cancel = &cancel;
  http::Config client = client_config(settings());
  // Asked by the client also while nothing arrives, so a cancel reaches a
  // stalled transfer.
  client.keep_going = [&] { return !asks_to_stop(f); };
  const auto head = http::stream(get_request(url), client,
                                 [&](const http::Head& h, std::string_view piece) { return take_piece(f, h, piece); });
  const std::string digest = f.digest.finish();
  const auto closed = part->close();

  std::optional<runtime::Error> failure;
  if (f.cancelled || (head && asks_to_stop(f))) {
    failure = runtime::Error("cancelled");
  } else if (f.write_failure) {
    failure = f.write_failure->context(what);
  } else if (!head) {
    failure = runtime::Error(http::describe(head.error())).context(what);
  } else if (!closed) {
    failure = system_words(closed.error()).context(what);
  } else if (digest != runtime::text::ascii_lower(sha256)) {
    failure = runtime::Error(fmt::format("{} didn't match its published checksum; try again", name));
  }
  if (failure) return runtime::fail(std::move(*failure));
  part->keep();
  return part->temp_path();
}

runtime::Result<std::string> get_text(std::string_view url_view) {
  const std::string url(url_view);
  auto answer = http::fetch(get_request(url), client_config(settings()));
  if (!answer) return runtime::fail(runtime::Error(http::describe(answer.error())).context(fmt::format("Could not download {}", url)));
  return runtime::text::lossy_utf8(answer->body);
}

runtime::Result<void> unzip_one(const fs::path& archive, std::string_view member, const fs::path& dest) {
  const auto fail = [&](runtime::Error why) {
    return runtime::fail(std::move(why).context(fmt::format("Could not unpack {}", archive.string())));
  };
  // libzip reports a missing or unreadable file in its own words; the
  // system's are the ones users know.
  if (const int probe = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC); probe < 0) {
    return fail(runtime::Error::from_errno(errno));
  } else {
    ::close(probe);
  }
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    runtime::Error why = zip_error_system_type(&error) == ZIP_ET_SYS
                             ? runtime::Error::from_errno(zip_error_code_system(&error))
                             : runtime::Error(zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(why);
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{zip};
  const std::string suffix = fmt::format("/{}", member);
  const zip_int64_t entries = zip_get_num_entries(zip, 0);
  std::optional<zip_uint64_t> found;
  for (zip_int64_t i = 0; i < entries && !found; ++i) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    const std::string_view n(name);
    if (n == member || n.ends_with(suffix)) found = static_cast<zip_uint64_t>(i);
  }
  if (!found) return fail(runtime::Error(fmt::format("no {} inside", member)));
  zip_file_t* entry = zip_fopen_index(zip, *found, 0);
  if (!entry) return fail(runtime::Error(zip_strerror(zip)));
  struct EntryCloser {
    zip_file_t* f;
    ~EntryCloser() { zip_fclose(f); }
  } entry_closer{entry};
  // `dest` appears whole or not at all.
  auto out = runtime::fs::OutputFile::create(dest);
  if (!out) return fail(system_words(out.error()));
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(runtime::Error(zip_file_strerror(entry)));
    if (n == 0) break;
    if (auto written = out->write(std::span(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return fail(system_words(written.error()));
    }
  }
  if (auto done = out->commit(); !done) return fail(system_words(done.error()));
  return {};
}

runtime::Result<void> install(const fs::path& file, const fs::path& final_path) {
  (void)::chmod(file.c_str(), 0755);
  if (::rename(file.c_str(), final_path.c_str()) != 0) {
    return os_failure(fmt::format("Could not install {}", final_path.string()), errno);
  }
  return {};
}

void stamp_checked(const fs::path& folder) { (void)runtime::fs::write_atomic(folder / "yt-dlp.checked", ""); }

}  // namespace velmorin::tools
