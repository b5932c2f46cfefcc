// Fuzz target of the MP3 frame index: any file must index or fail cleanly, and the
// side information and reservoir reads of every indexed frame must stay in bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/mp3index.hpp"
#include "runtime/tests/fuzz/input_file.hpp"

using velmorin_audio::mp3index::Mp3Index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file;
  (void)velmorin_audio::mp3index::parse_header(std::span<const std::uint8_t>(data, size));
  file.set(data, size);
  auto idx = Mp3Index::build(file.path());
  if (!idx) return 0;
  const auto& offsets = idx->offsets;
  if (offsets.empty() || !std::is_sorted(offsets.begin(), offsets.end()) ||
      std::adjacent_find(offsets.begin(), offsets.end()) != offsets.end() || idx->end > size ||
      offsets.back() >= idx->end)
    std::abort();  // the index promises strictly ascending offsets inside the audio data
  // Every frame is a valid target of a seek; a few hundred are plenty per input.
  const std::size_t n = std::min<std::size_t>(offsets.size(), 256);
  for (std::size_t i = 0; i < n; ++i) {
    auto side = idx->side_info(file.fd(), i);
    if (!side) continue;
    auto reservoir = idx->reservoir_before(file.fd(), i, side->main_data_begin);
    if (reservoir && reservoir->size() != side->main_data_begin) std::abort();
  }
  (void)idx->side_info(file.fd(), offsets.size());
  return 0;
}
