// What the benchmarks share: shell words and commands, medians of interleaved
// runs, the CPU time of the calling thread and of a process tree, and the
// machine's load, which says how comparable the figures are.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bench {

inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command, returning its exit status and what it wrote (both streams).
inline std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  return {::pclose(pipe), out};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return NAN;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The CPU time the calling thread has used, in milliseconds: on a shared
// machine it says what a piece of work cost better than the wall clock does.
inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// ---- A process tree's CPU time, from /proc

// The processes `root` started, and theirs, with `root` first.
inline std::vector<pid_t> tree_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [process, parent] : parents)
      if (parent == tree[i]) tree.push_back(process);
  }
  return tree;
}

// The user and system time `process` has used, in seconds.
inline double cpu_of(pid_t process) {
  std::ifstream in(fmt::format("/proc/{}/stat", process));
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 of the line: utime and stime.
  for (int i = 3; i <= 15; ++i) {
    fields >> field;
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

inline double tree_cpu(pid_t root) {
  double total = 0;
  for (pid_t p : tree_of(root)) total += cpu_of(p);
  return total;
}

// The goals of one run: each is checked where its figure is printed, and one
// missed makes the run end non-zero, so that a script sees it as well as a
// reader.
class Goals {
 public:
  // The end of the figure's line: nothing when `met`, "  MISSED" when not.
  const char* mark(bool met) {
    if (!met) ++missed_;
    return met ? "" : "  MISSED";
  }
  // The exit status: 0 when every goal was met; otherwise 1, after a last
  // line saying how many were missed.
  int status() const {
    if (missed_ == 0) return 0;
    fmt::print("\nMISSED: {} goal{} above\n", missed_, missed_ == 1 ? "" : "s");
    std::fflush(stdout);
    return 1;
  }

 private:
  int missed_ = 0;
};

// The machine's load averages: the figures are only comparable at like loads.
inline std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("load {} {} {}", one, five, fifteen);
}

// The build the figures were measured on: the benchmarks are built like the
// program `./dev run` gives users, and a figure read apart from its build is
// easily taken for the wrong one.
#ifndef VELMORIN_BUILD_TYPE
#error "bench/CMakeLists.txt names the build each benchmark is made with"
#endif
inline std::string build() {
  return fmt::format("{} build, {}", VELMORIN_BUILD_TYPE, VELMORIN_BUILD_FLAGS);
}

inline void print_build() {
  fmt::print("({})\n", build());
  std::fflush(stdout);
}

// Points the home folder, the XDG folders and the library at sub-folders of
// `dir`, so that the program a benchmark runs keeps its analysis cache,
// preferences and library items with the fixtures and never with the user's.
inline void keep_state_in(const std::filesystem::path& dir) {
  for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                  {"XDG_CACHE_HOME", "cache"}, {"XDG_DATA_HOME", "data"},
                                  {"LUNDERBY_LIBRARY", "library"}}) {
    ::setenv(name, (dir / sub).c_str(), 1);
  }
}

}  // namespace bench
