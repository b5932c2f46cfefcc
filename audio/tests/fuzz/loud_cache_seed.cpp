// Makes a seed of the loudness-cache fuzz target: a map of a few steps of a quiet
// and a loud stretch, written through the cache writer as a "loud" file keyed to
// the fuzz recording, to OUT.
//   loud_cache_seed OUT
#include <cstdio>
#include <filesystem>

#include "audio/scan.hpp"
#include "audio/tests/fuzz/cache_key.hpp"
#include "core/loudness.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: loud_cache_seed OUT\n");
    return 2;
  }
  const auto home = fuzz::use_private_cache_home();
  velmorin_core::loudness::LoudnessMap map;
  map.hop = 4410;
  map.power = {0.0f, 0.0f, 0.0f, 1e-7f, 1e-7f, 0.02f, 0.05f, 0.05f, 0.04f, 0.0f};
  map.peak = {0.0f, 0.001f, 0.001f, 0.002f, 0.3f, 0.7f, 0.9f, 0.8f, 0.1f, 0.0f};
  return fuzz::write_seed("loud_cache_seed", home, "loud", "CRVLLUD1", map, argv[1]);
}
