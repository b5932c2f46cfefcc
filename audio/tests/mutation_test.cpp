// Outside bytes, mutated at random from real files: the cache decoder, the box
// walk and the frame scan must answer (a miss, nothing, an error) without reading
// out of bounds or allocating what the input merely claims. Run under the
// sanitizers, these loops are the cheap cousin of a fuzzer.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "audio/mp3index.hpp"
#include "audio/mp4.hpp"
#include "audio/scan.hpp"
#include "audio/tests/support/oracle.hpp"
#include "runtime/fs.hpp"

namespace {

namespace oracle = velmorin_audio::oracle;
namespace scan = velmorin_audio::scan;

using velmorin_audio::oracle::must;

// A copy of `good` with a few bytes changed, or cut short, or with a 64-bit count
// planted somewhere.
std::string mutate(const std::string& good, std::mt19937& rng) {
  std::string s = good;
  switch (rng() % 3) {
    case 0:
      for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) s[rng() % s.size()] = static_cast<char>(rng());
      break;
    case 1:
      s.resize(rng() % s.size());
      break;
    default: {
      if (s.size() < 8) break;
      const std::size_t at = rng() % (s.size() - 7);
      const std::uint64_t v = (std::uint64_t{rng()} << 32) | rng();
      for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    }
  }
  return s;
}

TEST(Mutation, CacheRecordsBoxesAndFramesNeverCrash) {
  if (!oracle::have("sox") || !oracle::have("lame") || !oracle::have("ffmpeg")) GTEST_SKIP() << "sox, lame or ffmpeg missing";
  oracle::Scratch dir;
  const auto wav = dir / "a.wav", mp3 = dir / "a.mp3", m4a = dir / "a.m4a";
  must("sox -n -r 8000 -c 1 -b 16 " + oracle::quote(wav) + " synth 0.5 pinknoise");
  must("lame --silent -b 32 " + oracle::quote(wav) + " " + oracle::quote(mp3));
  must("ffmpeg -v error -y -i " + oracle::quote(wav) + " -c:a aac " + oracle::quote(m4a));
  const oracle::CacheHome home(dir / "cache");
  ASSERT_TRUE(scan::load_or_scan(mp3));
  const auto cache = *scan::cache_file(mp3, "idx");
  const auto key = scan::CacheKey::of(mp3).value();
  const std::string good_cache = runtime::fs::read_file(cache).value();
  const std::string good_mp3 = runtime::fs::read_file(mp3).value();
  const std::string good_m4a = runtime::fs::read_file(m4a).value();

  std::mt19937 rng(20240601);
  const auto bad = dir / "bad";
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(runtime::fs::write_file(cache, mutate(good_cache, rng)));
    (void)scan::read_cached<scan::Scan>(mp3, "idx", "CRVLIDX2", key);
    ASSERT_TRUE(runtime::fs::write_file(bad, mutate(good_m4a, rng)));
    (void)velmorin_audio::mp4::silent_video_secs(bad);
    (void)velmorin_audio::mp4::audio_delay_secs(bad);
    ASSERT_TRUE(runtime::fs::write_file(bad, mutate(good_mp3, rng)));
    (void)velmorin_audio::mp3index::Mp3Index::build(bad);
  }
}

}  // namespace
