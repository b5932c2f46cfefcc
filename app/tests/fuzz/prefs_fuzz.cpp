// Fuzz target of the preferences' readers: the two files are the user's to edit,
// and the assistant server reads the last folder that the window wrote. Any bytes
// give a finite width or none, and a width as it is stored reads back as itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "app/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace prefs = velmorin::state::prefs;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto width = prefs::width_in(bytes)) {
    if (!std::isfinite(*width)) std::abort();
    // What remember_sidebar_width writes.
    const double whole = std::nearbyint(*width);
    const auto stored = fmt::format("{:.0f}", whole);
    if (prefs::width_in(stored) != whole) std::abort();
  }
  if (const auto folder = prefs::folder_in(bytes)) {
    if (folder->empty()) std::abort();
  }
  return 0;
}
