// Test helpers every unit's tests share: a folder of its own for each test and
// a scoped environment variable. Linked into every test program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the value goes away (also folders a test left without
// permissions).
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `bytes` to the file `name` inside the folder; its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes = {}) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (removes it for none) until the end of the
// scope, then puts back what was there.
class EnvScope {
 public:
  EnvScope(std::string name, const std::optional<std::string>& value);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The home folder of this process's account as the password database holds
// it, read with the plain getpwuid; none when the account has no entry.
std::optional<std::filesystem::path> account_home();

// Expects `check` to hold in a child process (a death test) that has no HOME
// and a user id that no account has, so that no home folder can be found.
// Taking on such an id needs root: call it only when `::geteuid() == 0`.
void expect_without_any_home(const std::function<bool()>& check);

}  // namespace runtime::testing
