#include "app/download.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/tool_text.hpp"
#include "app/tools.hpp"
#include "audio/mp4.hpp"
#include "audio/transcode.hpp"
#include "core/recording.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"
#include "runtime/user_dirs.hpp"

namespace velmorin::download {
namespace fs = std::filesystem;
namespace {

constexpr size_t kReadBuffer = 8192;

constexpr std::string_view kVideoFormats =
    "bv*[ext=mp4][vcodec^=avc1][height<=1080]+ba[ext=m4a]/b[ext=mp4][vcodec^=avc1][acodec^=mp4a]/"
    "bv*[ext=mp4][vcodec^=avc1][height<=1080]";
constexpr std::string_view kAudioFormats = "ba[ext=m4a]/ba[ext=mp3]";

void send(runtime::channel::Sender<Event>& events, Event event) { (void)events.send(std::move(event)); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}


bool is_m4a(const fs::path& file) {
  static constexpr std::string_view kM4a[] = {"m4a"};
  return velmorin_core::has_extension(file, kM4a);
}

// What the download gives after yt-dlp saved `saved`: a video as it is (with a
// word when it has no sound), an AAC download as a 16-bit WAV beside it, which
// every part of the editor can cut sample-exactly, anything else unchanged.
runtime::Result<fs::path> finish_saved(const fs::path& saved, Kind kind, runtime::channel::Sender<Event>& events) {
  if (kind == Kind::Video) {
    if (velmorin_audio::mp4::silent_video_secs(saved)) {
      send(events, Line{"This video has no sound: split it by hand with M."});
    }
    return saved;
  }
  if (!is_m4a(saved)) return saved;
  send(events, Progress{Converting{}});
  send(events, Line{"Converting the AAC audio to WAV…"});
  fs::path wav = saved;
  wav.replace_extension("wav");
  auto converted = velmorin_audio::transcode::decode_to_wav(
      saved, wav, [&](float fraction) { send(events, Progress{Converting{fraction}}); });
  if (!converted) {
    // The M4A stays for the user; the conversion removed its half-written WAV.
    return runtime::fail(std::move(converted.error()).context("Could not convert the download to WAV"));
  }
  std::error_code ec;
  fs::remove(saved, ec);  // the WAV is what counts; a stale M4A only takes space
  return wav;
}

}  // namespace

// yt-dlp names the file it saved, and that file is then converted and deleted:
// a name pointing anywhere else is not taken.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path rel = f.lexically_relative(d);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

std::vector<std::string> yt_dlp_args(const std::string& link, Kind kind, const fs::path& target, const fs::path& deno,
                                     const fs::path& ffmpeg) {
  std::vector<std::string> args = {"--ignore-config", "--no-playlist", "--newline", "--progress",
                                   "--no-colors",     "--encoding",    "utf-8"};
  args.insert(args.end(), {"--js-runtimes", fmt::format("deno:{}", deno.string())});
  args.insert(args.end(), {"-f", std::string(kind == Kind::Video ? kVideoFormats : kAudioFormats)});
  if (kind == Kind::Video) {
    args.insert(args.end(), {"--ffmpeg-location", ffmpeg.string(), "--merge-output-format", "mp4"});
  } else {
    args.insert(args.end(), {"--fixup", "never"});
  }
  args.insert(args.end(), {"--progress-template",
                           fmt::format("download:{} %(progress.status)s %(progress.downloaded_bytes)s "
                                       "%(progress.total_bytes)s %(progress.total_bytes_estimate)s",
                                       tool_text::kYtDlpProgressMarker)});
  args.insert(args.end(), {"--print", fmt::format("after_move:{} %(filepath)s", tool_text::kYtDlpFileMarker)});
  args.insert(args.end(), {"-P", target.string(), "-o", "%(title).150B [%(id)s].%(ext)s"});
  args.insert(args.end(), {"--", link});
  return args;
}

std::optional<Phase> parse_progress(std::string_view line) {
  const auto progress = tool_text::yt_dlp_progress(line);
  if (!progress) return std::nullopt;
  if (progress->finished) return Converting{};
  return Downloading{progress->fraction};
}

std::string explain(std::string_view errors, bool video) {
  const auto has = [&](std::string_view words) { return errors.find(words) != std::string_view::npos; };
  std::string_view hint;
  if (has("Requested format is not available")) {
    hint = video ? " — this site offers no H.264 MP4 video for it; try Audio"
                 : " — this site offers no M4A or MP3 audio for it. If the video has no sound, pick Video to cut its "
                   "picture";
  } else if (has("members-only") || has("Join this channel")) {
    hint = " — this video is only for the channel's paying members, which the downloader can't sign in as";
  } else if (has("Private video")) {
    hint = " — this video is private";
  } else if (has("Video unavailable") || has("not available in your country")) {
    hint = " — this video was removed, or isn't available where you are";
  } else if (has("Sign in to confirm") || has("not a bot") || has("HTTP Error 403")) {
    hint = " — YouTube is refusing this network for now; yt-dlp updates itself daily, so try again later";
  }
  return fmt::format("Download failed: {}{}", errors, hint);
}

std::vector<std::string> read_output(runtime::process::Pipe pipe, runtime::channel::Sender<Event> events) {
  std::vector<std::string> errors;
  auto read = runtime::process::each_line(std::move(pipe), kReadBuffer, [&](std::string& raw) {
    std::string line = runtime::text::lossy_utf8(raw);
    if (auto phase = parse_progress(line)) {
      send(events, Progress{*phase});
      return true;
    }
    if (auto error = tool_text::yt_dlp_error(line)) errors.push_back(std::move(*error));
    send(events, Line{std::move(line)});
    return true;
  });
  if (!read) errors.push_back(fmt::format("could not read yt-dlp's output: {}", read.error().message()));
  return errors;
}

// The downloader and, for a video, the FFmpeg it merges with; installed when missing.
struct Programs {
  velmorin::tools::Tools tools;
  fs::path ffmpeg;  // empty for audio
};

runtime::Result<Programs> ensure_programs(Kind kind, const fs::path& tools_folder, const std::atomic<bool>& cancelled,
                                          runtime::channel::Sender<Event>& events) {
  const auto setup = [&](float f) { send(events, Progress{Setup{f}}); };
  const auto stop = [&] { return cancelled.load(); };
  auto tools = velmorin::tools::ensure(tools_folder, setup, stop);
  if (!tools) return std::unexpected(tools.error());
  Programs programs{std::move(*tools), {}};
  if (kind == Kind::Video) {
    auto found = velmorin::tools::ensure_ffmpeg(tools_folder, setup, stop);
    if (!found) return std::unexpected(found.error());
    programs.ffmpeg = std::move(*found);
  }
  return programs;
}

// Takes the child out of the slot and waits for it; none when a cancel's
// caller took it first or the wait failed.
std::optional<runtime::process::ExitStatus> reap(ChildSlot& slot) {
  std::optional<runtime::process::Child> taken;
  {
    std::lock_guard lock(slot.mutex);
    taken = std::exchange(slot.child, std::nullopt);
  }
  if (!taken) return std::nullopt;
  auto status = taken->wait();
  if (!status) return std::nullopt;
  return *status;
}

void kill_and_reap(ChildSlot& slot) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.child) (void)slot.child->kill_group();
  }
  reap(slot);
}

struct Pipes {
  runtime::process::Pipe out;
  runtime::process::Pipe err;
};

// Starts yt-dlp into `slot`, where a cancel finds it.
runtime::Result<Pipes> start_yt_dlp(const std::string& link, Kind kind, const fs::path& target,
                                    const Programs& programs, ChildSlot& slot, const std::atomic<bool>& cancelled) {
  runtime::process::Command command(programs.tools.yt_dlp.string());
  command.args(yt_dlp_args(link, kind, target, programs.tools.deno, programs.ffmpeg))
      .in(runtime::process::Stdio::Null)
      .out(runtime::process::Stdio::Pipe)
      .err(runtime::process::Stdio::Pipe)
      // Its own group, so that a cancel also ends the FFmpeg and deno it runs.
      .own_group();
  auto child = command.spawn();
  if (!child) return runtime::fail(std::move(child.error()).context("Could not start yt-dlp"));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  {
    std::lock_guard lock(slot.mutex);
    slot.child = std::move(*child);
    // A cancel that came before the process existed still stops it.
    if (cancelled.load()) (void)slot.child->kill_group();
  }
  if (!out) {
    kill_and_reap(slot);
    return runtime::fail("yt-dlp's output could not be read");
  }
  if (!err) {
    kill_and_reap(slot);
    return runtime::fail("yt-dlp's errors could not be read");
  }
  return Pipes{std::move(*out), std::move(*err)};
}

// Reads yt-dlp's output to its end: the files it saved inside `target`, in
// order, with its progress and other lines passed on.
runtime::Result<std::vector<fs::path>> read_saved(runtime::process::Pipe out, const fs::path& target,
                                                  runtime::channel::Sender<Event>& events) {
  std::vector<fs::path> saved;
  auto read = runtime::process::each_line(std::move(out), kReadBuffer, [&](std::string& raw) {
    std::string line = runtime::text::lossy_utf8(raw);
    if (auto named = tool_text::yt_dlp_saved_file(line)) {
      const fs::path file(std::move(*named));
      if (inside(file, target)) {
        send(events, Line{fmt::format("Saved {}", file.string())});
        saved.push_back(file);
      } else {
        send(events, Line{fmt::format("Ignored {}: it is not in {}", file.string(), target.string())});
      }
    } else if (auto phase = parse_progress(line)) {
      send(events, Progress{*phase});
    } else {
      send(events, Line{std::move(line)});
    }
    return true;
  });
  if (!read) return runtime::fail(fmt::format("could not read yt-dlp's output: {}", read.error().message()));
  return saved;
}

// Why a run that saved no usable file failed: the errors yt-dlp printed, or
// else how it ended.
runtime::Error failure(const std::vector<std::string>& errors, const std::optional<runtime::process::ExitStatus>& status,
                       Kind kind) {
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += errors[i];
    }
    return runtime::Error(explain(joined, kind == Kind::Video));
  }
  if (status) return runtime::Error(fmt::format("yt-dlp stopped ({}) without producing a file", status->text()));
  return runtime::Error("yt-dlp stopped without producing a file");
}

runtime::Result<fs::path> run(const std::string& link, Kind kind, const fs::path& target, const fs::path& tools_folder,
                              ChildSlot& slot, const std::atomic<bool>& cancelled,
                              runtime::channel::Sender<Event> events) {
  auto programs = ensure_programs(kind, tools_folder, cancelled, events);
  if (!programs) return std::unexpected(programs.error());
  send(events, Progress{Info{}});

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return runtime::fail(runtime::Error::from_code(ec).context(fmt::format("Could not create {}", target.string())));

  const std::string_view formats = kind == Kind::Video ? kVideoFormats : kAudioFormats;
  send(events, Line{fmt::format("Running yt-dlp (formats {}) into {}", formats, target.string())});
  auto pipes = start_yt_dlp(link, kind, target, *programs, slot, cancelled);
  if (!pipes) return std::unexpected(pipes.error());

  std::vector<std::string> collected;
  bool reader_ran = false;
  std::thread reader;
  // Without a reader the error pipe is closed with the body, so yt-dlp cannot
  // stall on it.
  if (auto t = runtime::thread::spawn("velmorin-yt-dlp", [&, pipe = std::move(pipes->err), sender = events]() mutable {
        collected = read_output(std::move(pipe), sender);
        reader_ran = true;
      })) {
    reader = std::move(*t);
  }
  auto saved = read_saved(std::move(pipes->out), target, events);
  if (reader.joinable()) reader.join();
  if (!reader_ran) collected.clear();
  const auto status = reap(slot);

  if (cancelled.load()) return runtime::fail("cancelled");
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!saved->empty() && status && status->success() && is_regular(saved->back())) {
    return finish_saved(saved->back(), kind, events);
  }
  return runtime::fail(failure(collected, status, kind));
}

namespace {

std::set<std::string> names_in(const fs::path& folder);
void remove_unfinished(const fs::path& folder, const std::set<std::string>& before);

}  // namespace

runtime::Result<Download> Download::start(std::string link, Kind kind, fs::path target, fs::path tools) {
  fs::path folder = target;
  auto [tx, rx] = runtime::channel::unbounded<Event>();
  auto slot = std::make_shared<ChildSlot>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto started = runtime::thread::spawn_detached(
      "velmorin-download", [link = std::move(link), kind, target = std::move(target), tools = std::move(tools),
                            slot, flag, tx = std::move(tx)]() mutable {
        const std::set<std::string> before = names_in(target);
        auto result = run(link, kind, target, tools, *slot, *flag, tx);
        if (flag->load()) {
          // What yt-dlp left unfinished goes; files that were there before stay.
          remove_unfinished(target, before);
          return;
        }
        if (result) {
          send(tx, Done{*result});
        } else {
          send(tx, Failed{fmt::format("{}", result.error())});
        }
      });
  if (!started) return runtime::fail(std::move(started.error()).context("Could not start the download"));
  return Download(std::move(rx), std::move(slot), std::move(flag), std::move(folder));
}

void Download::cancel() {
  cancelled->store(true);
  std::lock_guard lock(child->mutex);
  if (child->child) (void)child->child->kill_group();
}

namespace {

// The names of the folder's entries; none when it cannot be listed.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().native());
  }
  return names;
}

// Whether yt-dlp names a file of its own this way before the download is
// whole: a part being fetched ("x.webm.part", "x.mp4.part-Frag3"), its resume
// note ("x.ytdl"), a format waiting to be merged ("x.f137.mp4") or the merge
// under way ("x.temp.mp4").
bool unfinished_name(std::string_view name) {
  if (name.ends_with(".part") || name.ends_with(".ytdl") || name.find(".part-Frag") != std::string_view::npos ||
      name.find(".temp.") != std::string_view::npos) {
    return true;
  }
  for (std::size_t at = name.find(".f"); at != std::string_view::npos; at = name.find(".f", at + 1)) {
    std::size_t end = at + 2;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end > at + 2 && end < name.size() && name[end] == '.') return true;
  }
  return false;
}

// Removes what yt-dlp left unfinished in `folder` after a cancel; the files
// named in `before`, there when the download started, stay.
void remove_unfinished(const fs::path& folder, const std::set<std::string>& before) {
  for (const std::string& name : names_in(folder)) {
    if (before.contains(name) || !unfinished_name(name)) continue;
    std::error_code ec;
    fs::remove(folder / name, ec);
  }
}

}  // namespace

runtime::Result<fs::path> download_now(const std::string& link, Kind kind, const runtime::cancel::Stopped& stopped) {
  ChildSlot slot;
  std::atomic<bool> cancelled{false};
  const fs::path target = downloads_dir();
  const std::set<std::string> before = names_in(target);
  // Nobody reads these events: with the receiver gone every send is dropped.
  auto tx = runtime::channel::unbounded<Event>().first;

  // The stop is asked from a thread of its own, since the download itself
  // blocks on yt-dlp's output: yt-dlp and everything it started die with its
  // process group.
  std::mutex lock;
  std::condition_variable wake;
  bool over = false;
  std::optional<std::thread> watcher;
  if (stopped) {
    auto started = runtime::thread::spawn("velmorin-dl-stop", [&] {
      std::unique_lock held(lock);
      while (!over) {
        if (stopped()) {
          cancelled.store(true);
          std::lock_guard child(slot.mutex);
          if (slot.child) (void)slot.child->kill_group();
          return;
        }
        wake.wait_for(held, std::chrono::milliseconds(50));
      }
    });
    if (!started) return runtime::fail(std::move(started.error()).context("Could not start the download"));
    watcher = std::move(*started);
  }
  auto result = run(link, kind, target, velmorin::tools::dir(), slot, cancelled, tx);
  if (watcher) {
    {
      std::lock_guard held(lock);
      over = true;
    }
    wake.notify_all();
    watcher->join();
  }
  if (!cancelled.load()) return result;
  // What yt-dlp left unfinished goes; files that were there before stay.
  remove_unfinished(target, before);
  return runtime::fail(runtime::cancel::cancelled());
}

fs::path downloads_dir() {
  const auto home = runtime::user_dirs::home();
  const fs::path base = runtime::user_dirs::special("XDG_MUSIC_DIR", home).value_or(home.value_or("."));
  return base / "Velmorin" / "Downloads";
}

}  // namespace velmorin::download

namespace velmorin::state {

namespace fs = std::filesystem;
using runtime::text::lossy_utf8;

// ---- Downloads

void App::ask_url() {
  if (download.with_untracked([](const auto& d) { return d.has_value(); })) return;
  url_prompt.set(std::string());
}

void App::start_download(std::string_view text, download::Kind kind) {
  const std::string link(runtime::text::trim(text));
  if (!link.starts_with("https://") && !link.starts_with("http://"))
    return show("That doesn't look like a link (it should start with https://)");
  download_log.set(download::DownloadLog{
      std::nullopt,
      {fmt::format("Downloading the {} of {}", kind == download::Kind::Audio ? "audio" : "video", link)},
      false});
  auto started = download::Download::start(link, kind, download::downloads_dir(), tools::dir());
  if (!started) return finish_log(download::Outcome{false, fmt::format("{}", started.error())});
  download.set(std::move(*started));
}

void App::cancel_download() {
  download.update([](auto& d) {
    if (d) d->cancel();
  });
  download.set(std::nullopt);
  finish_log(download::Outcome{false, "Download cancelled"});
}

void App::finish_log(download::Outcome outcome) {
  if (!download_log.with_untracked([](const auto& log) { return log.has_value(); })) return;
  download_log.update([&](auto& log) {
    if (!outcome.ok) log->show_lines = true;
    log->outcome = std::move(outcome);
  });
}

void App::take_download_events() {
  for (;;) {
    auto event = next_event<download::Event>(download);
    if (!event) return;
    if (auto* p = std::get_if<download::Progress>(&*event)) {
      if (download.with_untracked([&](const auto& d) { return d->progress != p->phase; }))
        download.update([&](auto& d) { d->progress = p->phase; });
    } else if (auto* l = std::get_if<download::Line>(&*event)) {
      if (!download_log.with_untracked([](const auto& log) { return log.has_value(); })) continue;
      download_log.update([&](auto& log) {
        if (log->lines.size() > 299) log->lines.erase(log->lines.begin());
        log->lines.push_back(std::move(l->text));
      });
    } else if (auto* done = std::get_if<download::Done>(&*event)) {
      const fs::path target = download.with_untracked([](const auto& d) { return d->target; });
      download.set(std::nullopt);
      // The name comes from yt-dlp's output: a file anywhere else is not opened.
      if (!download::inside(done->path, target)) {
        finish_log(download::Outcome{false, fmt::format("The download named a file outside {}: {}",
                                                        lossy_utf8(target), lossy_utf8(done->path))});
        return;
      }
      finish_log(download::Outcome{true, key_of(done->path)});
      open(done->path);
      return;
    } else {
      download.set(std::nullopt);
      finish_log(download::Outcome{false, std::get<download::Failed>(*event).message});
      return;
    }
  }
}

// ---- The link dialog and the download log as the views set them

void App::type_url(std::string text) { url_prompt.set(std::move(text)); }

void App::close_url_dialog() { url_prompt.set(std::nullopt); }

void App::toggle_download_log() {
  download_log.update([](auto& log) {
    if (log) log->show_lines = !log->show_lines;
  });
}

void App::close_download_log() { download_log.set(std::nullopt); }

}  // namespace velmorin::state
