// Makes a seed of the analysis-cache fuzz target: analyses a real recording and
// writes its "idx" cache file, keyed to the fuzz recording, to OUT.
//   scan_cache_seed RECORDING OUT
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "audio/scan.hpp"
#include "audio/tests/fuzz/cache_key.hpp"

namespace scan = velmorin_audio::scan;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scan_cache_seed RECORDING OUT\n");
    return 2;
  }
  const auto home = fuzz::use_private_cache_home();
  auto analysis = scan::scan(argv[1], {});
  if (!analysis) {
    std::fprintf(stderr, "%s\n", fmt::format("scan_cache_seed: {}", analysis.error()).c_str());
    return 1;
  }
  return fuzz::write_seed("scan_cache_seed", home, "idx", "CRVLIDX2", *analysis, argv[2]);
}
