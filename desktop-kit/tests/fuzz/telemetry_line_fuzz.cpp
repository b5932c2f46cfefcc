// Fuzz target of the usage-statistics queue line reader: the sister
// applications' copies of the kit append to the same kind of file, and a line
// may be cut or damaged. Any text is read or refused, and a line that reads
// writes back to text that reads as the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop-kit/telemetry.hpp"

namespace telemetry = desktop_kit::telemetry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = telemetry::read_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!line) return 0;
  auto text = telemetry::line_text(*line);
  if (!text || text->find('\n') != std::string::npos) std::abort();
  auto again = telemetry::read_line(*text);
  if (!again || *again != *line) std::abort();
  return 0;
}
