// Running one test of this test program as a program of its own, from a copy
// placed where the test wants it: for behaviour that depends on where the
// running program lives (the snippets that name it, a self-update that
// replaces it) or that ends the process. The test run in the copy is a stage
// of the calling test: it does its work only when `KIT_TEST_STAGE` names it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/process.hpp"

namespace desktop_kit::ui::testing {

// Whether this process runs `stage` for a calling test.
bool in_stage(std::string_view stage);

// Copies this program to `program` (its folder made first) and runs the
// stage `test` ("Suite.Name") in it with `env` added, to its end.
runtime::Result<runtime::process::Output> run_stage(const std::filesystem::path& program, const std::string& test,
                                                    const std::map<std::string, std::string>& env);

}  // namespace desktop_kit::ui::testing
