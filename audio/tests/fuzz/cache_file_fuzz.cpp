// Fuzz target of the analysis caches as files: the input's first byte says
// whether the file grows past the most its kind is read to (by a hole), the
// rest is the file, put under both kinds' names in a cache folder of this
// process. A file within its bound reads as its bytes read from memory; one
// past it is a miss, and costs no allocation of its size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "audio/record.hpp"
#include "audio/scan.hpp"
#include "audio/tests/fuzz/cache_key.hpp"
#include "core/loudness.hpp"
#include "runtime/fs.hpp"

namespace scan = velmorin_audio::scan;
namespace record = velmorin_audio::record;

namespace {

// The bytes a value encodes to: two decodings of the same bytes agree on them
// even where a float is not a number.
template <class T>
std::optional<std::string> encoded(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  record::Writer w;
  scan::Codec<T>::encode(w, *value);
  return std::string(w.bytes());
}

template <class T>
void check(std::string_view kind, std::string_view magic, std::string_view content, bool grown, std::uint64_t extra) {
  static const scan::CacheKey key = fuzz::cache_key();
  const auto file = scan::cache_file(key.path, kind);
  if (!file || !runtime::fs::write_file(*file, content)) std::abort();
  if (grown && truncate(file->c_str(), static_cast<off_t>(scan::Codec<T>::kMaxFileBytes + 1 + extra)) != 0) std::abort();
  const auto read = scan::read_cached<T>(key.path, kind, magic, key);
  if (grown) {
    if (read) std::abort();
    return;
  }
  if (encoded(read) != encoded(scan::decode_cached<T>(content, magic, key))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto home = fuzz::use_private_cache_home();
  (void)home;
  if (size == 0) return 0;
  const bool grown = data[0] & 1;
  const std::uint64_t extra = std::uint64_t{data[0]} << 32;
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  check<scan::Scan>("idx", "CRVLIDX2", content, grown, extra);
  check<velmorin_core::loudness::LoudnessMap>("loud", "CRVLLUD1", content, grown, extra);
  return 0;
}
