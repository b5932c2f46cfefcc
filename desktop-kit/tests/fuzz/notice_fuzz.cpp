// Fuzz target of the notice reader: the notice comes from the network. Any text
// is read or refused, and a notice that reads and is shown has no "{app}" left
// in its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop-kit/notice.hpp"

namespace notice = desktop_kit::notice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = notice::from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto shown = notice::for_app(*read, "velmorin", "Velmorin", {"dismissed"});
  if (shown && shown->text.find("{app}") != std::string::npos) std::abort();
  return 0;
}
