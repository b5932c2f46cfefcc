#include "runtime/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/fs.hpp"
#include "runtime/text.hpp"

namespace runtime::user_dirs {

using std::filesystem::path;

// A user-dirs file holds a dozen lines.
constexpr std::uint64_t kMaxFile = 1 << 20;

namespace {

// A folder's path without "." and ".." and without a final "/", to tell two
// names of one folder.
path folder_name(const path& p) {
  path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::optional<path> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return path(h);
  // A program started without a login environment (a service, `env -i`, a
  // sandbox that drops variables) still has an account whose folders are the
  // user's.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int failed = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (failed == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return path(found->pw_dir);
  }
}

std::optional<path> base(Base which, const std::optional<path>& home_dir) {
  const char* variable = "XDG_CONFIG_HOME";
  const char* below_home = ".config";
  switch (which) {
    case Base::Config: break;
    case Base::Data:
      variable = "XDG_DATA_HOME";
      below_home = ".local/share";
      break;
    case Base::Cache:
      variable = "XDG_CACHE_HOME";
      below_home = ".cache";
      break;
  }
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return path(v);
  if (!home_dir) return std::nullopt;
  return *home_dir / below_home;
}

std::optional<path> special_in(std::string_view text, std::string_view key, const std::optional<path>& home_dir) {
  const std::string decoded = text::lossy_utf8(text);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view l = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (l.starts_with('#') || !l.starts_with(key)) continue;
    l = text::trim(l.substr(key.size()));
    if (!l.starts_with('=')) continue;
    l = text::trim(l.substr(1));
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    std::string value(l.substr(1, l.size() - 2));
    if (value.starts_with("$HOME")) {
      if (!home_dir) continue;
      value = home_dir->string() + value.substr(5);
    } else if (!value.starts_with('/')) {
      continue;
    }
    // A folder set to the home folder itself means "not configured".
    if (home_dir && folder_name(value) == folder_name(*home_dir)) continue;
    return path(value);
  }
  return std::nullopt;
}

std::optional<path> special(std::string_view key, const std::optional<path>& home_dir) {
  const auto config = base(Base::Config, home_dir);
  if (!config) return std::nullopt;
  auto bytes = runtime::fs::read_file(*config / "user-dirs.dirs", kMaxFile);
  if (!bytes) return std::nullopt;
  return special_in(*bytes, key, home_dir);
}

}  // namespace runtime::user_dirs
