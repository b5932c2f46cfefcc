// How fast the analysis pass is next to the decoder it is built on, and what a
// cache hit costs. Makes a one-hour 44.1 kHz stereo WAV and MP3 (lame -V2), then
// times side by side: the pass without a cache (the MP3 with 1, 2, 4 and 8
// decoding threads), the pass from a warm cache, `ffmpeg -i FILE -f null -`
// (pure decoding) and `ffmpeg -i FILE -af silencedetect -f null -`,
// interleaved; the medians count. Peak memory is measured on a three-hour MP3
// in a process of its own, through the pass and the loudness analysis, with the
// default threads. Exits with 1 when a target is missed.
//
//   ./dev bench analysis [FOLDER]   fixtures are kept in FOLDER (default: the
//                                   system's temporary folder) and reused.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/loudness.hpp"
#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "audio/stretches.hpp"
#include "bench/bench.hpp"
#include "runtime/fs.hpp"
#include "runtime/thread.hpp"

namespace fs = std::filesystem;
namespace scan = velmorin_audio::scan;

namespace {

using bench::median;
using bench::quote;
using bench::seconds;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// CPU seconds used so far by this process's threads, or by its ended children.
double cpu_seconds(int who) {
  struct rusage ru{};
  ::getrusage(who, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

bool make_fixtures(const fs::path& dir) {
  const fs::path wav = dir / "hour.wav", mp3 = dir / "hour.mp3", three = dir / "three-hours.mp3";
  if (!fs::exists(wav)) {
    std::fprintf(stderr, "making %s\n", wav.c_str());
    // Programme with quiet passages: noise shaped by a slow tremolo, and a few
    // seconds of near-silence every ten minutes.
    if (!sh("sox -D -n -r 44100 -c 2 -b 16 " + quote(dir / "part.wav") +
            " synth 597 pinknoise tremolo 0.2 70 gain -10 pad 0 3"))
      return false;
    std::string parts;
    for (int i = 0; i < 6; ++i) {
      parts += ' ';
      parts += quote(dir / "part.wav");
    }
    if (!sh("sox" + parts + " " + quote(wav))) return false;
    fs::remove(dir / "part.wav");
  }
  if (!fs::exists(mp3)) {
    std::fprintf(stderr, "making %s (lame -V2)\n", mp3.c_str());
    if (!sh("lame --silent -V2 " + quote(wav) + " " + quote(mp3.string() + ".part") + " && mv " + quote(mp3.string() + ".part") + " " +
            quote(mp3)))
      return false;
  }
  if (!fs::exists(three)) {
    // Three copies of the hour's audio frames, without the encoder's information
    // frame, make a clean three-hour stream.
    auto idx = velmorin_audio::mp3index::Mp3Index::build(mp3);
    auto bytes = runtime::fs::read_file(mp3);
    if (!idx || !bytes) return false;
    const std::string audio = bytes->substr(idx->offsets.front(), idx->end - idx->offsets.front());
    if (!runtime::fs::write_atomic(three, audio + audio + audio)) return false;
  }
  return true;
}

// Runs the pass and the loudness analysis on `file` in a fresh process and gives
// its peak resident memory.
double peak_mb_of_pass(const fs::path& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "bench_analysis", "--pass-only", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pass-only") {
    // Both analyses a recording gets, one after the other as the scanner runs them.
    auto s = scan::scan(argv[2], {});
    if (!s || s->info.frames == 0) return 1;
    auto map = velmorin_audio::loudness::analyze(argv[2], *s, {});
    return map && !map->power.empty() ? 0 : 1;
  }
  bench::print_build();
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmorin-bench-analysis";
  fs::create_directories(dir);
  if (!make_fixtures(dir)) {
    std::fprintf(stderr, "could not make the fixtures (sox, lame) in %s\n", dir.c_str());
    return 1;
  }
  const fs::path cache = dir / "cache";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

  constexpr int kRuns = 3;
  constexpr unsigned kThreads[] = {1, 2, 4, 8};
  constexpr double kMp3Goal = 0.4;  // the pass with 4 threads, against ffmpeg's decode
  const unsigned default_threads = velmorin_audio::stretches::threads_for(0);
  fmt::print("one hour, 44.1 kHz stereo; median of {} interleaved runs each ({}, {} cores)\n", kRuns, bench::load(),
             runtime::thread::cores());
  fmt::print("the pass's default here: {} decoding thread(s) for an MP3\n\n", default_threads);
  bool ok = true;
  bool met = true;
  for (const char* name : {"hour.mp3", "hour.wav"}) {
    const fs::path file = dir / name;
    const bool mp3 = std::string(name).ends_with(".mp3");
    const std::string in = " -nostdin -v error -i " + quote(file);
    std::uint64_t frames = 0;
    // One pass per thread count for the MP3; the WAV is decoded on one thread.
    std::vector<unsigned> counts = mp3 ? std::vector<unsigned>(std::begin(kThreads), std::end(kThreads))
                                       : std::vector<unsigned>{1};
    std::vector<std::vector<double>> passes(counts.size()), cpus(counts.size());
    std::vector<double> hits, nulls, null_cpus, silences;
    for (int run = 0; run < kRuns; ++run) {
      for (std::size_t t = 0; t < counts.size(); ++t) {
        const double cpu = cpu_seconds(RUSAGE_SELF);
        passes[t].push_back(seconds([&] {
          fs::remove_all(cache);
          auto s = scan::load_or_scan(file, {}, {}, {.threads = counts[t]});
          if (!s) {
            std::fprintf(stderr, "pass failed: %s\n", s.error().full().c_str());
            ok = false;
          } else {
            frames = s->info.frames;
          }
        }));
        cpus[t].push_back(cpu_seconds(RUSAGE_SELF) - cpu);
      }
      // A hit lasts a millisecond, less than the slice another process may take
      // on a busy machine: a few per run keep one interruption out of the median.
      for (int hit = 0; hit < 3; ++hit) {
        hits.push_back(seconds([&] {
          auto s = scan::load_or_scan(file, [&](float) { ok = false; });
          if (!s) ok = false;
        }));
      }
      const double child_cpu = cpu_seconds(RUSAGE_CHILDREN);
      nulls.push_back(seconds([&] { ok = sh("ffmpeg" + in + " -f null -") && ok; }));
      null_cpus.push_back(cpu_seconds(RUSAGE_CHILDREN) - child_cpu);
      silences.push_back(seconds([&] { ok = sh("ffmpeg" + in + " -af silencedetect -f null - 2>/dev/null") && ok; }));
    }
    const double hit = median(hits), null = median(nulls), silence = median(silences);
    fmt::print("{}: {} frames; ffmpeg null {:.2f}s ({:.2f}s CPU), silencedetect {:.2f}s, cache hit {:.2f}ms\n", name,
               frames, null, median(null_cpus), silence, hit * 1000);
    // CPU seconds over wall seconds: the cores the pass was given. On a shared
    // machine a process may get fewer than it has threads, whatever its threads do.
    fmt::print("  {:>8} {:>9} {:>10} {:>10} {:>9} {:>9} {:>7}\n", "threads", "pass", "pass/null", "real time", "hit/pass",
               "CPU", "cores");
    double one = 0, four = 0, chosen = 0;
    for (std::size_t t = 0; t < counts.size(); ++t) {
      const double pass = median(passes[t]);
      if (counts[t] == 1) one = pass;
      if (counts[t] == 4) four = pass;
      // The cache hit is weighed against the pass a user gets by default.
      if (counts[t] == std::min(default_threads, counts.back())) chosen = pass;
      const double cpu = median(cpus[t]);
      fmt::print("  {:>8} {:>8.2f}s {:>9.3f}x {:>9.0f}x {:>8.2f}% {:>8.2f}s {:>7.2f}\n", counts[t], pass, pass / null,
                 static_cast<double>(frames) / 44100.0 / pass, 100.0 * hit / pass, cpu, cpu / pass);
    }
    if (mp3) {
      fmt::print("  speed-up over one thread: 2 threads {:.2f}x, 4 threads {:.2f}x, 8 threads {:.2f}x\n",
                 one / median(passes[1]), one / four, one / median(passes[3]));
      fmt::print("  4 threads: {:.3f}x ffmpeg's decode (goal at most {}){}\n", four / null, kMp3Goal,
                 four / null <= kMp3Goal ? "" : "  MISSED");
      met = met && four / null <= kMp3Goal;
    }
    met = met && one / null <= 1.15 && hit / chosen < 0.02;
    fmt::print("\n");
  }
  const double mb = peak_mb_of_pass(dir / "three-hours.mp3");
  fmt::print("peak memory of the pass and the loudness analysis of a three-hour MP3 ({} threads): {:.1f} MB\n",
             default_threads, mb);
  met = met && mb > 0 && mb < 200;
  fmt::print("targets: MP3 with 4 threads <= {}x null, one thread <= 1.15x null, hit/pass < 2 %, three-hour peak < 200 MB{}\n",
             kMp3Goal, met ? "" : "  MISSED");
  return ok && met ? 0 : 1;
}
