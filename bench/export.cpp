// Track export against the tools users compare it with, side by side: twenty
// one-minute tracks of a twenty-minute recording written side by side against
// `lame -V2 -q2` and `flac -5` run once per track (one after the other, and
// four at once against our four writers), and their byte copies
// against `cp` of the same bytes (interleaved medians); MP3 byte copies
// against `ffmpeg -c copy`, one hour through the FLAC encoder against
// `flac -5` and through the MP3 encoder against `lame -V2 -q2`, the noise
// reduction's throughput, and the peak memory of a three-hour export. A missed
// goal prints MISSED and makes the exit status 1. Fixtures (twenty minutes,
// one and three hours of stereo 44.1 kHz material) are made with sox and lame
// in a temporary folder, or in the folder given as the first argument, where
// they are kept for the next run.
#include "audio/export.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/denoise.hpp"
#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "audio/source.hpp"
#include "bench/bench.hpp"

namespace fs = std::filesystem;
namespace ex = velmorin_audio::export_;
using velmorin_core::export_::Denoise;
using velmorin_core::export_::Profile;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kHourFrames = 3600ull * kRate;
constexpr int kTracks = 20;

std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "bench: failed: {}\n", command);
    std::exit(1);
  }
}

double seconds(const std::function<void()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class R>
auto must(R&& result, const char* what) {
  if (!result) {
    fmt::print(stderr, "bench: {}: {}\n", what, result.error());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*result);
}

std::vector<std::int16_t> decode_s16(const fs::path& file, const std::string& flags) {
  const fs::path raw = file.string() + ".raw";
  sh(fmt::format("ffmpeg -nostdin -v error -y {} -i {} -f s16le {}", flags, quote(file), quote(raw)));
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  fs::remove(raw);
  return out;
}

Profile profile(Profile::Kind kind, std::uint8_t quality = 0) {
  Profile p;
  p.kind = kind;
  p.quality = quality;
  return p;
}

// The machine's load averages: the figures are only comparable at like loads.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

// Runs its function when it goes out of scope.
struct ScopeExit {
  std::function<void()> f;
  ~ScopeExit() { f(); }
};

// Every goal met so far; a missed one makes the run exit non-zero.
bool all_met = true;

// One comparison; `most` is the highest ratio that meets the goal (none for a
// figure that is only reported).
void row(const std::string& what, double ours, double theirs, const char* tool, std::optional<double> most) {
  const double ratio = ours / theirs;
  const bool met = !most || ratio <= *most;
  all_met = all_met && met;
  fmt::print("{:<34} ours {:8.2f} s   {:<22} {:8.2f} s   ratio {:5.2f}   {}{}   ({})\n", what, ours, tool, theirs,
             ratio, most ? fmt::format("target <= {}", *most) : std::string("reported"), met ? "" : "   MISSED",
             load());
}

// 1. Twenty byte-copied MP3 tracks.
void bench_copy(const fs::path& dir, const fs::path& mp3) {
  velmorin_audio::scan::Scan mp3_scan;
  double index_secs = seconds([&] { mp3_scan.mp3 = std::make_shared<const velmorin_audio::mp3index::Mp3Index>(must(velmorin_audio::mp3index::Mp3Index::build(mp3), "indexing")); });
  const std::uint64_t step = kHourFrames / kTracks;
  std::vector<ex::ExportJob> jobs;
  for (int i = 0; i < kTracks; ++i) {
    ex::ExportJob job;
    job.path = dir / "ours" / fmt::format("{:02}.mp3", i + 1);
    // Cut points off the frame grid, as real splits are.
    job.range = {i * step + (i == 0 ? 0 : 777), (i + 1) * step + 333};
    job.title = fmt::format("Track {}", i + 1);
    jobs.push_back(job);
  }
  const double ours_copy = seconds([&] {
    must(ex::export_with(mp3, mp3_scan, jobs, profile(Profile::Kind::Original), nullptr, Denoise::Off, {}),
         "copying MP3 tracks");
  });
  fs::create_directories(dir / "ffmpeg");
  const double ffmpeg_copy = seconds([&] {
    for (int i = 0; i < kTracks; ++i) {
      const double a = double(jobs[i].range.first) / kRate;
      const double b = double(jobs[i].range.second) / kRate;
      sh(fmt::format("ffmpeg -nostdin -v error -y -ss {:.6f} -to {:.6f} -i {} -c copy {}", a, b, quote(mp3),
                     quote(dir / "ffmpeg" / fmt::format("{:02}.mp3", i + 1))));
    }
  });
  // Which of the two plays exactly the track? Track 5, against the source decoded without trimming.
  const auto reference = decode_s16(mp3, "-flags2 +skip_manual");
  auto exact = [&](const fs::path& file) {
    const auto got = decode_s16(file, "");
    const auto [s, e] = jobs[4].range;
    return got.size() == (e - s) * 2 &&
           std::equal(got.begin(), got.end(), reference.begin() + static_cast<std::ptrdiff_t>(s * 2));
  };
  row("20 MP3 tracks, byte copy", ours_copy, ffmpeg_copy, "ffmpeg -c copy", 0.5);
  fmt::print("{:<34} ours {}, ffmpeg {} (index built once in {:.2f} s, by the analysis pass)\n\n", "  sample-exact track 5:",
             exact(jobs[4].path) ? "yes" : "no", exact(dir / "ffmpeg" / "05.mp3") ? "yes" : "no", index_secs);
}

// 2. and 3. One hour encoded, from the WAV.
ex::ExportJob hour_job(const fs::path& path) {
  ex::ExportJob whole;
  whole.range = {0, kHourFrames};
  whole.path = path;
  return whole;
}

velmorin_audio::scan::Scan wav_scan() {
  velmorin_audio::scan::Scan scan;
  scan.info.bitrate.value = velmorin_audio::scan::Bitrate::Pcm{16, 1411};
  return scan;
}

void bench_flac(const fs::path& dir, const fs::path& wav) {
  const ex::ExportJob whole = hour_job(dir / "ours" / "hour.flac");
  const double ours_flac = seconds([&] {
    must(ex::export_with(wav, wav_scan(), std::span<const ex::ExportJob>(&whole, 1), profile(Profile::Kind::Flac),
                         nullptr, Denoise::Off, {}),
         "encoding FLAC");
  });
  const double flac_cli = seconds([&] { sh(fmt::format("flac -s -f -5 -o {} {}", quote(dir / "cli.flac"), quote(wav))); });
  row("one hour to FLAC", ours_flac, flac_cli, "flac -5", 1.2);
}

void bench_mp3(const fs::path& dir, const fs::path& wav) {
  const ex::ExportJob whole = hour_job(dir / "ours" / "hour-v2.mp3");
  const double ours_mp3 = seconds([&] {
    must(ex::export_with(wav, wav_scan(), std::span<const ex::ExportJob>(&whole, 1), profile(Profile::Kind::Mp3Vbr, 2),
                         nullptr, Denoise::Off, {}),
         "encoding MP3");
  });
  const double lame_cli = seconds([&] { sh(fmt::format("lame --quiet -V2 -q2 {} {}", quote(wav), quote(dir / "cli.mp3"))); });
  row("one hour to MP3 V2", ours_mp3, lame_cli, "lame -V2 -q2", 1.1);
}

// 4. Noise reduction on one core, in memory so that decoding is not counted.
void bench_denoise() {
  constexpr std::uint64_t kNoiseFrames = 600ull * kRate;
  auto samples = std::make_shared<std::vector<float>>(kNoiseFrames * 2);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (std::uint64_t f = 0; f < kNoiseFrames; ++f) {
    const float tone = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 * double(f) / kRate));
    samples->at(2 * f) = tone + noise(rng);
    samples->at(2 * f + 1) = tone + noise(rng);
  }
  velmorin_audio::denoise::NoisePrint print;
  print.fft_size = 2048;
  print.spectra.assign(2, std::vector<float>(1025, 0.003f * 0.003f * 1024));
  velmorin_audio::source::MemPcm mem(samples, 2, 0, kRate);
  velmorin_audio::denoise::Denoising denoising(mem, print, Denoise::Strong);
  std::uint64_t got = 0;
  std::vector<float> block;
  const double noise_secs = seconds([&] {
    while (got < kNoiseFrames * 2) {
      block.clear();
      if (!must(denoising.read(block), "denoising")) break;
      got += block.size();
    }
  });
  const double speed = double(kNoiseFrames) / kRate / noise_secs;
  all_met = all_met && speed >= 100;
  fmt::print("\n{:<34} {:.0f} x real time on one core (10 minutes of stereo in {:.2f} s)   target >= 100 x{}   ({})\n",
             "noise reduction, Strong", speed, noise_secs, speed >= 100 ? "" : "   MISSED", load());
}

// 5. Peak resident memory of a three-hour FLAC export, measured in a child
// process of its own so that nothing the other parts held counts.
long peak_kib_of(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    fmt::print(stderr, "bench: fork failed\n");
    std::exit(1);
  }
  if (pid == 0) ::_exit(work());
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "bench: the measured run failed\n");
    std::exit(1);
  }
  return usage.ru_maxrss;
}

// A three-hour recording as 36 tracks of five minutes, written side by side
// as the export worker writes them, FLAC and MP3 V2, beside `flac -5` of the
// whole.
bool bench_memory(const fs::path& dir) {
  const fs::path wav = dir / "three-hours.wav";
  if (!fs::exists(wav))
    sh(fmt::format("sox -n -r {} -c 2 -b 16 {} synth 10800 pinknoise sine 110-1760 tremolo 0.7 60 gain -6", kRate,
                   quote(wav)));
  constexpr std::uint64_t kFive = 300ull * kRate;
  bool met = true;
  for (const auto& [p, ext] : {std::pair{profile(Profile::Kind::Flac), "flac"}, std::pair{profile(Profile::Kind::Mp3Vbr, 2), "mp3"}}) {
    std::vector<ex::ExportJob> jobs;
    for (std::uint64_t i = 0; i < 36; ++i) {
      ex::ExportJob job;
      job.range = {i * kFive, (i + 1) * kFive};
      job.path = dir / "three" / fmt::format("{:02}.{}", i + 1, ext);
      jobs.push_back(job);
    }
    const long ours = peak_kib_of([&] {
      auto done = ex::export_with(wav, wav_scan(), jobs, p, nullptr, Denoise::Off, {});
      return done ? 0 : 1;
    });
    const double ours_mb = double(ours) / 1024;
    met = met && ours_mb < 200;
    fmt::print("\n{:<34} ours {:8.1f} MB   ({} tracks side by side)   target < 200 MB{}   ({})\n",
               fmt::format("three hours to {}, peak memory", ext), ours_mb, ex::default_workers(),
               ours_mb < 200 ? "" : "   MISSED", load());
    fs::remove_all(dir / "three");
  }
  const std::string out = (dir / "cli-three-hours.flac").string();
  const long theirs = peak_kib_of([&] {
    ::execlp("flac", "flac", "-s", "-f", "-5", "-o", out.c_str(), wav.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  fmt::print("{:<34} {:<22} {:8.1f} MB\n", "  for comparison:", "flac -5 of the whole", double(theirs) / 1024);
  fs::remove(out);
  return met;
}

// 6. Twenty one-minute tracks of a twenty-minute recording, written side by
// side, against the tools run once per track on the same minutes (cut
// beforehand, untimed), one after the other and four at once as a user with
// several cores would run them, and the byte copies against `cp` of the same
// bytes. Ours runs with 4 writers for the goal and with 1 for how it
// scales; interleaved, medians of kRuns.
constexpr int kRuns = 3;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<ex::ExportJob> twenty_jobs(const fs::path& folder, const char* ext) {
  std::vector<ex::ExportJob> jobs;
  for (int i = 0; i < kTracks; ++i) {
    ex::ExportJob job;
    job.path = folder / fmt::format("{:02}.{}", i + 1, ext);
    job.range = {i * 60ull * kRate, (i + 1) * 60ull * kRate};
    job.title = fmt::format("Track {}", i + 1);
    job.number = static_cast<std::uint64_t>(i + 1);
    job.total = kTracks;
    jobs.push_back(job);
  }
  return jobs;
}

// Seconds of processor time this process (all its threads) and its waited-for
// children have used so far.
double cpu_self() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_children() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Our export of the twenty tracks into a fresh `folder`: its seconds, and the
// processor seconds it used added to `cpu`.
double ours_twenty(const fs::path& source, const velmorin_audio::scan::Scan& scan, const Profile& p, const char* ext,
                   std::size_t workers, const fs::path& folder, double& cpu) {
  fs::remove_all(folder);
  const auto jobs = twenty_jobs(folder, ext);
  const double before = cpu_self();
  const double secs =
      seconds([&] { must(ex::export_with(source, scan, jobs, p, nullptr, Denoise::Off, {}, {}, workers), "exporting"); });
  cpu += cpu_self() - before;
  return secs;
}

void make_twenty(const fs::path& dir) {
  const fs::path wav = dir / "twenty.wav", mp3 = dir / "twenty.mp3";
  if (!fs::exists(wav))
    sh(fmt::format("sox -n -r {} -c 2 -b 16 {} synth 1200 pinknoise sine 110-1760 tremolo 0.7 60 gain -6", kRate,
                   quote(wav)));
  if (!fs::exists(mp3)) sh(fmt::format("lame --quiet -b 192 {} {}", quote(wav), quote(mp3)));
  const fs::path minutes = dir / "minutes";
  fs::create_directories(minutes);
  for (int i = 0; i < kTracks; ++i) {
    const fs::path cut = minutes / fmt::format("{:02}.wav", i + 1);
    if (!fs::exists(cut)) sh(fmt::format("sox {} {} trim {}s {}s", quote(wav), quote(cut), i * 60ull * kRate, 60ull * kRate));
  }
}

void bench_tracks(const fs::path& dir) {
  make_twenty(dir);
  const fs::path wav = dir / "twenty.wav", minutes = dir / "minutes";
  double cpu_four = 0, cpu_one = 0, cpu_theirs = 0;
  auto ours = [&](const fs::path& source, const velmorin_audio::scan::Scan& scan, const Profile& p, const char* ext,
                  std::size_t workers, const fs::path& folder) {
    return ours_twenty(source, scan, p, ext, workers, folder, workers == 1 ? cpu_one : cpu_four);
  };
  auto each_minute = [&](const fs::path& folder, const std::string& pattern) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const double before = cpu_children();
    ScopeExit count{[&] { cpu_theirs += cpu_children() - before; }};
    return seconds([&] {
      for (int i = 0; i < kTracks; ++i)
        sh(fmt::format(fmt::runtime(pattern), quote(minutes / fmt::format("{:02}.wav", i + 1)),
                       quote(folder / fmt::format("{:02}", i + 1))));
    });
  };

  // The same commands as a user with several cores runs them: as many side by
  // side as ours has writers, each taking the next minute when it ends.
  auto side_by_side = [&](const fs::path& folder, const std::string& pattern, int processes, double& cpu) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string one = fmt::format(fmt::runtime(pattern), quote(minutes / "@.wav"), quote(folder / "@"));
    const double before = cpu_children();
    ScopeExit count{[&] { cpu += cpu_children() - before; }};
    return seconds([&] {
      sh(fmt::format("seq -f %02g 1 {} | xargs -P {} -I@ sh -c {}", kTracks, processes, quote(one)));
    });
  };

  struct Line {
    const char* what;
    fs::path source;
    const velmorin_audio::scan::Scan* scan;
    Profile p;
    const char* ext;
    const char* tool;
    std::string pattern;  // the tool on one minute: {} the input, {} the output without extension
    double most;
  };
  const velmorin_audio::scan::Scan pcm = wav_scan();
  const std::vector<Line> lines = {
      {"20 one-minute tracks to MP3 V2", wav, &pcm, profile(Profile::Kind::Mp3Vbr, 2), "mp3", "20 x lame -V2 -q2",
       "lame --quiet -V2 -q2 {} {}.mp3", 0.3},
      {"20 one-minute tracks to FLAC", wav, &pcm, profile(Profile::Kind::Flac), "flac", "20 x flac -5",
       "flac -s -f -5 -o {1}.flac {0}", 0.3},
  };
  fmt::print("\n20 tracks of one minute from a 20-minute recording, median of {} interleaved runs\n", kRuns);
  const std::size_t per_core = ex::default_workers();
  double cpu_per_core = 0;
  for (const Line& l : lines) {
    cpu_four = cpu_one = cpu_theirs = 0;
    double cpu_parallel = 0;
    std::vector<double> four, one, all, theirs, parallel;
    for (int r = 0; r < kRuns; ++r) {
      four.push_back(ours(l.source, *l.scan, l.p, l.ext, 4, dir / "ours20"));
      theirs.push_back(each_minute(dir / "theirs20", l.pattern));
      parallel.push_back(side_by_side(dir / "theirs20", l.pattern, 4, cpu_parallel));
      one.push_back(ours(l.source, *l.scan, l.p, l.ext, 1, dir / "ours20"));
      all.push_back(ours_twenty(l.source, *l.scan, l.p, l.ext, per_core, dir / "ours20", cpu_per_core));
    }
    row(fmt::format("{}, 4 writers", l.what), median_of(four), median_of(theirs), l.tool, l.most);
    row(fmt::format("{}, 4 writers", l.what), median_of(four), median_of(parallel),
        fmt::format("{}, 4 at once", l.tool).c_str(), 0.9);
    row(fmt::format("{}, 1 writer", l.what), median_of(one), median_of(theirs), l.tool, std::nullopt);
    row(fmt::format("{}, {} writers", l.what, per_core), median_of(all), median_of(theirs), l.tool, std::nullopt);
    // Side by side, the wall time can only fall as far as the scheduler
    // gives each side cores: the processor time tells what the work costs,
    // and its share of the wall time how many cores each side got.
    const auto cores = [](double cpu, const std::vector<double>& walls) {
      double wall = 0;
      for (double w : walls) wall += w;
      return wall > 0 ? cpu / wall : 0.0;
    };
    fmt::print("{:<34} processor time a run: ours {:.2f} s (4 writers), {:.2f} s (1 writer), theirs {:.2f} s one by one,"
               " {:.2f} s 4 at once\n",
               "", cpu_four / kRuns, cpu_one / kRuns, cpu_theirs / kRuns, cpu_parallel / kRuns);
    fmt::print("{:<34} cores used: ours {:.2f} (4 writers), {:.2f} (1 writer); theirs {:.2f} one by one, {:.2f} 4 at once\n",
               "", cores(cpu_four, four), cores(cpu_one, one), cores(cpu_theirs, theirs), cores(cpu_parallel, parallel));
  }

  for (const char* sub : {"ours20", "theirs20"}) fs::remove_all(dir / sub);
}

// The byte copies of the same twenty tracks against `cp` of the same bytes,
// one command for all twenty files.
void bench_copies(const fs::path& dir) {
  const fs::path wav = dir / "twenty.wav", mp3 = dir / "twenty.mp3";
  make_twenty(dir);
  velmorin_audio::scan::Scan mp3_scan;
  mp3_scan.mp3 = std::make_shared<const velmorin_audio::mp3index::Mp3Index>(
      must(velmorin_audio::mp3index::Mp3Index::build(mp3), "indexing"));
  const velmorin_audio::scan::Scan pcm = wav_scan();
  // A copy takes a fraction of a second: more runs steady the medians.
  constexpr int kCopyRuns = 3 * kRuns;
  fmt::print("\nbyte copies of the 20 tracks, median of {} interleaved runs\n", kCopyRuns);
  struct Copy {
    const char* what;
    fs::path source;
    const velmorin_audio::scan::Scan* scan;
    const char* ext;
  };
  for (const Copy& c : {Copy{"20 one-minute MP3 byte copies", mp3, &mp3_scan, "mp3"},
                        Copy{"20 one-minute WAV byte copies", wav, &pcm, "wav"}}) {
    std::vector<double> four, one, theirs;
    double cpu = 0;
    auto ours = [&](const fs::path& source, const velmorin_audio::scan::Scan& scan, const Profile& p, const char* ext,
                    std::size_t workers, const fs::path& folder) {
      return ours_twenty(source, scan, p, ext, workers, folder, cpu);
    };
    (void)ours(c.source, *c.scan, profile(Profile::Kind::Original), c.ext, 4, dir / "copies");
    std::string files;
    for (int i = 0; i < kTracks; ++i) files += fmt::format(" {}", quote(dir / "copies" / fmt::format("{:02}.{}", i + 1, c.ext)));
    for (int r = 0; r < kCopyRuns; ++r) {
      four.push_back(ours(c.source, *c.scan, profile(Profile::Kind::Original), c.ext, 4, dir / "ours20"));
      fs::remove_all(dir / "cp20");
      fs::create_directories(dir / "cp20");
      theirs.push_back(seconds([&] { sh(fmt::format("cp{} {}", files, quote(dir / "cp20"))); }));
      one.push_back(ours(c.source, *c.scan, profile(Profile::Kind::Original), c.ext, 1, dir / "ours20"));
    }
    row(fmt::format("{}, 4 writers", c.what), median_of(four), median_of(theirs), "cp of the same bytes", 1.5);
    row(fmt::format("{}, 1 writer", c.what), median_of(one), median_of(theirs), "cp of the same bytes", std::nullopt);
  }
  for (const char* sub : {"ours20", "cp20", "copies"}) fs::remove_all(dir / sub);
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  const bool keep = argc > 1;
  // A second argument picks the parts to run (tracks, copies, copy, flac, mp3,
  // denoise, memory, comma-separated; all by default), for profiling one of them.
  const std::string parts = fmt::format(",{},", argc > 2 ? argv[2] : "tracks,copies,copy,flac,mp3,denoise,memory");
  auto runs = [&](const char* part) { return parts.find(fmt::format(",{},", part)) != std::string::npos; };
  const fs::path dir = keep ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("velmorin-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path wav = dir / "hour.wav";
  const fs::path mp3 = dir / "hour.mp3";
  if (!fs::exists(wav))
    sh(fmt::format("sox -n -r {} -c 2 -b 16 {} synth 3600 pinknoise sine 110-1760 tremolo 0.7 60 gain -6", kRate,
                   quote(wav)));
  if (!fs::exists(mp3)) sh(fmt::format("lame --quiet -b 192 {} {}", quote(wav), quote(mp3)));
  fmt::print("fixtures: one hour of stereo {} Hz in {} ({})\n\n", kRate, dir.string(), load());
  if (runs("tracks")) bench_tracks(dir);
  if (runs("copies")) bench_copies(dir);
  if (runs("copy")) bench_copy(dir, mp3);
  if (runs("flac")) bench_flac(dir, wav);
  if (runs("mp3")) bench_mp3(dir, wav);
  if (runs("denoise")) bench_denoise();
  const bool memory_met = !runs("memory") || bench_memory(dir);

  if (!keep) fs::remove_all(dir);
  if (!(memory_met && all_met)) fmt::print("\nMISSED: at least one goal above\n");
  return memory_met && all_met ? 0 : 1;
}
