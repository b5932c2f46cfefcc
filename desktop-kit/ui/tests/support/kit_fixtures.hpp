// What the kit's views' tests share: the names they speak in, a turn of the
// UI context, the wait for what the views gave the document writer, a hold on
// that writer, a whole file read back, and a stand-in for the desktop's
// opener. A test takes them all with `using namespace desktop_kit::ui::testing;`.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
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

// Waits until the process's document writer has run what it was given, then
// lets the UI context run what is ready (the outcomes that came back), and
// again while a turn found something to run: a task that a turn starts may
// give the writer work of its own. Works under virtual time too: it sleeps on
// no clock.
void settle();

// Keeps the process's document writer busy from its making until `release`
// (or its end): what the views give the writer meanwhile waits behind it, so
// a test sees the UI thread go on before anything was written.
class WriterHold {
 public:
  WriterHold();
  ~WriterHold();
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;
  // Returns once the writer has taken the hold.
  void taken();
  void release();

 private:
  // Shared with the writer's job, which may outlive the hold.
  struct Gate {
    std::promise<void> taken;
    std::promise<void> released;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::future<void> taken_ = gate_->taken.get_future();
  bool open_ = true;
};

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
