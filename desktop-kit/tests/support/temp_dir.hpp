// A folder of its own for each test, removed when the test ends, and a scoped
// setting of the library folder's environment variable.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/tests/support/scratch.hpp"

namespace desktop_kit::testing {

using TempDir = runtime::testing::ScratchDir;
using ScopedEnv = runtime::testing::EnvScope;

// Writes a file with the given bytes, creating its folder.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);

}  // namespace desktop_kit::testing
