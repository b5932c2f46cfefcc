// A fresh folder per test, removed with everything in it at the end.
#pragma once

#include "runtime/tests/support/scratch.hpp"

namespace velmorin_core::testing {

using TempDir = runtime::testing::ScratchDir;

}  // namespace velmorin_core::testing
