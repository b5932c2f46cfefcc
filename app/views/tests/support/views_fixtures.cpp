/*
 * Drives the editor's views for tests, in the headless document or a real window. The helpers
 * build the root view over a fixture's editor, and turn() and turn_until() let pending work of the
 * UI context run before a test reads the result. The rest finds tabs, moves the focus, opens
 * dialogs and makes splits.
 */
#include "app/views/tests/support/views_fixtures.hpp"

#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/async.hpp"

namespace views_test {

void turn(std::chrono::milliseconds length) {
  // The coroutine reads length from the lambda object, a temporary that lives until this statement
  // ends. block_on finishes the task within it; a task kept for later would read a dead capture.
  runtime::async::block_on([length]() -> runtime::async::Task<void> { co_await runtime::async::sleep(length); }());
}

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the clock, so one that came true during the last turn counts
  // even when the limit has passed.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    turn();
  }
  return true;
}

webui::dom::Element root_view(const editor_test::Editor& editor) {
  return webui::dom::component(velmorin::views::App,
                               velmorin::views::AppProps{editor.app, std::vector<std::string>{"velmorin"}});
}

runtime::Result<std::unique_ptr<webui::testing::TestWindow>> real_window(const editor_test::Editor& editor,
                                                                        const std::filesystem::path& folder) {
  auto opened = webui::testing::open_window(root_view(editor));
  // A window that failed to open goes back to the caller as the error, before the editor is
  // touched.
  if (!opened) return opened;
  editor.app->open(folder);
  (*opened)->focus();
  return opened;
}

std::string focused_class(webui::testing::TestWindow& window) {
  return webui::testing::value(window.eval("return document.activeElement.className;"));
}

Window::Window() {
  // editor is declared before doc, so it is ready for the root view here and is destroyed after
  // the document.
  doc = std::make_unique<webui::headless::Document>(root_view(editor));
  turn();
}

// Matches the whole text of the tab; an unknown label gives an empty Node.
webui::headless::Node Window::tab(const std::string& label) {
  for (auto& node : doc->by_class("kit-tab")) {
    if (node.text() == label) return node;
  }
  return {};
}

void open_dialog(velmorin::state::App& app, const velmorin::views::modals::Open& dialog,
                 const std::filesystem::path& recording) {
  namespace modals = velmorin::views::modals;
  // One overload for each alternative of the variant, from which std::visit picks by what dialog
  // holds. The empty alternative records a test failure and opens nothing.
  struct Opener {
    velmorin::state::App& app;
    const std::filesystem::path& recording;
    void operator()(std::monostate) const { ADD_FAILURE() << "no dialog to open"; }
    void operator()(modals::Paste) const { app.ask_tracklist(); }
    void operator()(modals::Link) const { app.ask_url(); }
    void operator()(modals::Delete) const { app.ask_delete(recording); }
    void operator()(modals::Assistant) const { app.open_mcp_dialog(); }
    void operator()(modals::Picker) const { app.open_picker(); }
  };
  std::visit(Opener{app, recording}, dialog);
}

void Window::focus(webui::headless::Node node) {
  (void)webui::dom::Mounted(doc->renderer().page_handle(), node.id()).set_focus();
}

velmorin_core::edit::Split split_at(std::uint64_t at, velmorin_core::edit::SplitState state,
                                    std::optional<float> silence_secs) {
  velmorin_core::edit::Split split;
  split.at = at;
  split.state = state;
  split.silence_secs = silence_secs;
  return split;
}

}  // namespace views_test
