// Shell commands of a test's own making (sox, ffmpeg, python3, cp), run with
// /bin/sh and standard input empty: the one runner of the tests of every unit
// that has no runner of its own reasons.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "runtime/error.hpp"
#include "runtime/process.hpp"

namespace runtime::testing {

// Runs `command` to its end; no test fails here (the exit status is the
// caller's to judge).
runtime::Result<runtime::process::Output> shell(const std::string& command);

// Whether `command` ran and exited with 0; else why not, with what it wrote
// to standard error. For ASSERT_TRUE and EXPECT_TRUE.
::testing::AssertionResult succeeds(const std::string& command);

// Runs `command`; fails the test unless it exits with 0. Its standard output.
std::string run(const std::string& command);

}  // namespace runtime::testing
