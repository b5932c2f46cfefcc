// The recording every analysis-cache seed and fuzz run is keyed to: a cache file
// is only decoded when its stored key matches the recording's.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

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

// For a seed program (`program`): writes `value` through the cache writer as
// the recording's `kind` file under `magic`, copies that file to `out`, and
// removes `home`, the private cache folder. 0, or 1 after saying why on
// standard error.
template <class T>
int write_seed(std::string_view program, const std::filesystem::path& home, std::string_view kind,
               std::string_view magic, const T& value, const std::filesystem::path& out) {
  const auto key = cache_key();
  if (auto w = velmorin_audio::scan::write_cached(key.path, kind, magic, key, value); !w) {
    std::fprintf(stderr, "%s\n", fmt::format("{}: {}", program, w.error()).c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::copy_file(*velmorin_audio::scan::cache_file(key.path, kind), out,
                             std::filesystem::copy_options::overwrite_existing, ec);
  std::filesystem::remove_all(home);
  if (ec) {
    std::fprintf(stderr, "%s\n", fmt::format("{}: {}", program, ec.message()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace fuzz
