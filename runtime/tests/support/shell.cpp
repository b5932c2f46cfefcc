/*
 * Runs command lines through /bin/sh and reports failures in three degrees: as a returned result,
 * as an assertion result, or as a failure added to the running test. The other two helpers build
 * on shell().
 */
#include "runtime/tests/support/shell.hpp"

namespace runtime::testing {

runtime::Result<runtime::process::Output> shell(const std::string& command) {
  return runtime::process::Command("/bin/sh").args({"-c", command}).in(runtime::process::Stdio::Null).output();
}

::testing::AssertionResult succeeds(const std::string& command) {
  auto out = shell(command);
  if (!out) return ::testing::AssertionFailure() << "could not run " << command << ": " << out.error().full();
  if (!out->status.success()) {
    return ::testing::AssertionFailure() << command << " -> " << out->status.text() << "\n" << out->err;
  }
  return ::testing::AssertionSuccess();
}

std::string run(const std::string& command) {
  auto out = shell(command);
  if (!out) {
    ADD_FAILURE() << "could not run " << command << ": " << out.error().full();
    return {};
  }
  // The failure is not fatal: the test goes on with whatever the command printed.
  if (!out->status.success()) ADD_FAILURE() << command << " -> " << out->status.text() << "\n" << out->err;
  return out->out;
}

}  // namespace runtime::testing
