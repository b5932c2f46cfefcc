// The waveform detail view of a three-hour recording in the real WebKitGTK
// window under Xvfb. Zooming and scrolling go through the editor's own
// operations (what the wheel calls); each is timed from the operation to the
// page's acknowledgement after the next painted frame, side by side in the
// same window with a baseline that makes the same path change by hand (no
// view layer, no application). The application's own share, from the
// operation through the peak query and the path text to the encoded patch,
// is reported beside it. Then the window shows the recording with the tick
// loop running and nothing happening, and the UI thread's CPU time is read.
// Goals: within 1.3 x the baseline; peaks to patch under 2 ms; the idle tick
// under 1 ms of the UI thread per second.
//
//   ./dev bench waveform [--operations N] [--idle SECONDS]
// It starts its own Xvfb display (through xvfb-run) unless told it runs on one.
#include "app/views/waveform.hpp"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "app/state.hpp"
#include "app/views/style.hpp"
#include "audio/peaks.hpp"
#include "bench/bench.hpp"
#include "bench/page.hpp"
#include "runtime/async.hpp"
#include "webui/host.hpp"
#include "webui/render.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::thread_cpu_ms;
using bench::page::call;
using bench::page::kAcknowledge;
using bench::page::stats;
using velmorin::state::App;
using webui::dom::el;
using webui::dom::Element;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kFrames = std::uint64_t(kRate) * 3 * 3600;

double ms(Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); }

// Three hours of a tone whose loudness wanders, through the analysis's own
// builder, as the scanner would fold a decoded recording.
std::shared_ptr<const velmorin_audio::scan::Scan> three_hours() {
  auto scan = std::make_shared<velmorin_audio::scan::Scan>();
  scan->info.sample_rate = kRate;
  scan->info.channels = 1;
  scan->info.frames = kFrames;
  velmorin_audio::peaks::AnalysisBuilder builder(1, velmorin_audio::peaks::hop_for(kRate));
  std::vector<float> block(1 << 16);
  std::uint32_t noise = 12345;
  for (std::uint64_t f = 0; f < kFrames;) {
    const std::size_t n = std::size_t(std::min<std::uint64_t>(block.size(), kFrames - f));
    const float level = 0.5f + 0.45f * std::sin(float(f) / float(kRate) * 0.05f);
    for (std::size_t i = 0; i < n; ++i) {
      noise = noise * 1664525u + 1013904223u;
      block[i] = level * (float(noise >> 8) / float(1 << 24) * 2.0f - 1.0f);
    }
    builder.push(std::span<const float>(block.data(), n));
    f += n;
  }
  auto [peaks, loudness] = builder.finish();
  scan->peaks = std::move(peaks);
  scan->loudness = std::move(loudness);
  return scan;
}

// The editor over handles without threads: a player with no playback thread
// and a scanner whose events this benchmark sends.
struct Editor {
  std::shared_ptr<App> app;
  runtime::channel::Sender<velmorin_audio::scanner::ScanEvent> scans;
};

Editor editor() {
  auto [commands, _] = runtime::channel::unbounded<velmorin_audio::player::Cmd>();
  auto player = velmorin_audio::player::Player::connected(std::move(commands),
                                                          std::make_shared<velmorin_audio::player::Shared>());
  auto [scanner, events] = velmorin_audio::scanner::Scanner::without_thread();
  auto [tasks, _t] = runtime::channel::unbounded<velmorin::exporting::Task>();
  auto [_e, exports] = runtime::channel::unbounded<velmorin::exporting::Event>();
  velmorin::exporting::Exporter exporter{std::move(tasks), std::move(exports),
                                         std::make_shared<std::atomic<std::uint64_t>>(0)};
  return {std::make_shared<App>(std::move(player), std::move(scanner), std::move(exporter), runtime::async::clock()),
          std::move(events)};
}

struct PageProps {
  std::shared_ptr<App> app;
  friend bool operator==(const PageProps&, const PageProps&) = default;
};

// The detail view in the editor's context, and the baseline's box beside it.
Element Page(const PageProps& props) {
  auto& app = webui::render::provide_context<App>([&] { return *props.app; });
  return el("div").cls("page").add(
      webui::dom::component(velmorin::views::waveform::Detail, velmorin::views::waveform::DetailProps{app.current_scan()}),
      el("div").id("base"));
}

void report(bench::Goals& goals, const char* what, const std::vector<double>& layer, const std::vector<double>& base,
            const std::vector<double>& work) {
  auto l = stats(layer), b = stats(base), w = stats(work);
  fmt::print("{}\n", what);
  fmt::print("  application  median {:8.2f} ms  p90 {:8.2f} ms\n", l.median, l.p90);
  fmt::print("  baseline     median {:8.2f} ms  p90 {:8.2f} ms\n", b.median, b.p90);
  const double ratio = l.median / b.median;
  fmt::print("  ratio        {:.2f} x the baseline (goal 1.3 x){}\n", ratio, goals.mark(ratio <= 1.3));
  fmt::print("  peaks to patch median {:.3f} ms, p90 {:.3f} ms (goal under 2 ms){}\n", w.median, w.p90,
             goals.mark(w.median < 2));
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  int operations = 100;
  double idle_secs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--operations") == 0) operations = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle_secs = std::atof(argv[i + 1]);
  }
  if (!bench::page::on_own_display(argc, argv)) return 1;

  char dir_template[] = "/tmp/waveform-bench-XXXXXX";
  const char* made = mkdtemp(dir_template);
  if (!made) {
    fmt::print(stderr, "couldn't make a scratch folder\n");
    return 1;
  }
  const fs::path dir = made;
  // The editor keeps its preferences and caches in the scratch folder.
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
    const fs::path folder = dir / var;
    fs::create_directories(folder);
    setenv(var, folder.c_str(), 1);
  }
  const fs::path folder = dir / "recordings";
  fs::create_directories(folder);
  std::ofstream(folder / "three-hours.wav").put('\0');

  const auto built = Clock::now();
  auto scan = three_hours();
  fmt::print("waveform bench under Xvfb: a three-hour recording at 44.1 kHz, analysed in {:.1f} s ({})\n\n",
             std::chrono::duration<double>(Clock::now() - built).count(), bench::load());

  auto ed = editor();
  App& app = *ed.app;
  app.open(folder);
  (void)ed.scans.send(velmorin_audio::scanner::ScanEvent{
      velmorin_audio::scanner::ScanEvent::Scanned{folder / "three-hours.wav", scan}});
  for (int i = 0; i < 1000 && !app.current_scan(); ++i) {
    app.tick();
    g_usleep(1000);
  }
  if (!app.current_scan()) {
    fmt::print(stderr, "the editor never took the analysis\n");
    return 1;
  }
  app.view.set(velmorin::state::View{kFrames / 2, 60});

  webui::host::Config config;
  config.title = "waveform bench";
  config.width = 1280;
  config.height = 820;
  config.data_dir = dir / "webview";
  config.stylesheets = {std::string(velmorin::views::style::stylesheet()),
                        ".page { width: 1202px; height: 600px; display: flex; flex-direction: column; }"
                        "#base { position: relative; height: 260px; flex-shrink: 0; }"
                        "#base svg { position: absolute; inset: 0; width: 100%; height: 100%; }"
                        "#base path { fill: var(--wave-detail); }"};
  auto window = bench::page::open_window(config, webui::dom::component(Page, PageProps{ed.app}));
  if (!window) return 1;
  auto& w = *window;
  auto* context = runtime::async::ui_context();
  auto* view = w.web_view();

  // The baseline's drawing: the same box and path, made by hand.
  call(view,
       "const ns = 'http://www.w3.org/2000/svg';"
       "const s = document.createElementNS(ns, 'svg');"
       "s.setAttribute('viewBox', '0 0 1600 100'); s.setAttribute('preserveAspectRatio', 'none');"
       "const p = document.createElementNS(ns, 'path'); p.id = 'base-path';"
       "p.setAttribute('d', document.querySelector('.detail .wave path').getAttribute('d'));"
       "s.appendChild(p); document.getElementById('base').appendChild(s); return 1;",
       nullptr);
  call(view, kAcknowledge, nullptr);

  auto side_by_side = [&](auto operation, std::vector<double>& layer, std::vector<double>& base,
                          std::vector<double>& work) {
    auto start = Clock::now();
    operation();
    w.root().flush();
    work.push_back(ms(Clock::now() - start));
    call(view, kAcknowledge, nullptr);
    layer.push_back(ms(Clock::now() - start));
    // The path the application just drew, taken before the clock starts.
    call(view, "window.nextPath = document.querySelector('.detail .wave path').getAttribute('d'); return 1;", nullptr);
    start = Clock::now();
    call(view, "document.getElementById('base-path').setAttribute('d', window.nextPath); return 1;", nullptr);
    call(view, kAcknowledge, nullptr);
    base.push_back(ms(Clock::now() - start));
  };

  bench::Goals goals;
  {
    std::vector<double> layer, base, work;
    for (int i = 0; i < operations; ++i) side_by_side([&] { app.zoom(i % 2 == 0 ? 0.8 : 1.25); }, layer, base, work);
    report(goals, fmt::format("zoom in and out by the wheel's steps around 60 s, {} times", operations).c_str(), layer,
           base, work);
  }
  {
    std::vector<double> layer, base, work;
    const std::int64_t step = std::int64_t(velmorin::state::span_frames(kRate, app.view.peek().width) / 20);
    for (int i = 0; i < operations; ++i) {
      side_by_side([&] { app.scroll_view(i % 4 < 2 ? step : -step); }, layer, base, work);
    }
    report(goals, fmt::format("scroll by a twentieth of the view, {} times", operations).c_str(), layer, base, work);
  }

  // Idle: the window showing the recording with nothing happening, first on
  // its own, then with the tick loop as the window runs it; the difference is
  // what the loop costs the UI thread.
  auto idle = [&](const char* what) {
    for (auto until = Clock::now() + 1s; Clock::now() < until;) g_main_context_iteration(context, TRUE);
    const double cpu_before = thread_cpu_ms();
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(idle_secs));
    while (Clock::now() < until) g_main_context_iteration(context, TRUE);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double per_second = (thread_cpu_ms() - cpu_before) / secs;
    fmt::print("  UI thread {:<22} {:8.3f} ms of CPU a second over {:.1f} s\n", what, per_second, secs);
    return per_second;
  };
  {
    fmt::print("idle, the recording shown, nothing playing or changing\n");
    (void)idle("with no loop");
    // The same 16 ms wake-ups with and without the tick: what is left is the
    // tick's own cost, renders it causes included.
    auto loop = [&](bool ticking, std::chrono::nanoseconds& in_tick) -> runtime::async::Task<void> {
      for (;;) {
        co_await runtime::async::sleep(16ms);
        const auto start = Clock::now();
        if (ticking) app.tick();
        in_tick += Clock::now() - start;
      }
    };
    std::chrono::nanoseconds in_tick{0};
    double waking = 0, ticking = 0;
    {
      runtime::async::Scope scope;
      scope.spawn(loop(false, in_tick));
      waking = idle("with an empty 16 ms loop");
    }
    in_tick = {};
    {
      runtime::async::Scope scope;
      const auto since = Clock::now();
      scope.spawn(loop(true, in_tick));
      ticking = idle("with the tick loop");
      fmt::print("  the tick's cost: {:.3f} ms a second (goal under 1 ms), {:.3f} ms of it inside the tick{}\n",
                 ticking - waking, ms(in_tick) / std::chrono::duration<double>(Clock::now() - since).count(),
                 goals.mark(ticking - waking < 1));
    }
  }

  fmt::print("\n({} at the end)\n", bench::load());
  window.reset();
  fs::remove_all(dir);
  return goals.status();
}
