// Fuzz target of the MP4 box walk: any file must give an answer or none, never a
// crash, and never allocate more than the file could hold.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/mp4.hpp"
#include "runtime/tests/fuzz/input_file.hpp"

namespace mp4 = velmorin_audio::mp4;

namespace {

// Walks every box down to a small depth, the way the readers descend into
// moov/trak/mdia/minf.
void walk(std::span<const std::uint8_t> bytes, int depth) {
  if (depth == 0) return;
  for (const auto& box : mp4::children(bytes)) walk(box.payload, depth - 1);
  (void)mp4::child(bytes, "trak");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file;
  walk(std::span<const std::uint8_t>(data, size), 6);
  file.set(data, size);
  if (auto moov = mp4::read_moov(file.path())) walk(*moov, 6);
  (void)mp4::silent_video_secs(file.path());
  (void)mp4::audio_delay_secs(file.path());
  return 0;
}
