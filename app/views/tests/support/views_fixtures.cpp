#include "app/views/tests/support/views_fixtures.hpp"

#include "runtime/async.hpp"

namespace views_test {

void turn(std::chrono::milliseconds length) {
  runtime::async::block_on([length]() -> runtime::async::Task<void> { co_await runtime::async::sleep(length); }());
}

bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    turn();
  }
  return true;
}

Window::Window() {
  doc = std::make_unique<webui::headless::Document>(webui::dom::component(
      velmorin::views::App, velmorin::views::AppProps{editor.app, std::vector<std::string>{"velmorin"}}));
  turn();
}

webui::headless::Node Window::tab(const std::string& label) {
  for (auto& node : doc->by_class("kit-tab")) {
    if (node.text() == label) return node;
  }
  return {};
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
