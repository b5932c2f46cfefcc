#include "runtime/tests/support/scratch.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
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
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may leave folders without permissions behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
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

std::optional<fs::path> account_home() {
  const struct passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return fs::path(entry->pw_dir);
}

namespace {

bool become_user_without_account() {
  for (uid_t id = 61000; id < 62000; ++id) {
    if (::getpwuid(id) != nullptr) continue;
    return ::setgid(id) == 0 && ::setuid(id) == 0 && ::getpwuid(::getuid()) == nullptr;
  }
  return false;
}

}  // namespace

void expect_without_any_home(const std::function<bool()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    ::unsetenv("HOME");
    if (!become_user_without_account()) return 2;
    return check() ? 0 : 1;
  };
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "") << "2: no user id without an account";
}

}  // namespace runtime::testing
