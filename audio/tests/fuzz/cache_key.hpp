// The recording every analysis-cache seed and fuzz run is keyed to: a cache file
// is only decoded when its stored key matches the recording's.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/scan.hpp"

namespace fuzz {

inline velmorin_audio::scan::CacheKey cache_key() {
  velmorin_audio::scan::CacheKey key;
  key.path = "/fuzz/recording.mp3";
  key.size = 48213;
  key.mtime_ns = static_cast<velmorin_audio::record::u128>(1765800000123456789ull);
  return key;
}

// Points the user's cache folder at a fresh folder of this process.
inline std::filesystem::path use_private_cache_home() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/velmorin-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
  std::filesystem::create_directories(std::filesystem::path(pattern) / "velmorin");
  return pattern;
}

}  // namespace fuzz
