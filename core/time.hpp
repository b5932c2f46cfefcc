// The two time texts shown to the user and written into assistant results:
// compact labels (`fmt_short`) and exact positions (`fmt_precise`).
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace velmorin_core::time {

// "m:ss", from one hour on "h:mm:ss".
std::string fmt_short(double seconds);
// "mm:ss.mmm", from one hour on "h:mm:ss.mmm".
std::string fmt_precise(double seconds);

}  // namespace velmorin_core::time
