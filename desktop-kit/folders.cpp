/*
 * Finds the user's base folders through the runtime and puts the maker's folder under them;
 * nothing is created.
 */
#include "desktop-kit/folders.hpp"

#include "runtime/user_dirs.hpp"

namespace desktop_kit::folders {

namespace fs = std::filesystem;

std::optional<fs::path> config_home() { return runtime::user_dirs::base(runtime::user_dirs::Base::Config); }

std::optional<fs::path> data_home() { return runtime::user_dirs::base(runtime::user_dirs::Base::Data); }

std::optional<fs::path> maker_config() {
  auto c = config_home();
  // Without a base folder the answer is none, not a relative path.
  if (!c) return std::nullopt;
  return *c / kMaker;
}

std::optional<fs::path> maker_data() {
  auto d = data_home();
  if (!d) return std::nullopt;
  return *d / kMaker;
}

}  // namespace desktop_kit::folders
