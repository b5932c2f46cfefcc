// Fetching a recording from a web link with yt-dlp (deno as its JavaScript
// runtime, FFmpeg to merge a video): a fixed command line, progress and the
// saved file's name from marker lines, an M4A download turned into WAV, and the
// usual failures explained in words.
// `app/download.cpp` also defines the editor's `App` operations of the link
// dialog and its downloads (declared in `app/state.hpp`).
// Threads: `Download::start`, `Download::cancel` and the `App` operations on
// the UI thread; the download runs on its own thread "velmorin-download" plus
// one thread reading yt-dlp's error output. `run` and `download_now` block
// their caller.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/process.hpp"

namespace velmorin::download {

// What a download fetches.
enum class Kind { Audio, Video };

// The stage of a running download.
struct Setup {
  float fraction = 0;  // of the tool installation
  friend bool operator==(const Setup&, const Setup&) = default;
};
struct Info {
  friend bool operator==(const Info&, const Info&) = default;
};
struct Downloading {
  std::optional<float> fraction;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Converting {
  std::optional<float> fraction;
  friend bool operator==(const Converting&, const Converting&) = default;
};
using Phase = std::variant<Setup, Info, Downloading, Converting>;

// A message of a download.
struct Progress {
  Phase phase;
};
struct Line {
  std::string text;
};
struct Done {
  std::filesystem::path path;
};
struct Failed {
  std::string message;
};
using Event = std::variant<Progress, Line, Done, Failed>;

// The yt-dlp process of a running download; locked to put it in, to kill it
// and to take it out before waiting, so a kill never races the wait.
struct ChildSlot {
  std::mutex mutex;
  std::optional<runtime::process::Child> child;  // guarded by mutex
};

// A running download, held by the editor.
class Download {
 public:
  // Starts the thread "velmorin-download" that fetches `link` into `target`
  // and, unless cancelled, ends with `Done` or `Failed`. UI thread.
  static runtime::Result<Download> start(std::string link, Kind kind, std::filesystem::path target,
                                         std::filesystem::path tools);

  // Stops the download: yt-dlp and every program it started are killed; no
  // last event follows. Does not wait. UI thread.
  void cancel();

  runtime::channel::Receiver<Event> events;
  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::filesystem::path target;  // the folder it saves into
  Phase progress = Info{};  // the last phase reported; the editor keeps it

 private:
  Download(runtime::channel::Receiver<Event> rx, std::shared_ptr<ChildSlot> slot,
           std::shared_ptr<std::atomic<bool>> flag, std::filesystem::path folder)
      : events(std::move(rx)), child(std::move(slot)), cancelled(std::move(flag)), target(std::move(folder)) {}
};

// The outcome of a finished download, as the log panel shows it.
struct Outcome {
  bool ok = false;
  std::string text;
};

// The log of the last download.
struct DownloadLog {
  std::optional<Outcome> outcome;  // none while it runs
  std::vector<std::string> lines;  // oldest first
  bool show_lines = false;
};

// One download into `target`, blocking until it has ended; gives the saved
// recording; a failure carries the message for the user. Any worker thread.
runtime::Result<std::filesystem::path> run(const std::string& link, Kind kind, const std::filesystem::path& target,
                                           const std::filesystem::path& tools, ChildSlot& child,
                                           const std::atomic<bool>& cancelled, runtime::channel::Sender<Event> events);

// `run` into `downloads_dir` with the tools folder, on the caller's thread (the
// assistant's download tool). Once `stopped` asks to stop (asked every 50 ms
// on a thread "velmorin-dl-stop"), yt-dlp's process group is killed, the files
// it left unfinished in the folder are removed and the call fails with
// `cancel::cancelled()`.
runtime::Result<std::filesystem::path> download_now(const std::string& link, Kind kind,
                                                    const runtime::cancel::Stopped& stopped = {});

// "Velmorin/Downloads" in the user's music folder, else the home folder, else
// ".". Not created here.
std::filesystem::path downloads_dir();

// Whether `file` lies inside `folder`, links and ".." resolved: a name that
// yt-dlp prints is taken only when it points into the download folder.
bool inside(const std::filesystem::path& file, const std::filesystem::path& folder);

// The phase a "VELMORIN-PROGRESS" line tells; none for any other line.
std::optional<Phase> parse_progress(std::string_view line);

// The failure message for yt-dlp's collected error text, with a hint for the
// failures users meet most.
std::string explain(std::string_view errors, bool video);

// Reads yt-dlp's error output to its end, sending progress and lines; gives the
// texts of its "ERROR:" lines.
std::vector<std::string> read_output(runtime::process::Pipe pipe, runtime::channel::Sender<Event> events);

// The exact arguments yt-dlp is started with.
std::vector<std::string> yt_dlp_args(const std::string& link, Kind kind, const std::filesystem::path& target,
                                     const std::filesystem::path& deno, const std::filesystem::path& ffmpeg);

}  // namespace velmorin::download
