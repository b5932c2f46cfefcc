// The loudness pass (integrated loudness and true peak) of one-hour stereo
// recordings, timed against FFmpeg's own EBU R 128 meter with true peak on the
// same file in the same run, on three kinds of material (music-like, speech-like
// with pauses, broadband noise), each as a WAV and as an MP3. Goals, with the
// whole process held to one core: our wall time at most 0.5 x FFmpeg's and our
// processor time at most 0.6 x; held to two cores, the same goals (FFmpeg's meter
// runs on one thread either way, so ours must not pay for its threads there).
// Prints both measurements so that a fast but wrong analysis cannot pass
// unnoticed.
//
// Each side runs `--repeat` times, interleaved, and the median of each counts,
// so that other work on the machine disturbs the ratio less. Exits with 1 when
// a goal is missed.
//
//   ./dev bench loudness [--seconds N] [--repeat N] [--wav-only] [--cores 1,2]
#include "audio/loudness.hpp"

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/scan.hpp"
#include "bench/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::load;
using bench::median;
using bench::quote;
using bench::run;

constexpr double kMostWall = 0.5;
constexpr double kMostCpu = 0.6;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The last number after `label` in FFmpeg's summary.
double summary_value(const std::string& text, const std::string& label) {
  const size_t at = text.rfind(label);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// Holds this thread, and so the threads and programs it starts from now on, to
// the first `cores` processors it may run on. False when it has fewer.
bool hold_to(unsigned cores) {
  static cpu_set_t all = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &set);
      ++taken;
    }
  return taken == cores && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

struct Material {
  const char* name;
  const char* synth;  // what follows "sox -n -r 44100 -c 2 -b 16 FILE", {0} the seconds
};

const Material kMaterials[] = {
    // Two tones with noise over them, on a beat.
    {"music-like", "synth {0} sine 220 sine 277 synth {0} pinknoise mix tremolo 2 60 gain -6"},
    // A voice's band, syllables of a quarter second, and a pause every few seconds.
    {"speech-like with pauses", "synth {0} pinknoise sinc 300-3400 tremolo 4 90 tremolo 0.2 100 gain -2"},
    {"broadband noise", "synth {0} whitenoise gain -8"},
};

// Whether every goal was met on `cores` cores; false too when a run failed.
bool measure(const fs::path& file, const char* material, int repeat, unsigned cores) {
  auto scanned = velmorin_audio::scan::load_or_scan(file, nullptr);
  if (!scanned) {
    fmt::print(stderr, "analysis of {} failed: {}\n", file.string(), scanned.error());
    return false;
  }

  std::vector<double> ours, ff, ours_cpu, ff_cpu;
  velmorin_core::loudness::Level whole;
  std::string text;
  for (int i = 0; i < repeat; ++i) {
    const auto ours_start = Clock::now();
    const double cpu_start = cpu_of(RUSAGE_SELF);
    auto map = velmorin_audio::loudness::analyze(file, *scanned, nullptr, {});
    ours_cpu.push_back(cpu_of(RUSAGE_SELF) - cpu_start);
    ours.push_back(seconds_since(ours_start));
    if (!map) {
      fmt::print(stderr, "loudness of {} failed: {}\n", file.string(), map.error());
      return false;
    }
    whole = map->range(0, scanned->info.frames);

    const auto ff_start = Clock::now();
    const double ff_cpu_start = cpu_of(RUSAGE_CHILDREN);
    auto [status, out] = run("ffmpeg -hide_banner -nostats -i " + quote(file) + " -af ebur128=peak=true -f null -");
    ff.push_back(seconds_since(ff_start));
    ff_cpu.push_back(cpu_of(RUSAGE_CHILDREN) - ff_cpu_start);
    if (status != 0) {
      fmt::print(stderr, "ffmpeg failed:\n{}\n", out);
      return false;
    }
    text = std::move(out);
  }

  const double wall_ratio = median(ours) / median(ff);
  const double cpu_ratio = median(ours_cpu) / median(ff_cpu);
  const auto mark = [](bool met) { return met ? "" : "  MISSED"; };
  fmt::print("{}, {} ({} frames) on {} core{}, median of {} ({})\n", material, file.extension().string().substr(1),
             scanned->info.frames, cores, cores == 1 ? "" : "s", repeat, load());
  fmt::print("  velmorin loudness::analyze    {:6.2f} s ({:5.2f} s CPU)  I {:6.2f} LUFS  peak {:6.2f} dBTP\n", median(ours),
             median(ours_cpu), whole.lufs.value_or(NAN), whole.peak_db);
  fmt::print("  ffmpeg -af ebur128=peak=true  {:6.2f} s ({:5.2f} s CPU)  I {:6.1f} LUFS  peak {:6.1f} dBTP\n", median(ff),
             median(ff_cpu), summary_value(text, "I:"), summary_value(text, "Peak:"));
  fmt::print("  wall {:.2f} x ffmpeg (goal at most {}){}\n", wall_ratio, kMostWall, mark(wall_ratio <= kMostWall));
  fmt::print("  CPU  {:.2f} x ffmpeg (goal at most {}){}\n", cpu_ratio, kMostCpu, mark(cpu_ratio <= kMostCpu));
  std::fflush(stdout);
  return wall_ratio <= kMostWall && cpu_ratio <= kMostCpu;
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  int secs = 3600;
  int repeat = 3;
  bool wav_only = false;
  std::vector<unsigned> core_counts = {1, 2};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      secs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--wav-only") == 0) {
      wav_only = true;
    } else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc) {
      core_counts.clear();
      std::stringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) core_counts.push_back(static_cast<unsigned>(std::max(1, std::atoi(n.c_str()))));
    }
  }

  char pattern[] = "/tmp/velmorin-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  // The analysis cache of the set-up scan goes into the scratch folder too.
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  fmt::print("making {} s stereo 44.1 kHz recordings of each material (sox, lame -V2, side by side)...\n", secs);
  std::string make;
  for (std::size_t m = 0; m < std::size(kMaterials); ++m) {
    const fs::path wav = dir / fmt::format("{}.wav", m), mp3 = dir / fmt::format("{}.mp3", m);
    std::string one = fmt::format("sox -n -r 44100 -c 2 -b 16 {} {}", quote(wav), fmt::format(fmt::runtime(kMaterials[m].synth), secs));
    if (!wav_only) one += fmt::format(" && lame --quiet -V2 {} {}", quote(wav), quote(mp3));
    make += fmt::format("({}) & ", one);
  }
  auto [made_status, made_out] = run(make + "wait");
  bool made = made_status == 0;
  for (std::size_t m = 0; m < std::size(kMaterials); ++m) {
    made = made && fs::exists(dir / fmt::format("{}.wav", m)) && (wav_only || fs::exists(dir / fmt::format("{}.mp3", m)));
  }
  if (!made) fmt::print(stderr, "could not make the recordings (sox, lame)\n{}\n", made_out);

  // Every file is measured even when an earlier one misses its goal.
  bool ok = made;
  for (unsigned cores : core_counts) {
    if (!made) break;
    if (!hold_to(cores)) {
      fmt::print("(only fewer than {} cores to run on: skipped)\n", cores);
      continue;
    }
    fmt::print("\n");
    for (std::size_t m = 0; m < std::size(kMaterials); ++m) {
      ok = measure(dir / fmt::format("{}.wav", m), kMaterials[m].name, repeat, cores) && ok;
      if (!wav_only) ok = measure(dir / fmt::format("{}.mp3", m), kMaterials[m].name, repeat, cores) && ok;
    }
  }

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!ok) fmt::print("\nMISSED: at least one goal above\n");
  return ok ? 0 : 1;
}
