// The view layer in the real WebKitGTK window under Xvfb, each case side by
// side in one run with a baseline that makes the same DOM change by hand in
// the same window (no layer): replacing one SVG path of 1600 columns, and
// reversing a keyed list of 1000 rows. Each change is timed from the change
// to the page's acknowledgement after the next frame was painted; the layer's
// own share (render, diff, patch encoding and the patch's hand-off to the web
// view, in the UI thread's CPU time) is reported beside it, and so is the UI
// thread's CPU time of the whole `render()`; a busy machine disturbs CPU time
// less than the wall clock.
// Goals: the path within 1.2 x the baseline and the reversal within 1.5 x;
// the layer's own work and the CPU time of the whole render under 1 ms for
// the path and 3 ms for the reversal. A missed goal prints MISSED and makes
// the exit status 1.
// The memory of the asset routes has a bench of its own (asset_memory).
//
//   ./dev bench webui [--paths N] [--reversals N]
// It starts its own Xvfb display (through xvfb-run) unless told it runs on one.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include "bench/bench.hpp"
#include "bench/page.hpp"
#include "runtime/async.hpp"
#include "webui/dom.hpp"
#include "webui/host.hpp"

namespace {

using namespace webui::dom;
using Clock = std::chrono::steady_clock;
using bench::page::args_with;
using bench::page::call;
using bench::page::kAcknowledge;
using bench::page::stats;

constexpr int kColumns = 1600;
constexpr int kRows = 1000;

// An envelope path as the waveform draws one: 1600 tops, then 1600 bottoms.
std::string envelope(std::mt19937& random) {
  std::uniform_real_distribution<float> level(0.f, 1.f);
  std::vector<float> peak(kColumns);
  for (auto& p : peak) p = level(random);
  std::string d;
  d.reserve(kColumns * 24);
  for (int i = 0; i < kColumns; ++i) d += fmt::format("{}{},{:.2f}", i == 0 ? 'M' : 'L', i, 50 - 49 * peak[i] - 0.3f);
  for (int i = kColumns - 1; i >= 0; --i) d += fmt::format("L{},{:.2f}", i, 50 + 49 * peak[i] + 0.3f);
  d += 'Z';
  return d;
}

Element wave(const std::string& d) {
  return svg("svg")
      .cls("wave")
      .attr("viewBox", fmt::format("0 0 {} 100", kColumns))
      .attr("preserveAspectRatio", "none")
      .add(svg("path").attr("d", d));
}

Element list(const std::vector<int>& order) {
  std::vector<Element> rows;
  rows.reserve(order.size());
  for (int k : order) rows.push_back(el("li").key(std::to_string(k)).text(fmt::format("Track {}", k)));
  return el("ul").children(std::move(rows));
}

Element page(const std::string& d, const std::vector<int>& order) {
  return el("div").cls("layer").add(wave(d), list(order));
}

// The series of one case: wall times of the layer's and the hand-made
// change, the layer's own work, and the UI thread's CPU time of render().
struct Series {
  std::vector<double> layer, base, work, cpu;
};

struct Limits {
  double ratio;    // at most this many times the baseline
  double work_ms;  // the layer's own work and the CPU time of render() under this
};

// Prints the case's figures, each goal marked in `goals`.
void report(bench::Goals& goals, const std::string& what, const Series& s, Limits limits) {
  auto l = stats(s.layer), b = stats(s.base), w = stats(s.work), c = stats(s.cpu);
  auto mark = [&](bool met) { return goals.mark(met); };
  const double ratio = l.median / b.median;
  const bool ratio_met = ratio <= limits.ratio, work_met = w.median < limits.work_ms, cpu_met = c.median < limits.work_ms;
  fmt::print("{}\n", what);
  fmt::print("  layer     median {:8.2f} ms  p90 {:8.2f} ms\n", l.median, l.p90);
  fmt::print("  baseline  median {:8.2f} ms  p90 {:8.2f} ms\n", b.median, b.p90);
  fmt::print("  ratio     {:.2f} x the baseline (goal at most {:.1f} x){}\n", ratio, limits.ratio, mark(ratio_met));
  fmt::print("  layer's own work (render, diff, patch, hand-off) median {:.3f} ms, p90 {:.3f} ms (goal under {} ms){}\n",
             w.median, w.p90, limits.work_ms, mark(work_met));
  fmt::print("  UI-thread CPU of the whole render() median {:.3f} ms, p90 {:.3f} ms (goal under {} ms){}\n", c.median,
             c.p90, limits.work_ms, mark(cpu_met));
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  int paths = 100, reversals = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--paths") == 0) paths = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--reversals") == 0) reversals = std::atoi(argv[i + 1]);
  }
  if (!bench::page::on_own_display(argc, argv)) return 1;

  std::mt19937 random(42);
  std::vector<std::string> envelopes;
  for (int i = 0; i < 8; ++i) envelopes.push_back(envelope(random));
  std::vector<int> order(kRows);
  for (int i = 0; i < kRows; ++i) order[i] = i;

  char dir_template[] = "/tmp/webui-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  webui::host::Config config;
  config.title = "webui bench";
  config.width = 1280;
  config.height = 820;
  config.data_dir = dir ? dir : "/tmp";
  config.stylesheets.push_back(
      "body { margin: 0; display: flex; flex-direction: column; height: 100vh; font: 13px sans-serif; }"
      ".wave, #base-wave { display: block; width: 100%; height: 150px; } path { fill: #7c8aa0; }"
      "ul { margin: 0; padding: 0 8px; height: 250px; overflow: hidden; columns: 1; }");
  auto window = bench::page::open_window(config, page(envelopes[0], order));
  if (!window) return 1;
  auto& w = *window;
  auto* view = w.web_view();
  fmt::print("webui bench under Xvfb, accelerated compositing on ({})\n\n", bench::load());

  // The baseline: the same drawing and list, made and changed by hand.
  call(view,
       "const ns = 'http://www.w3.org/2000/svg';"
       "const s = document.createElementNS(ns, 'svg'); s.id = 'base-wave';"
       "s.setAttribute('viewBox', '0 0 1600 100'); s.setAttribute('preserveAspectRatio', 'none');"
       "const p = document.createElementNS(ns, 'path'); p.id = 'base-path'; p.setAttribute('d', d); s.appendChild(p);"
       "const ul = document.createElement('ul'); ul.id = 'base-list';"
       "for (let i = 0; i < 1000; i++) { const li = document.createElement('li'); li.textContent = 'Track ' + i; ul.appendChild(li); }"
       "document.body.appendChild(s); document.body.appendChild(ul); return 1;",
       args_with("d", envelopes[0]));
  call(view, kAcknowledge, nullptr);

  bench::Goals goals;
  Series series;
  // One change through the layer, then the same change by hand.
  auto side_by_side = [&](const std::string& d, const char* by_hand, GVariant* args) {
    auto ms = [](Clock::duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
    auto start = Clock::now();
    auto next = page(d, order);
    const double cpu = bench::thread_cpu_ms();
    w.root().render(std::move(next));
    series.cpu.push_back(bench::thread_cpu_ms() - cpu);
    series.work.push_back(ms(w.root().last_flush_work()));
    call(view, kAcknowledge, nullptr);
    series.layer.push_back(ms(Clock::now() - start));
    start = Clock::now();
    call(view, by_hand, args);
    call(view, kAcknowledge, nullptr);
    series.base.push_back(ms(Clock::now() - start));
  };
  for (int i = 0; i < paths; ++i) {
    const auto& d = envelopes[(i + 1) % envelopes.size()];
    side_by_side(d, "document.getElementById('base-path').setAttribute('d', d); return 1;", args_with("d", d));
  }
  report(goals, fmt::format("SVG path of {} columns replaced, {} times", kColumns, paths), series, {1.2, 1});

  series = {};
  for (int i = 0; i < reversals; ++i) {
    std::reverse(order.begin(), order.end());
    side_by_side(envelopes[paths % envelopes.size()],
                 "const ul = document.getElementById('base-list'); const kids = Array.from(ul.children);"
                 "for (let i = kids.length - 1; i >= 0; i--) ul.appendChild(kids[i]); return 1;",
                 nullptr);
  }
  report(goals, fmt::format("keyed list of {} rows reversed, {} times", kRows, reversals), series, {1.5, 3});
  fmt::print("\n({} at the end)\n", bench::load());
  window.reset();
  if (dir) std::filesystem::remove_all(dir);
  return goals.status();
}
