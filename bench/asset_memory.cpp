// Memory of the web view's asset routes, in the real WebKitGTK window under
// Xvfb: a sparse H.264 video of 2 GiB + 1 MiB (ffmpeg's, the tests' fixture)
// served through the host's "media" route. Peak resident memory of each
// process (this one, which answers the route and where WebKit holds what it
// has read of an answer and the page has not taken yet; WebKit's web and
// network processes) is sampled every 20 ms while:
//   - a video element is pointed at the route (WebKitGTK's media player takes
//     only http, https, file and blob sources: it fails after one small
//     request);
//   - in rounds, in turn: the page seeks through the route the way a media
//     element reads (an open-ended range at a random offset, "bytes=N-", read
//     on with a new request from wherever an answer ended until 8 MiB came);
//     and as the reference a video element plays the file from the local
//     media server (desktop-kit), as the video preview does, and seeks as
//     often;
//   - with --whole, the page streams the whole body through the route without
//     a range (minutes: WebKit moves it in 8 KiB messages).
// Target: this process's resident memory stays under 100 MB above what the
// open window holds before anything is served (a WebKitGTK window alone holds
// more than 100 MB under Xvfb).
//
//   ./dev bench asset_memory [--rounds N] [--seeks N] [--whole]
// It starts its own Xvfb display (through xvfb-run) unless told it runs on one.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include "bench/bench.hpp"
#include "bench/page.hpp"
#include "bench/status.hpp"
#include "desktop-kit/media.hpp"
#include "runtime/async.hpp"
#include "runtime/tests/support/video.hpp"
#include "webui/asset.hpp"
#include "webui/dom.hpp"
#include "webui/host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::page::call;

constexpr std::uint64_t kSize = (std::uint64_t{2} << 30) + (std::uint64_t{1} << 20);
constexpr double kMiB = 1024.0 * 1024.0;

// This process and WebKit's, by role; other children (xdg-open) are left out.
std::map<std::string, int> processes() {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto id = e.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = stat.substr(open + 1, close - open - 1);
  }
  std::map<std::string, int> found{{"this process", getpid()}};
  std::vector<int> family{getpid()};
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (auto [pid, pp] : parent) {
      if (pp != family[i]) continue;
      family.push_back(pid);
      if (name[pid].starts_with("WebKitWeb")) found["web process"] = pid;
      if (name[pid].starts_with("WebKitNetwork")) found["network process"] = pid;
    }
  }
  return found;
}

// Samples the resident memory of each process on a thread of its own.
class Sampler {
 public:
  Sampler() : thread_([this] { loop(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  // Starts a new peak for every process.
  void reset() {
    std::lock_guard guard(lock_);
    peak_.clear();
  }
  std::map<std::string, long> peaks() {
    std::lock_guard guard(lock_);
    return peak_;
  }

 private:
  void loop() {
    auto pids = processes();
    auto refreshed = Clock::now();
    while (!stop_) {
      if (Clock::now() - refreshed > std::chrono::seconds(1)) {
        pids = processes();
        refreshed = Clock::now();
      }
      for (const auto& [role, pid] : pids) {
        const long kb = bench::status_kb("VmRSS", std::to_string(pid));
        std::lock_guard guard(lock_);
        peak_[role] = std::max(peak_[role], kb);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::mutex lock_;
  std::map<std::string, long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

GVariant* seek_args(const std::string& url, std::uint64_t offset) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "url", g_variant_new_string(url.c_str()));
  g_variant_builder_add(&b, "{sv}", "at", g_variant_new_double(static_cast<double>(offset)));
  g_variant_builder_add(&b, "{sv}", "size", g_variant_new_double(static_cast<double>(kSize)));
  return g_variant_builder_end(&b);
}

// What a media element does after a seek: an open-ended range from there, read
// on with a new request from wherever an answer ended, until 8 MiB came; the
// bytes read (negative: the status of a refusal).
constexpr const char* kSeek =
    "let n = 0;"
    "while (n < 8 * 1048576 && at < size) {"
    "  const r = await fetch(url, { headers: { Range: 'bytes=' + at + '-' } });"
    "  if (r.status !== 206) return -r.status;"
    "  const reader = r.body.getReader(), before = n;"
    "  for (;;) {"
    "    const { value, done } = await reader.read();"
    "    if (done) break;"
    "    n += value.length; at += value.length;"
    "    if (n >= 8 * 1048576) { await reader.cancel(); break; }"
    "  }"
    "  if (n === before) break;"
    "}"
    "return n;";

// The video preview's way: a video element playing the file from the local
// server, seeking `seeks` times; the seeks that landed (negative: the media
// error's code).
constexpr const char* kServerVideo =
    "const v = document.createElement('video'); v.muted = true; v.preload = 'auto';"
    "document.body.appendChild(v);"
    "const got = await new Promise(res => { v.onloadedmetadata = () => res(1);"
    "  v.onerror = () => res(-v.error.code); setTimeout(() => res(0), 30000); v.src = url; });"
    "if (got !== 1) { v.remove(); return got; }"
    "await v.play().catch(() => {});"
    "let n = 0;"
    "for (let i = 0; i < seeks; i++) {"
    "  v.currentTime = (i * 3.7) % 9.5;"
    "  if (await new Promise(res => { v.onseeked = () => res(1); setTimeout(() => res(0), 5000); })) n++;"
    "}"
    "v.pause(); v.removeAttribute('src'); v.load(); v.remove(); return n;";

void print_peaks(const std::map<std::string, std::vector<double>>& peaks, const std::map<std::string, long>& idle) {
  for (const auto& [role, mb] : peaks) {
    const double before = idle.contains(role) ? idle.at(role) / 1024.0 : 0;
    fmt::print("    {:16} peak {:7.1f} MB (median of {}), {:+7.1f} MB over the idle window\n", role, bench::median(mb),
               mb.size(), bench::median(mb) - before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  int rounds = 3, seeks = 20;
  bool whole = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--whole") == 0) whole = true;
    if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (i + 1 < argc && std::strcmp(argv[i], "--seeks") == 0) seeks = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!bench::page::on_own_display(argc, argv)) return 1;

  char dir_template[] = "/tmp/asset-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) return 1;
  webui::host::Config config;
  config.title = "asset bench";
  config.data_dir = dir;
  auto window = bench::page::open_window(config, webui::dom::el("div"));
  if (!window) return 1;
  auto& w = *window;
  auto* context = runtime::async::ui_context();
  auto* view = w.web_view();
  auto clip = runtime::testing::sparse_video(dir, 10, kSize);
  if (!clip) {
    fmt::print(stderr, "{}\n", clip.error().message());
    return 1;
  }
  const auto server_url = desktop_kit::media::publish(*clip);
  if (!server_url) {
    fmt::print(stderr, "the local media server did not start\n");
    return 1;
  }

  std::mutex lock;
  std::vector<std::thread> workers;
  std::vector<std::string> asked;
  w.page().add_asset_handler("media", [&, path = *clip](const webui::asset::Request& request,
                                                        webui::asset::Responder respond) {
    std::lock_guard guard(lock);
    if (asked.size() < 10) asked.push_back(request.header("Range").value_or("no range"));
    workers.emplace_back([request, respond, path] { respond(webui::asset::file_response(request, path, "video/mp4")); });
  });

  fmt::print("asset routes: sparse H.264 video of {:.2f} GiB under Xvfb ({})\n", kSize / double(1 << 30), bench::load());
  Sampler sampler;
  auto settle = [&] {
    auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until) {
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  settle();
  sampler.reset();
  settle();
  const auto idle = sampler.peaks();
  fmt::print("  the open window before anything is served:\n");
  for (const auto& [role, kb] : idle) fmt::print("    {:16} {:7.1f} MB\n", role, kb / 1024.0);

  // A video element given the route.
  const double route_video = call(view,
                                  "const v = document.createElement('video'); v.muted = true; v.preload = 'auto';"
                                  "document.body.appendChild(v);"
                                  "const got = await new Promise(res => { v.onloadedmetadata = () => res(1);"
                                  "  v.onerror = () => res(-v.error.code); setTimeout(() => res(0), 15000);"
                                  "  v.src = '/media/clip.mp4'; });"
                                  "v.remove(); return got;",
                                  nullptr);
  {
    std::lock_guard guard(lock);
    fmt::print("  video element on the route: {}; requests: {}\n",
               route_video == 1 ? std::string("metadata loaded")
                                : route_video < 0 ? fmt::format("media error {}", -route_video) : "no answer in 15 s",
               asked.empty() ? std::string("none") : fmt::format("{}", fmt::join(asked, ", ")));
  }

  // In each round, seeks through the route, then the reference: a video
  // element playing from the local server and seeking as often.
  auto server_args = [&] {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "url", g_variant_new_string(server_url->c_str()));
    g_variant_builder_add(&b, "{sv}", "seeks", g_variant_new_double(seeks));
    return g_variant_builder_end(&b);
  };
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::uint64_t> offset(0, kSize - 1);
  std::map<std::string, std::vector<double>> route_peaks, server_peaks;
  std::vector<double> route_seconds, server_seconds;
  double bytes = 0, landed = 0;
  for (int round = 0; round < rounds; ++round) {
    sampler.reset();
    auto start = Clock::now();
    for (int i = 0; i < seeks; ++i) bytes += std::max(0.0, call(view, kSeek, seek_args("/media/clip.mp4", offset(random))));
    route_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& [role, kb] : sampler.peaks()) route_peaks[role].push_back(kb / 1024.0);

    sampler.reset();
    start = Clock::now();
    landed += call(view, kServerVideo, server_args());
    server_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    for (const auto& [role, kb] : sampler.peaks()) server_peaks[role].push_back(kb / 1024.0);
  }
  fmt::print("  {} seeks a round through the route, each read on for 8 MiB: {:.0f} MiB a round, median {:.1f} s\n",
             seeks, bytes / rounds / kMiB, bench::median(route_seconds));
  print_peaks(route_peaks, idle);
  fmt::print("  reference: a video element playing from the local server, {:.0f} of {} seeks a round landed, "
             "median {:.1f} s\n",
             landed / rounds, seeks, bench::median(server_seconds));
  print_peaks(server_peaks, idle);
  bench::Goals goals;
  const double grown = bench::median(route_peaks["this process"]) - idle.at("this process") / 1024.0;
  fmt::print("  this process through the route: {:+.1f} MB over the idle window (target under 100 MB){}\n", grown,
             goals.mark(grown < 100));

  if (whole) {
    sampler.reset();
    const auto start = Clock::now();
    const double got = call(view,
                            "const r = await fetch('/media/clip.mp4'); const reader = r.body.getReader(); let n = 0;"
                            "for (;;) { const { value, done } = await reader.read(); if (done) break; n += value.length; }"
                            "return n;",
                            nullptr);
    fmt::print("  the whole body through the route without a range: {:.2f} GiB in {:.0f} s\n", got / double(1 << 30),
               std::chrono::duration<double>(Clock::now() - start).count());
    std::map<std::string, std::vector<double>> peaks;
    for (const auto& [role, kb] : sampler.peaks()) peaks[role].push_back(kb / 1024.0);
    print_peaks(peaks, idle);
  }
  fmt::print("({} at the end)\n", bench::load());

  w.page().remove_asset_handler("media");
  desktop_kit::media::unpublish(*server_url);
  for (auto& worker : workers) worker.join();
  window.reset();
  std::filesystem::remove_all(dir);
  return goals.status();
}
