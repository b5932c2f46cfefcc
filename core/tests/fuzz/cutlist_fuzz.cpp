// Fuzz target of the cutlist reader: any document is read or refused with an
// error, and a document that reads writes back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cutlist.hpp"

using velmorin_core::cutlist::Cutlist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cutlist = Cutlist::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cutlist) {
    (void)fmt::format("{}", cutlist.error());
    return 0;
  }
  const std::string text = cutlist->to_json();
  auto again = Cutlist::from_json(text);
  if (!again || *again != *cutlist) std::abort();
  return 0;
}
