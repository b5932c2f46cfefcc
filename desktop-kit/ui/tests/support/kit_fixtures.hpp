// What the kit's views' tests share: the names they speak in, a turn of the
// UI context, a whole file read back, and a stand-in for the desktop's opener.
// A test takes them all with `using namespace desktop_kit::ui::testing;`.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/tests/support/scratch.hpp"
#include "webui/dom.hpp"
#include "webui/headless.hpp"
#include "webui/reactive.hpp"

namespace desktop_kit::ui::testing {

using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;
using webui::Signal;
using webui::dom::Callback;
using webui::dom::el;
using webui::dom::Element;
using webui::headless::Document;
using webui::headless::Node;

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
