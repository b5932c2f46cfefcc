// Fuzz target of the analysis cache reader ("idx" files): any cache file is
// decoded or refused, never more is allocated than the file could hold, and a
// record that decodes encodes back to exactly the bytes it was read from. The
// input is read from memory by the reader the file reader calls.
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
  static const scan::CacheKey key = fuzz::cache_key();
  const std::string_view file(reinterpret_cast<const char*>(data), size);

  (void)scan::decode_cached<scan::Scan>(file, kMagic, key);

  auto bytes = scan::cached_record(file, kMagic, key);
  if (!bytes) return 0;
  record::Reader r(*bytes);
  auto decoded = scan::Codec<scan::Scan>::decode(r);
  if (!decoded || !r.ok()) return 0;
  record::Writer w;
  scan::Codec<scan::Scan>::encode(w, *decoded);
  if (w.bytes() != bytes->substr(0, bytes->size() - r.left())) std::abort();
  return 0;
}
