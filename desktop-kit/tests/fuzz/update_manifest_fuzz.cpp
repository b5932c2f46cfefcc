// Fuzz target of the update manifest reader: the manifest comes from the
// network. Any text is read or refused, and an offer made from it always
// carries a download address (the page at least).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop-kit/update_check.hpp"

namespace update_check = desktop_kit::update_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)update_check::read_manifest(text);
  (void)update_check::parse_version(text);
  for (const char* processor : {"x86_64", "aarch64", "riscv64"}) {
    auto offer = update_check::newer_than(text, "0.0.1", "linux", processor, "https://example.invalid/en/apps/x");
    if (offer && offer->url.empty()) std::abort();
  }
  return 0;
}
