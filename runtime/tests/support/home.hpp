// Test helpers for the rule of the home folder: the account's home as the
// password database holds it, and a check run where no home can be found.
// Linked into every test program; they use GoogleTest, which the other shared
// helpers (and the benchmarks that borrow them) do not.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace runtime::testing {

// The home folder of this process's account as the password database holds
// it, read with the plain getpwuid; none when the account has no entry.
std::optional<std::filesystem::path> account_home();

// Expects `check` to hold in a child process (a death test) that has no HOME
// and a user id that no account has, so that no home folder can be found.
// Taking on such an id needs root: call it only when `::geteuid() == 0`.
void expect_without_any_home(const std::function<bool()>& check);

}  // namespace runtime::testing
