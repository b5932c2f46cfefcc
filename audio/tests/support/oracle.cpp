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
  ran.status = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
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

Scratch::Scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmorin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void must(const std::string& command) {
  const Ran ran = run(command, true);
  ASSERT_EQ(ran.status, 0) << command << "\n" << ran.output;
}

CacheHome::CacheHome(const std::filesystem::path& dir) {
  if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
  ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
}

CacheHome::~CacheHome() {
  if (old_) {
    ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace velmorin_audio::oracle
