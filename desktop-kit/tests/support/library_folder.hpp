// A library folder of its own for a test: `folder` inside a scratch folder,
// named by the library's environment variable until the test ends. Header
// only, so that the tests of the application use it as the kit's do.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/tests/support/scratch.hpp"

namespace desktop_kit::testing {

struct LibraryFolder {
  explicit LibraryFolder(std::string_view name = "library") : folder(dir / name), env("LUNDERBY_LIBRARY", folder.string()) {}

  runtime::testing::ScratchDir dir;
  std::filesystem::path folder;
  runtime::testing::EnvScope env;
};

}  // namespace desktop_kit::testing
