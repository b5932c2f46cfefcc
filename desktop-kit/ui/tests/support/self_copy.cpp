/*
 * Copies the running executable to a chosen path and starts it there with a filter for a single
 * test. The test's name also goes into the environment, which is how that test recognises that it
 * runs as a stage.
 */
#include "desktop-kit/ui/tests/support/self_copy.hpp"

#include <cstdlib>
#include <system_error>

namespace desktop_kit::ui::testing {

namespace fs = std::filesystem;

bool in_stage(std::string_view stage) {
  const char* named = std::getenv("KIT_TEST_STAGE");
  return named != nullptr && stage == named;
}

runtime::Result<runtime::process::Output> run_stage(const fs::path& program, const std::string& test,
                                                    const std::map<std::string, std::string>& env) {
  std::error_code ec;
  fs::create_directories(program.parent_path(), ec);
  // On Linux this link leads to the running executable, whatever its name or folder.
  if (!ec) fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing, ec);
  if (ec) return runtime::fail("Couldn't copy the test program to " + program.string() + ": " + ec.message());
  runtime::process::Command command(program.string());
  command.arg("--gtest_filter=" + test).env("KIT_TEST_STAGE", test);
  for (const auto& [name, value] : env) command.env(name, value);
  return command.output();
}

}  // namespace desktop_kit::ui::testing
