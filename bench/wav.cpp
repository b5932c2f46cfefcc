// What it costs to start reading an uncompressed WAV in the middle, as every
// export job, noise print and playback start does: opening the source, a seek
// and the first read, next to ffmpeg starting to decode at the same place.
// Ours and ffmpeg run interleaved, `--repeat` times each (default 9); the
// medians count. Target: ours under 20 ms. Exits with 1 when it is missed.
//
//   ./dev bench wav [--repeat N]
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/source.hpp"
#include "bench/bench.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bench::print_build();
  int repeat = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
  }
  char pattern[] = "/tmp/velmorin-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path wav = dir / "ten-minutes.wav";
  bool ok = bench::run(fmt::format("sox -n -r 44100 -c 2 -b 16 {} synth 600 pinknoise sine 440 vol 0.5",
                                   bench::quote(wav))).first == 0;
  if (!ok) fmt::print(stderr, "could not make the recording (sox)\n");

  constexpr std::uint64_t kAt = 300 * 44100;
  std::vector<double> ours, ours_cpu, ff;
  for (int i = 0; ok && i < repeat; ++i) {
    const std::clock_t cpu = std::clock();
    ours.push_back(bench::seconds([&] {
      auto src = velmorin_audio::source::open_source(wav, nullptr);
      std::vector<float> block;
      ok = src && (*src)->seek(kAt) && (*src)->read(block).value_or(false);
    }));
    ours_cpu.push_back(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC);
    if (!ok) fmt::print(stderr, "open, seek or read failed\n");
    ff.push_back(bench::seconds([&] {
      ok = bench::run("ffmpeg -nostdin -v error -ss 300 -i " + bench::quote(wav) + " -t 0.1 -f null -").first == 0 && ok;
    }));
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!ok) return 1;

  const double mine = bench::median(ours);
  fmt::print("16-bit stereo WAV, start reading at 5:00 (median of {}, {})\n", repeat, bench::load());
  fmt::print("  velmorin open, seek, first read     {:7.2f} ms ({:.2f} ms CPU)\n", mine * 1000,
             bench::median(ours_cpu) * 1000);
  const double theirs = bench::median(ff);
  fmt::print("  ffmpeg -ss 300 -t 0.1 -f null       {:7.2f} ms (a process of its own)\n", theirs * 1000);
  fmt::print("  ratio ours / ffmpeg                 {:7.3f}\n", mine / theirs);
  fmt::print("  target: under 20 ms{}\n", mine < 0.020 ? "" : "  MISSED");
  return mine < 0.020 ? 0 : 1;
}
