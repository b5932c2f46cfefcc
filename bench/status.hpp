// What the benchmarks read of their own process (or of another, by its id):
// fields of /proc/PID/status.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status (or /proc/`process`/status) in kB ("VmRSS",
// "VmHWM"); -1 when absent.
inline long status_kb(const std::string& field, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace bench
