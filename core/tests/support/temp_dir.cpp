/*
 * Makes a uniquely named folder under the system's temporary directory, writes test files into it
 * and deletes it with its contents on destruction.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace velmorin_core::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmorin-core-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so it needs a writable buffer, which then holds the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code overload reports failures without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A name with a folder in it needs that folder to exist: the stream creates none.
std::filesystem::path TempDir::write(std::string_view name, std::string_view bytes) const {
  const auto p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

}  // namespace velmorin_core::testing
