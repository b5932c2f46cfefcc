// Fuzz target of the readers of FFmpeg's output: its progress lines
// ("out_time_us=N") and the last line of its error output. A time read is the
// number the line spells, and the last error line is a line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tool_text.hpp"
#include "runtime/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tt = velmorin::tool_text;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto us = tt::ffmpeg_out_time_us(bytes)) {
    if (bytes.find(std::to_string(*us).substr(*us < 0 ? 1 : 0)) == std::string_view::npos) std::abort();
  }
  // The error output is read only when it is valid UTF-8.
  const std::string errors = runtime::text::lossy_utf8(bytes);
  const std::string_view last = tt::ffmpeg_last_error(errors);
  if (last.find('\n') != std::string_view::npos) std::abort();
  // A view into the input, never a copy that could dangle.
  if (!last.empty() && (last.data() < errors.data() || last.data() + last.size() > errors.data() + errors.size())) {
    std::abort();
  }
  return 0;
}
