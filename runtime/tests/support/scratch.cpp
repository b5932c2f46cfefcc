/*
 * Gives a test its own folder and its own value of an environment variable, both undone by
 * destructors, so cleanup also happens when a test returns early.
 */
#include "runtime/tests/support/scratch.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace runtime::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "velmorin-test-XXXXXX").string();
  // mkdtemp puts the chosen name over the X's in place, so the path is taken from the pattern
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may leave folders without permissions behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    // Links are left out because permissions would follow them to a target outside the folder. A
    // folder gets its rights before the iterator steps into it.
    if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(std::string_view name, std::string_view bytes) const {
  const fs::path p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

EnvScope::EnvScope(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change below, since setenv may invalidate getenv's pointer. An unset
  // variable leaves old_ without a value, unlike an empty one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvScope::~EnvScope() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace runtime::testing
