#include "app/views/progress.hpp"

#include <fmt/format.h>

#include "runtime/number.hpp"

namespace velmorin::views::progress {

// The product is taken in 32 bits, as the fraction comes, so that the text and
// the bar of one fraction agree on where the whole numbers fall.
std::uint32_t whole_percent(float fraction) { return runtime::saturating_cast<std::uint32_t>(fraction * 100.0f); }

std::string exact_percent(float fraction) { return runtime::display_float(fraction * 100.0f); }

webui::dom::Element bar(std::string cls, std::string_view percent) {
  return webui::dom::el("div").cls(std::move(cls)).child(
      webui::dom::el("div").style(fmt::format("width: {}%", percent)));
}

}  // namespace velmorin::views::progress
