// Fuzz target of the hand-off request reader: any of the maker's applications,
// or anything else of the user's, may leave a request file. Any text is taken
// or refused, and a request taken is an object stamped within its age.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "desktop-kit/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace handoff = desktop_kit::handoff;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1765800000}, kNever}) {
    const auto request = handoff::request_in(text, now);
    if (!request) continue;
    if (!request->is_object()) std::abort();
    const auto at = request->find("at");
    if (at == request->end() || !at->is_number_unsigned()) std::abort();
    const auto stamp = at->get<std::uint64_t>();
    if (now > stamp && now - stamp > handoff::kMaxAge) std::abort();
  }
  return 0;
}
