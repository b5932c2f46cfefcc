// Fuzz target of the tracklist parser: pasted text comes from anywhere, in any
// bytes. Every title is a non-empty piece of one line of the text, and applying
// titles never gives more than there are tracks or titles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/edit.hpp"
#include "core/tracklist.hpp"

namespace tracklist = velmorin_core::tracklist;
namespace edit = velmorin_core::edit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto titles = tracklist::parse(text);
  for (const auto& title : titles) {
    if (title.empty() || title.find('\n') != std::string::npos || text.find(title) == std::string_view::npos)
      std::abort();
  }
  (void)tracklist::clean_line(text);
  (void)tracklist::is_time(text);

  edit::RecordingEdit e;
  for (std::uint64_t at = 1; at <= 4; ++at) e.splits.push_back(edit::Split{at * 1000, edit::SplitState::Suggested, std::nullopt, {}});
  const std::size_t set = tracklist::apply(e, titles);
  if (set > titles.size() || set > e.splits.size() + 1) std::abort();
  return 0;
}
