/*
 * Looks up the account's home folder and runs a check in a child process that has neither HOME nor
 * an account.
 */
#include "runtime/tests/support/home.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace runtime::testing {
namespace fs = std::filesystem;

std::optional<fs::path> account_home() {
  const struct passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return fs::path(entry->pw_dir);
}

namespace {

bool become_user_without_account() {
  for (uid_t id = 61000; id < 62000; ++id) {
    if (::getpwuid(id) != nullptr) continue;
    // The group goes first: once setuid has given up root, setgid to a foreign group would be
    // refused.
    return ::setgid(id) == 0 && ::setuid(id) == 0 && ::getpwuid(::getuid()) == nullptr;
  }
  return false;
}

}  // namespace

void expect_without_any_home(const std::function<bool()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the outcome out of the child: 0 the check held, 1 it did not.
  auto run = [&] {
    ::unsetenv("HOME");
    if (!become_user_without_account()) return 2;
    return check() ? 0 : 1;
  };
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "") << "2: no user id without an account";
}

}  // namespace runtime::testing
