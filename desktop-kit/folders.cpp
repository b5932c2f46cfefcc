#include "desktop-kit/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "runtime/user_dirs.hpp"

namespace desktop_kit::folders {

namespace fs = std::filesystem;

namespace {

// `HOME`, else the password database's entry for this user.
std::optional<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> config_home() { return runtime::user_dirs::base(runtime::user_dirs::Base::Config, home()); }

std::optional<fs::path> data_home() { return runtime::user_dirs::base(runtime::user_dirs::Base::Data, home()); }

std::optional<fs::path> maker_config() {
  auto c = config_home();
  if (!c) return std::nullopt;
  return *c / kMaker;
}

std::optional<fs::path> maker_data() {
  auto d = data_home();
  if (!d) return std::nullopt;
  return *d / kMaker;
}

}  // namespace desktop_kit::folders
