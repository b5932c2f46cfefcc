// Bytes from the operating system's random source (getrandom), for the
// secrets and identifiers that must not be guessable: tokens, install ids.
// Safe from any thread.
#pragma once

#include <span>

namespace runtime::random {

// Fills `out` with random bytes; false when the source fails (then `out` holds
// nothing usable).
bool fill(std::span<unsigned char> out);

}  // namespace runtime::random
