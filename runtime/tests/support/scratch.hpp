// Test helpers every unit's tests share: a folder of its own for each test and
// a scoped environment variable. Linked into every test program.
#pragma once

#include <filesystem>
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

}  // namespace runtime::testing
