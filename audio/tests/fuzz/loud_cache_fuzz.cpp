// Fuzz target of the loudness cache reader ("loud" files): any cache file is
// decoded or refused, never more is allocated than the file could hold, levels of
// any range of a decoded map are computed safely, and a decoded record encodes
// back to exactly the bytes it was read from. The input is read from memory by
// the reader the file reader calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "audio/record.hpp"
#include "audio/scan.hpp"
#include "audio/tests/fuzz/cache_key.hpp"
#include "core/loudness.hpp"

namespace scan = velmorin_audio::scan;
namespace record = velmorin_audio::record;
using velmorin_core::loudness::FrameRange;
using velmorin_core::loudness::LoudnessMap;

namespace {

// The magic the loudness analysis stores its maps under.
constexpr std::string_view kMagic = "CRVLLUD1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scan::CacheKey key = fuzz::cache_key();
  const std::string_view file(reinterpret_cast<const char*>(data), size);

  auto map = scan::decode_cached<LoudnessMap>(file, kMagic, key);
  if (!map) return 0;
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t hop = map->hop;
  const FrameRange several[] = {{0, kEnd}, {hop * 3, hop * 10}, {kEnd - 1, kEnd}, {5, 4}};
  (void)map->ranges(several);
  (void)map->range(0, hop * map->power.size());

  auto bytes = scan::cached_record(file, kMagic, key);
  if (!bytes) std::abort();
  record::Reader r(*bytes);
  auto again = scan::Codec<LoudnessMap>::decode(r);
  if (!again || !r.ok()) std::abort();
  record::Writer w;
  scan::Codec<LoudnessMap>::encode(w, *again);
  if (w.bytes() != bytes->substr(0, bytes->size() - r.left())) std::abort();
  return 0;
}
