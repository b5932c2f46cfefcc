// How fast the analysis pass is next to the decoder it is built on, and what a
// cache hit costs. Makes a one-hour 44.1 kHz stereo WAV and MP3 (lame -V2), then
// times side by side: the pass without a cache, the pass from a warm cache,
// `ffmpeg -i FILE -f null -` (pure decoding) and `ffmpeg -i FILE -af silencedetect
// -f null -`, interleaved; the medians count. Peak memory is measured on a
// three-hour MP3 in a process of its own. Exits with 1 when a target is missed.
//
//   ./dev bench analysis [FOLDER]   fixtures are kept in FOLDER (default: the
//                                   system's temporary folder) and reused.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "bench/bench.hpp"
#include "runtime/fs.hpp"

namespace fs = std::filesystem;
namespace scan = velmorin_audio::scan;

namespace {

using bench::median;
using bench::quote;
using bench::seconds;

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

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

// Runs the pass on `file` in a fresh process and gives its peak resident memory.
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
    auto s = scan::scan(argv[2], {});
    return s && s->info.frames > 0 ? 0 : 1;
  }
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmorin-bench-analysis";
  fs::create_directories(dir);
  if (!make_fixtures(dir)) {
    std::fprintf(stderr, "could not make the fixtures (sox, lame) in %s\n", dir.c_str());
    return 1;
  }
  const fs::path cache = dir / "cache";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

  constexpr int kRuns = 3;
  fmt::print("one hour, 44.1 kHz stereo; median of {} interleaved runs each ({})\n\n", kRuns, bench::load());
  fmt::print("{:<10} {:>10} {:>11} {:>12} {:>14} {:>11} {:>10}\n", "file", "pass", "cache hit", "ffmpeg null",
             "silencedetect", "pass/null", "hit/pass");
  bool ok = true;
  bool met = true;
  for (const char* name : {"hour.mp3", "hour.wav"}) {
    const fs::path file = dir / name;
    const std::string in = " -nostdin -v error -i " + quote(file);
    std::uint64_t frames = 0;
    std::vector<double> passes, hits, nulls, silences;
    for (int run = 0; run < kRuns; ++run) {
      passes.push_back(seconds([&] {
        fs::remove_all(cache);
        auto s = scan::load_or_scan(file);
        if (!s) {
          std::fprintf(stderr, "pass failed: %s\n", s.error().full().c_str());
          ok = false;
        } else {
          frames = s->info.frames;
        }
      }));
      hits.push_back(seconds([&] {
        auto s = scan::load_or_scan(file, [&](float) { ok = false; });
        if (!s) ok = false;
      }));
      nulls.push_back(seconds([&] { ok = sh("ffmpeg" + in + " -f null -") && ok; }));
      silences.push_back(seconds([&] { ok = sh("ffmpeg" + in + " -af silencedetect -f null - 2>/dev/null") && ok; }));
    }
    const double pass = median(passes), hit = median(hits), null = median(nulls), silence = median(silences);
    fmt::print("{:<10} {:>9.2f}s {:>9.2f}ms {:>11.2f}s {:>13.2f}s {:>10.3f}x {:>9.2f}%\n", name, pass, hit * 1000, null, silence,
               pass / null, 100.0 * hit / pass);
    fmt::print("{:<10} {} frames, {:.0f}x real time\n", "", frames, static_cast<double>(frames) / 44100.0 / pass);
    met = met && pass / null <= 1.15 && hit / pass < 0.02;
  }
  const double mb = peak_mb_of_pass(dir / "three-hours.mp3");
  fmt::print("\npeak memory of the pass over a three-hour MP3: {:.1f} MB\n", mb);
  met = met && mb > 0 && mb < 200;
  fmt::print("targets: pass/null <= 1.15, hit/pass < 2 %, three-hour peak < 200 MB{}\n", met ? "" : "  MISSED");
  return ok && met ? 0 : 1;
}
