/*
 * Runs shell command lines through a pipe and collects their output and exit status. The search
 * for programs and the making of fixtures both go through that one function, with quoting to keep
 * a path a single shell word. A small generator adds noise that is the same for the same seed.
 */
#include "audio/tests/support/oracle.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <system_error>

#include <gtest/gtest.h>

namespace velmorin_audio::oracle {

Ran run(const std::string& command, bool with_stderr) {
  Ran ran;
  const std::string line = with_stderr ? command + " 2>&1" : command;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status, so it gives -1 like a failed popen or pclose.
  ran.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool have(std::string_view program) {
  return run("command -v " + quote(std::string(program)) + " >/dev/null").status == 0;
}

bool have_all(std::initializer_list<std::string_view> programs) {
  for (const std::string_view program : programs)
    if (!have(program)) return false;
  return true;
}

void must(const std::string& command) {
  const Ran ran = run(command, true);
  // A failed ASSERT returns from this function only, so the calling test goes on unless it checks
  // for the failure.
  ASSERT_EQ(ran.status, 0) << command << "\n" << ran.output;
}

std::string noise_bytes(std::size_t size, std::uint32_t seed) {
  std::string noise(size, '\0');
  std::uint32_t x = seed;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return noise;
}

}  // namespace velmorin_audio::oracle
