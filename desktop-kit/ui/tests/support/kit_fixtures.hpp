// What the kit's views' tests share: a turn of the UI context, a whole file
// read back, and a stand-in for the desktop's opener.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/tests/support/scratch.hpp"

namespace desktop_kit::ui::testing {

// Lets the UI context run what is ready, and a moment more.
void turn();

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// "xdg-open" first on PATH for the fixture's life: it writes down each path
// or address it was given, one a line (child processes inherit it too).
class StubOpener {
 public:
  StubOpener();
  // Everything opened so far.
  std::string opened() const { return read_file(record_); }
  // Waits up to 10 s for something to have been opened.
  std::string wait() const;

 private:
  runtime::testing::ScratchDir dir_;
  std::filesystem::path record_ = dir_ / "opened.txt";
  runtime::testing::EnvScope record_env_;
  runtime::testing::EnvScope path_;
};

}  // namespace desktop_kit::ui::testing
