// The window's start as the user sees it, with a folder of 300 recordings: the
// program itself in its real window under Xvfb, started with the folder, timed
// from its start to the first frame on the screen that shows the folder list
// and the editor, and on to the end of the folder's scans (the last loudness
// measurement in the analysis cache). Beside it, interleaved round by round:
// - a bare WebKitGTK page in a window of the same size, started as this
//   program with "--bare" and painted as the program's window paints, timed
//   from its start to the first frame that shows its text: the floor of any
//   window of a web view on this machine;
// - the scans alone: the same scanner in this process, over the same folder
//   with an empty cache, without a window;
// - the program on a folder of 3 recordings, shown beside (no goal).
// Every run has empty configuration, data and cache folders of its own, and
// the folder no cutlist.
// Goals: the first paint within 1.1 x the bare page's, and the scans ended no
// later than they did when they started with the window: the window's
// appearance (the folder opens in its first render) plus the scans alone.
// CPU time is that of the program and every process it started (the web
// view's), read from /proc at the moment each figure was taken.
//
// The screen is read with XGetImage in two strips: one across the sidebar's
// list, one across the editor's heading with the file's name. A strip counts
// as drawn once it holds light and dark pixels: text on the page, whichever
// its scheme; the window's own background before the page paints is dark.
//
//   ./dev bench startup [--rounds N]
// N rounds, 5 by default.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "audio/scanner.hpp"
#include "bench/bench.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/host.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webui::testing::turn_until;

constexpr int kWidth = 1280, kHeight = 820;
constexpr int kRecordings = 300;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- The bare page

// Text where the program has its list and its heading, so that both strips
// are drawn by the same frame, as the program's first frame draws them.
constexpr const char* kBarePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: #18181b; color: #e4e4e7; font: 13px sans-serif; }
.list { position: absolute; left: 12px; top: 0; width: 270px; height: 820px; }
.list div { height: 28px; line-height: 28px; }
.heading { position: absolute; left: 316px; top: 0; right: 20px; height: 820px; }
.heading div { height: 28px; line-height: 28px; }
</style></head><body>
<div class="list"></div><div class="heading"></div>
<script>
for (const [cls, text] of [['.list', 'take-001.mp3'], ['.heading', 'take-001.mp3 · 0:10']])
  for (let i = 0; i < 30; ++i) document.querySelector(cls).appendChild(document.createElement('div')).textContent = text;
</script></body></html>)";

int bare_page() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare page");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* view = webkit_web_view_new();
  webui::host::paint_as_the_machine_can(WEBKIT_WEB_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- Reading the screen

struct Strip {
  int x, y, width, height;
};
// Across the sidebar's list, and across the editor's heading.
constexpr Strip kList{8, 110, 250, 200};
constexpr Strip kEditor{290, 95, 600, 40};

struct ScreenReader {
  Display* x = nullptr;
  explicit ScreenReader(const std::string& name) : x(XOpenDisplay(name.c_str())) {}
  ~ScreenReader() {
    if (x) XCloseDisplay(x);
  }

  // Whether the strip holds both light and dark pixels (text on a page of
  // either scheme, where the window's own background before the page paints
  // is dark all over), and whether it holds any but the root window's black.
  struct Look {
    bool text = false;
    bool window = false;
  };
  Look look(const Strip& s) {
    Look out;
    XImage* image = XGetImage(x, DefaultRootWindow(x), s.x, s.y, unsigned(s.width), unsigned(s.height), AllPlanes,
                              ZPixmap);
    if (!image) return out;
    bool light = false, dark = false;
    for (int row = 0; row < s.height && !(light && dark); ++row) {
      for (int col = 0; col < s.width; ++col) {
        const unsigned long p = XGetPixel(image, col, row);
        const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (r + g + b > 0) out.window = true;
        if (r > 200 && g > 200 && b > 200) light = true;
        if (out.window && r < 100 && g < 100 && b < 100) dark = true;
      }
    }
    XDestroyImage(image);
    out.text = light && dark;
    return out;
  }
};

double own_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- One run of each

struct Figures {
  std::vector<double> window, paint, paint_cpu, scans, scans_cpu;
};

// Empty configuration, data and cache folders for one run.
struct Homes {
  fs::path home, config, data, cache;
  explicit Homes(const fs::path& at)
      : home(at / "home"), config(at / "config"), data(at / "data"), cache(at / "cache") {
    fs::remove_all(at);
    for (const auto& p : {home, config, data, cache}) fs::create_directories(p);
  }
  runtime::process::Command& apply(runtime::process::Command& command) const {
    return command.env("HOME", home.string())
        .env("XDG_CONFIG_HOME", config.string())
        .env("XDG_DATA_HOME", data.string())
        .env("XDG_CACHE_HOME", cache.string())
        .env("DISABLE_UPDATE_CHECK", "1");
  }
};

std::size_t measured(const fs::path& cache) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache / "velmorin", ec), end; !ec && it != end; it.increment(ec))
    n += it->path().extension() == ".loud";
  return n;
}

// Waits until the screen shows no window where the next one will be.
bool screen_cleared(ScreenReader& screen) {
  return turn_until([&] { return !screen.look(kList).window && !screen.look(kEditor).window; }, 30s);
}

// Starts `command` in a group of its own and times it to its first frame with
// text in both strips; then, when `recordings` is set, to the last loudness
// measurement of that many recordings in `cache`. Ends the group.
bool run_window(ScreenReader& screen, runtime::process::Command& command, Figures& figures,
                std::optional<std::size_t> recordings, const fs::path& cache, const char* name) {
  if (!screen_cleared(screen)) {
    fmt::print(stderr, "{}: the last window never left the screen\n", name);
    return false;
  }
  const auto start = Clock::now();
  auto started = command.in(runtime::process::Stdio::Null)
                     .out(runtime::process::Stdio::Null)
                     .err(runtime::process::Stdio::Null)
                     .own_group()
                     .spawn();
  if (!started) {
    fmt::print(stderr, "{} did not start: {}\n", name, started.error().full());
    return false;
  }
  runtime::process::Child child = std::move(*started);
  struct End {
    runtime::process::Child& child;
    ~End() {
      (void)child.kill_group();
      (void)child.wait();
    }
  } end{child};
  std::optional<double> window;
  bool painted = false;
  const auto limit = start + 120s;
  while (!painted && Clock::now() < limit) {
    const auto list = screen.look(kList), editor = screen.look(kEditor);
    if (!window && (list.window || editor.window)) window = seconds_since(start);
    painted = list.text && editor.text;
  }
  if (!painted) {
    fmt::print(stderr, "{}: no first paint within 120 s\n", name);
    return false;
  }
  figures.paint.push_back(seconds_since(start));
  figures.paint_cpu.push_back(bench::tree_cpu(child.id()));
  figures.window.push_back(window.value_or(figures.paint.back()));
  if (recordings) {
    const auto scan_limit = start + 600s;
    while (measured(cache) < *recordings && Clock::now() < scan_limit) std::this_thread::sleep_for(10ms);
    if (measured(cache) < *recordings) {
      fmt::print(stderr, "{}: {} of {} recordings measured after 600 s\n", name, measured(cache), *recordings);
      return false;
    }
    figures.scans.push_back(seconds_since(start));
    figures.scans_cpu.push_back(bench::tree_cpu(child.id()));
  }
  return true;
}

bool run_program(ScreenReader& screen, const fs::path& folder, const fs::path& at, Figures& figures,
                 std::optional<std::size_t> recordings, const char* name) {
  fs::remove(folder / "velmorin.cutlist.json");
  fs::remove(folder / ".velmorin.cutlist.lock");
  const Homes homes(at);
  runtime::process::Command command(VELMORIN_PROGRAM);
  command.arg(folder.string());
  return run_window(screen, homes.apply(command), figures, recordings, homes.cache, name);
}

bool run_bare(ScreenReader& screen, const char* self, const fs::path& at, Figures& figures) {
  const Homes homes(at);
  runtime::process::Command command(self);
  command.arg("--bare");
  return run_window(screen, homes.apply(command), figures, std::nullopt, homes.cache, "bare page");
}

// The scanner of this process over `paths` with an empty cache, to the last
// measurement.
bool run_scans_alone(const std::vector<fs::path>& paths, const fs::path& at, Figures& figures) {
  const Homes homes(at);
  ::setenv("XDG_CACHE_HOME", homes.cache.c_str(), 1);
  const double cpu = own_cpu();
  const auto start = Clock::now();
  auto scanner = velmorin_audio::scanner::Scanner::spawn();
  scanner.set_queue(paths);
  std::size_t done = 0;
  const auto limit = start + 600s;
  while (done < paths.size() && Clock::now() < limit) {
    auto event = scanner.try_recv();
    if (!event) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    using velmorin_audio::scanner::ScanEvent;
    if (std::holds_alternative<ScanEvent::LoudnessReady>(event->event)) ++done;
    if (auto* failed = std::get_if<ScanEvent::Failed>(&event->event)) {
      fmt::print(stderr, "the scan of {} failed: {}\n", failed->path.string(), failed->message);
      return false;
    }
  }
  if (done < paths.size()) {
    fmt::print(stderr, "the scans alone measured {} of {} recordings in 600 s\n", done, paths.size());
    return false;
  }
  figures.scans.push_back(seconds_since(start));
  figures.scans_cpu.push_back(own_cpu() - cpu);
  return true;
}

std::string series(const std::vector<double>& v) { return fmt::format("{:.2f}", fmt::join(v, " ")); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return bare_page();
  bench::print_build();
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  auto display = webui::testing::display();
  if (!display) {
    fmt::print(stderr, "{}\n", display.error().full());
    return 1;
  }
  ScreenReader screen(*display);
  if (!screen.x) {
    fmt::print(stderr, "couldn't open {}\n", *display);
    return 1;
  }

  // One recording of 10 s (tone, a pause, tone), encoded once and copied: the
  // analyses and measurements are made for each file all the same.
  runtime::testing::ScratchDir dir;
  const fs::path many = dir / "many", few = dir / "few", take = dir / "take.mp3";
  fs::create_directories(many);
  fs::create_directories(few);
  auto made = bench::run(fmt::format(
      "sox -n -r 44100 -c 2 -b 16 -t wav - synth 4 sine 440 vol 0.5 pad 0 2 repeat 1 trim 0 10 | "
      "lame --quiet -V2 - {}",
      bench::quote(take)));
  if (made.first != 0) {
    fmt::print(stderr, "sox and lame could not make the recording: {}\n", made.second);
    return 1;
  }
  std::vector<fs::path> paths;
  for (int i = 1; i <= kRecordings; ++i) {
    paths.push_back(many / fmt::format("take-{:03}.mp3", i));
    fs::copy_file(take, paths.back());
  }
  for (int i = 1; i <= 3; ++i) fs::copy_file(take, few / fmt::format("take-{:03}.mp3", i));

  fmt::print("startup bench: the program on a folder of {} recordings of 10 s (MP3), beside a bare WebKitGTK page, "
             "the scans alone and the program on a folder of 3, {} x {} under Xvfb ({})\n",
             kRecordings, kWidth, kHeight, bench::load());
  Figures ours, bare, alone, small;
  const fs::path runs = dir / "runs";
  // Each round starts with another of the four, so that none always follows
  // the same one.
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 4; ++i) {
      bool ok = true;
      switch ((round + i) % 4) {
        case 0:
          ok = run_program(screen, many, runs / "ours", ours, kRecordings, "program (300)");
          break;
        case 1:
          ok = run_bare(screen, argv[0], runs / "bare", bare);
          break;
        case 2:
          ok = run_scans_alone(paths, runs / "alone", alone);
          break;
        case 3:
          ok = run_program(screen, few, runs / "small", small, std::nullopt, "program (3)");
          break;
      }
      if (!ok) return 1;
    }
  }

  bench::Goals goals;
  const double paint = bench::median(ours.paint), base = bench::median(bare.paint);
  fmt::print("{} rounds, medians from the start, in seconds\n", rounds);
  fmt::print("  first paint, 300 recordings  {:6.2f} s (CPU {:5.2f} s)  bare page {:6.2f} s (CPU {:5.2f} s)  "
             "ratio {:5.2f} (goal 1.1){}\n",
             paint, bench::median(ours.paint_cpu), base, bench::median(bare.paint_cpu), paint / base,
             goals.mark(paint / base <= 1.1));
  fmt::print("  first paint, 3 recordings    {:6.2f} s (CPU {:5.2f} s)  ratio to the bare page {:5.2f}\n",
             bench::median(small.paint), bench::median(small.paint_cpu), bench::median(small.paint) / base);
  const double window = bench::median(ours.window), scans = bench::median(ours.scans),
               scans_alone = bench::median(alone.scans), goal = window + scans_alone;
  fmt::print("  scans ended                  {:6.2f} s (CPU {:5.2f} s)  window shown {:5.2f} s + scans alone {:5.2f} s "
             "(CPU {:5.2f} s) = {:6.2f} s (goal: no later){}\n",
             scans, bench::median(ours.scans_cpu), window, scans_alone, bench::median(alone.scans_cpu), goal,
             goals.mark(scans <= goal));
  fmt::print("  program (300): paint [{}]  scans [{}]  window [{}]\n", series(ours.paint), series(ours.scans),
             series(ours.window));
  fmt::print("  bare page:     paint [{}]\n", series(bare.paint));
  fmt::print("  program (3):   paint [{}]\n", series(small.paint));
  fmt::print("  scans alone:   [{}]\n", series(alone.scans));
  fmt::print("\n({} at the end)\n", bench::load());
  return goals.status();
}
