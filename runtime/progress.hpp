// How long work tells how far it has come: it calls its caller's `Progress`
// with the fraction done, from 0 to 1. Which thread calls it and how often is
// each work's own contract.
#pragma once

#include <functional>

namespace runtime {

using Progress = std::function<void(float)>;

}  // namespace runtime
