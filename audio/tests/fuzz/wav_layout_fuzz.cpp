// Fuzz target of the WAV header reader behind the byte copy: any file must give a
// layout or an error, never a crash, and a layout must never point past the end of
// the file, since the copy trusts it for its reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/file.hpp"
#include "audio/wav.hpp"
#include "runtime/tests/fuzz/input_file.hpp"

namespace {

namespace file = velmorin_audio::file;
using velmorin_audio::wav::Layout;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile input;
  input.set(data, size);
  auto opened = file::File::open(input.path());
  if (!opened) std::abort();
  auto layout = Layout::read(*opened);
  if (!layout) return 0;
  if (layout->block_align == 0) std::abort();
  if (layout->data_start > size || layout->data_len > size - layout->data_start) std::abort();
  if (layout->fmt.size() > size) std::abort();
  (void)layout->copyable();
  return 0;
}
