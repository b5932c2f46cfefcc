// Fuzz target of the analysis cache reader ("idx" files): any cache file is
// decoded or refused, never more is allocated than the file could hold, and a
// record that decodes encodes back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audio/record.hpp"
#include "audio/scan.hpp"
#include "audio/tests/fuzz/cache_key.hpp"

namespace scan = velmorin_audio::scan;
namespace record = velmorin_audio::record;

namespace {

constexpr std::string_view kMagic = "CRVLIDX2";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto key = fuzz::store_as_cache(data, size, "idx");

  (void)scan::read_cached<scan::Scan>(key.path, "idx", kMagic, key);

  auto bytes = scan::read_cached_bytes(key.path, "idx", kMagic, key);
  if (!bytes) return 0;
  record::Reader r(*bytes);
  auto decoded = scan::Codec<scan::Scan>::decode(r);
  if (!decoded || !r.ok()) return 0;
  record::Writer w;
  scan::Codec<scan::Scan>::encode(w, *decoded);
  if (w.bytes() != std::string_view(*bytes).substr(0, bytes->size() - r.left())) std::abort();
  return 0;
}
