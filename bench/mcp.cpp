// How fast the assistant's get_recording answers for a three-hour recording
// that is analysed and cached already, as an assistant meets it on every look:
// the checks, the cached analysis, the folder's cutlist, the first-time
// preparation (nothing to do any more) and the view. The floor it is compared
// with is reading the same analysis cache and cutlist alone. Interleaved runs;
// the medians count. Exits with 1 when the answer takes 50 ms or more.
//
//   ./dev bench mcp [FOLDER]   fixtures are kept in FOLDER (default: the
//                              system's temporary folder) and reused.
#include "app/mcp.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/mp3index.hpp"
#include "audio/scan.hpp"
#include "bench/bench.hpp"
#include "core/cutlist.hpp"
#include "runtime/fs.hpp"

namespace fs = std::filesystem;

namespace {

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Three hours of MP3 with a quiet gap every ten minutes, made from ten
// minutes' frames repeated without the encoder's information frame.
bool make_recording(const fs::path& dir, const fs::path& three) {
  if (fs::exists(three)) return true;
  const fs::path part = dir / "part.wav", ten = dir / "ten.mp3";
  std::fprintf(stderr, "making %s\n", three.c_str());
  if (!sh("sox -D -n -r 44100 -c 2 -b 16 " + bench::quote(part) +
          " synth 597 pinknoise tremolo 0.2 70 gain -10 pad 0 3"))
    return false;
  if (!sh("lame --silent -V2 " + bench::quote(part) + " " + bench::quote(ten))) return false;
  fs::remove(part);
  auto idx = velmorin_audio::mp3index::Mp3Index::build(ten);
  auto bytes = runtime::fs::read_file(ten);
  if (!idx || !bytes) return false;
  const std::string audio = bytes->substr(idx->offsets.front(), idx->end - idx->offsets.front());
  std::string all;
  for (int i = 0; i < 18; ++i) all += audio;
  fs::remove(ten);
  return static_cast<bool>(runtime::fs::write_atomic(three, all));
}

}  // namespace

int main(int argc, char** argv) {
  bench::print_build();
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmorin-bench-mcp";
  const fs::path music = dir / "music";
  fs::create_directories(music);
  bench::keep_state_in(dir);
  const fs::path three = music / "Three hours.mp3";
  if (!make_recording(dir, three)) {
    std::fprintf(stderr, "could not make the recording\n");
    return 2;
  }
  const nlohmann::json arguments = {{"path", three.string()}};
  // The first look analyses the recording, caches it and stores its splits.
  auto first = velmorin::mcp::call("get_recording", arguments);
  if (!first) {
    std::fprintf(stderr, "get_recording: %s\n", first.error().c_str());
    return 2;
  }
  const auto splits = (*first)["splits"].size();

  std::vector<double> ours, floor;
  for (int i = 0; i < 30; ++i) {
    ours.push_back(bench::seconds([&] { (void)velmorin::mcp::call("get_recording", arguments); }));
    floor.push_back(bench::seconds([&] {
      (void)velmorin_audio::scan::load_or_scan(three);
      (void)velmorin_core::cutlist::Cutlist::load(music);
    }));
  }
  const double mine = bench::median(ours) * 1000, base = bench::median(floor) * 1000;
  std::printf("get_recording, three hours, analysed and cached (%zu splits), %s\n", splits, bench::load().c_str());
  std::printf("  get_recording          %8.2f ms (median of %zu)\n", mine, ours.size());
  std::printf("  cache and cutlist read %8.2f ms (median of %zu)\n", base, floor.size());
  std::printf("  ratio                  %8.2f\n", mine / base);
  const bool met = mine < 50.0;
  std::printf("  target: under 50 ms    %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
