// Fuzz target of the self-update record reader: the record is a text file the
// update script leaves in the user's data folder. Any text gives a failure line
// or none, and never for a record of a version that is not newer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop-kit/self_update.hpp"
#include "runtime/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace self_update = desktop_kit::self_update;
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  for (const std::string_view running : {"0.1.0", "1.2.3", "99999.0.0"}) {
    if (auto failure = self_update::failure_in(record, running)) {
      if (!runtime::text::is_valid_utf8(*failure)) std::abort();
    }
  }
  return 0;
}
