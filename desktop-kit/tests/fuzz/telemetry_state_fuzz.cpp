// Fuzz target of the usage-statistics state reader: the file sits in the user's
// data folder, where the sister applications' copies of the kit write it too,
// and it may be cut or edited. Any text reads as a state, the default one when
// it is not exactly one state object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop-kit/telemetry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)desktop_kit::telemetry::state_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
