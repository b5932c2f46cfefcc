// Reading and writing cutlists of 1, 2, 4 and 8 MB, each recording with 150
// splits and 150 silences, against nlohmann/json parsing and dumping the same
// text. Target: under 20 ms per MB at every size, and linear: the time per MB
// of the largest document at most twice that of the smallest. Prints the
// median of the runs for each size, both sides interleaved, with their ratio,
// and exits non-zero when a target is missed.
//
//   ./dev bench cutlist [RUNS]   runs per size (default 7)
#include "core/cutlist.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench.hpp"

namespace {

namespace cl = velmorin_core::cutlist;
namespace edit = velmorin_core::edit;

constexpr double kMaxMsPerMb = 20.0;
constexpr double kMaxGrowth = 2.0;

using bench::median;
using bench::seconds;

std::string load() {
  double one = 0, five = 0, fifteen = 0;
  std::ifstream in("/proc/loadavg");
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

// A recording as the analysis leaves a three-hour concert: titled splits in
// every long silence, some confirmed, some tracks left out.
edit::RecordingEdit concert(unsigned seed) {
  edit::RecordingEdit e;
  e.status = velmorin_core::Status::InProgress;
  e.detected = true;
  e.silences_detected = true;
  e.head.title = fmt::format("Opening of set {}", seed);
  std::uint64_t at = 44100ull * 60;
  for (unsigned i = 0; i < 150; ++i) {
    edit::Split s;
    s.at = at;
    s.state = i % 3 ? edit::SplitState::Suggested : edit::SplitState::Confirmed;
    s.silence_secs = 1.5f + static_cast<float>((seed * 7 + i) % 40) / 8.0f;
    s.track.title = fmt::format("Song number {} \"{}\"", i + 1, seed);
    s.track.drop = i % 17 == 0;
    e.splits.push_back(s);
    e.silences.push_back({at - 44100, at + 44100 + i, i % 5 == 0});
    at += 44100ull * (60 + (seed + i) % 240);
  }
  return e;
}

cl::Cutlist cutlist_of_size(size_t bytes) {
  cl::Cutlist sample;
  sample.recordings.emplace("x.mp3", concert(0));
  const size_t one = sample.to_json().size();
  cl::Cutlist c;
  for (unsigned i = 0; i * one < bytes; ++i) c.recordings.emplace(fmt::format("Concert {:03}.mp3", i), concert(i));
  return c;
}

struct Row {
  double mb = 0;
  double read = 0, write = 0, ref_read = 0, ref_write = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  fmt::print("cutlists of 150 splits and 150 silences per recording, median of {} runs ({})\n\n", runs, load());
  fmt::print("{:>6} {:>12} {:>12} {:>12} {:>12} {:>12} {:>12}\n", "MB", "read ms", "nlohmann", "ratio", "write ms",
             "nlohmann", "ratio");
  std::vector<Row> rows;
  bool ok = true;
  for (size_t mb : {1, 2, 4, 8}) {
    const cl::Cutlist doc = cutlist_of_size(mb << 20);
    const std::string text = doc.to_json();
    std::vector<double> read, write, ref_read, ref_write;
    for (int i = 0; i < runs; ++i) {
      read.push_back(seconds([&] {
        auto back = cl::Cutlist::from_json(text);
        if (!back || back->recordings.size() != doc.recordings.size()) {
          std::fprintf(stderr, "reading failed\n");
          std::exit(1);
        }
      }));
      nlohmann::json held;
      ref_read.push_back(seconds([&] { held = nlohmann::json::parse(text); }));
      std::string out;
      write.push_back(seconds([&] { out = doc.to_json(); }));
      if (out != text) {
        std::fprintf(stderr, "writing is not stable\n");
        return 1;
      }
      ref_write.push_back(seconds([&] { out = held.dump(2); }));
    }
    Row r{static_cast<double>(text.size()) / (1 << 20), median(read), median(write), median(ref_read),
          median(ref_write)};
    fmt::print("{:>6.2f} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f} {:>12.2f}\n", r.mb, r.read * 1e3,
               r.ref_read * 1e3, r.read / r.ref_read, r.write * 1e3, r.ref_write * 1e3, r.write / r.ref_write);
    for (const auto& [what, secs] : {std::pair{"reading", r.read}, std::pair{"writing", r.write}}) {
      if (secs * 1e3 / r.mb > kMaxMsPerMb) {
        fmt::print("  {} {:.2f} MB took {:.1f} ms per MB (target under {:.0f})  MISSED\n", what, r.mb,
                   secs * 1e3 / r.mb, kMaxMsPerMb);
        ok = false;
      }
    }
    rows.push_back(r);
  }
  const Row& small = rows.front();
  const Row& large = rows.back();
  for (const auto& [what, first, last] : {std::tuple{"reading", small.read, large.read},
                                          std::tuple{"writing", small.write, large.write}}) {
    const double growth = (last / large.mb) / (first / small.mb);
    fmt::print("\n{}: time per MB at {:.0f} MB is {:.2f} x that at {:.0f} MB (target at most {:.1f}){}", what,
               large.mb, growth, small.mb, kMaxGrowth, growth <= kMaxGrowth ? "" : "  MISSED");
    ok = ok && growth <= kMaxGrowth;
  }
  fmt::print("\n");
  return ok ? 0 : 1;
}
