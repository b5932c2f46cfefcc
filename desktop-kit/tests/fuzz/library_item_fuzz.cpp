// Fuzz target of the library's item reader: the sister applications and the
// assistant write these files too. Any text is read or refused with an error, and
// an item that reads writes back to text that reads as the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop-kit/library.hpp"

namespace library = desktop_kit::library;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto item = library::item_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!item) {
    (void)fmt::format("{}", item.error());
    return 0;
  }
  (void)item->matches("a Zz");
  auto text = library::item_text(*item);
  if (!text) return 0;  // a file path that is not UTF-8 cannot be written back
  auto again = library::item_from_text(*text);
  if (!again || *again != *item) std::abort();
  return 0;
}
