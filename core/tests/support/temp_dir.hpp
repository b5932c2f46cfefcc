// A fresh folder per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmorin_core::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to the file `name` inside the folder; its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes = {}) const;

 private:
  std::filesystem::path path_;
};

}  // namespace velmorin_core::testing
