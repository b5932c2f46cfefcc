#include "app/exporting.hpp"

#include <string>
#include <string_view>

#include "runtime/text.hpp"

namespace velmorin::exporting {

std::optional<std::filesystem::path> export_dir_of(const std::filesystem::path& recording) {
  // Trailing separators and "." components name the same file, so they are
  // dropped before the last component is taken.
  std::string_view p = recording.native();
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || p == "/") return std::nullopt;
  std::string_view parent;
  if (slash != std::string_view::npos) {
    parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
  }
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return std::filesystem::path(parent) / runtime::text::lossy_utf8(stem);
}

}  // namespace velmorin::exporting
