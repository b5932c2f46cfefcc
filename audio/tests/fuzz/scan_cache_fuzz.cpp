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
#include "runtime/fs.hpp"

namespace scan = velmorin_audio::scan;
namespace record = velmorin_audio::record;

namespace {

constexpr std::string_view kMagic = "CRVLIDX2";

const std::filesystem::path& cache_path() {
  static const std::filesystem::path path = [] {
    static const std::filesystem::path home = fuzz::use_private_cache_home();
    std::atexit([] { std::filesystem::remove_all(home); });
    return *scan::cache_file(fuzz::cache_key().path, "idx");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!runtime::fs::write_file(cache_path(), input)) std::abort();
  const auto key = fuzz::cache_key();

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
