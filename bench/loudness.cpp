// Loudness analysis of a one-hour stereo recording, timed against FFmpeg's own
// EBU R 128 meter with true peak on the same file in the same run. Target: our
// analysis at most 0.8 x FFmpeg's time. Prints both measurements so that a fast
// but wrong analysis cannot pass unnoticed.
//
// Each side runs `--repeat` times, interleaved, and the median of each counts,
// so that other work on the machine disturbs the ratio less. Exits with 1 when
// a target is missed.
//
//   ./dev bench loudness [--seconds N] [--repeat N] [--wav-only] [--threads N]
//
// `--threads` sets the MP3's decoding threads (default: one per core).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/loudness.hpp"
#include "audio/scan.hpp"
#include "bench/bench.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::load;
using bench::median;
using bench::quote;
using bench::run;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The last number after `label` in FFmpeg's summary.
double summary_value(const std::string& text, const std::string& label) {
  const size_t at = text.rfind(label);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// Whether the target was met; false too when a run failed.
bool measure(const fs::path& file, int repeat, unsigned threads) {
  auto scanned = velmorin_audio::scan::load_or_scan(file, nullptr);
  if (!scanned) {
    fmt::print(stderr, "analysis of {} failed: {}\n", file.string(), scanned.error());
    return false;
  }

  std::vector<double> ours, ff, ours_cpu;
  velmorin_core::loudness::Level whole;
  std::string text;
  for (int i = 0; i < repeat; ++i) {
    const auto ours_start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    auto map = velmorin_audio::loudness::analyze(file, *scanned, nullptr, {}, {.threads = threads});
    ours_cpu.push_back(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    ours.push_back(seconds_since(ours_start));
    if (!map) {
      fmt::print(stderr, "loudness of {} failed: {}\n", file.string(), map.error());
      return false;
    }
    whole = map->range(0, scanned->info.frames);

    const auto ff_start = Clock::now();
    auto [status, out] = run("ffmpeg -hide_banner -nostats -i " + quote(file) + " -af ebur128=peak=true -f null -");
    ff.push_back(seconds_since(ff_start));
    if (status != 0) {
      fmt::print(stderr, "ffmpeg failed:\n{}\n", out);
      return false;
    }
    text = std::move(out);
  }

  const double ratio = median(ours) / median(ff);
  fmt::print("{} ({} frames, median of {}, {})\n", file.filename().string(), scanned->info.frames, repeat, load());
  fmt::print("  velmorin loudness::analyze    {:6.2f} s ({:5.2f} s CPU)  I {:6.2f} LUFS  peak {:6.2f} dBTP\n", median(ours),
             median(ours_cpu), whole.lufs.value_or(NAN), whole.peak_db);
  fmt::print("  ffmpeg -af ebur128=peak=true  {:6.2f} s                I {:6.1f} LUFS  peak {:6.1f} dBTP\n", median(ff),
             summary_value(text, "I:"), summary_value(text, "Peak:"));
  fmt::print("  ratio {:.2f} x ffmpeg (target at most 0.80){}\n", ratio, ratio <= 0.8 ? "" : "  MISSED");
  return ratio <= 0.8;
}

}  // namespace

int main(int argc, char** argv) {
  int secs = 3600;
  int repeat = 3;
  bool wav_only = false;
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      secs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--wav-only") == 0)
      wav_only = true;
    else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      threads = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
  }

  char pattern[] = "/tmp/velmorin-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  // The analysis cache of the set-up scan goes into the scratch folder too.
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  const fs::path wav = dir / "recording.wav";
  const fs::path mp3 = dir / "recording.mp3";
  fmt::print("making a {} s stereo 44.1 kHz recording (pink noise left, 440 Hz tone right)...\n", secs);
  bool made = run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth {} pinknoise sine 440 vol 0.5", quote(wav), secs)).first == 0;
  if (made && !wav_only) made = run(fmt::format("lame --quiet -V2 {} {}", quote(wav), quote(mp3))).first == 0;
  if (!made) fmt::print(stderr, "could not make the recordings (sox, lame)\n");
  // Both files are measured even when the first misses its target.
  bool ok = made && measure(wav, repeat, threads);
  if (made && !wav_only) ok = measure(mp3, repeat, threads) && ok;

  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ok ? 0 : 1;
}
