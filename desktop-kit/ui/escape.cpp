#include "desktop-kit/ui/escape.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "runtime/async.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::escape {

std::atomic<std::size_t> NEXT{0};

namespace {

// The page keeps the listener under `window.{name}`, so that a later script
// finds the one to take away. A listener left there by an earlier run of the
// same name is replaced, never doubled. The script stays pending so that its
// channel to the host stays open; its promise hangs off the listener, since
// the garbage collector takes an unreachable one and the web view then ends
// the script, and with it every later Escape. Taking the listener away
// settles the promise and so ends the script.
std::string install_script(const std::string& name) {
  return fmt::format(
      "if (window.{0}) {{ window.removeEventListener('keydown', window.{0}); window.{0}.settle?.(); }}"
      "await new Promise((settle) => {{"
      "window.{0} = (e) => {{ if (e.key === 'Escape') send(true); }};"
      "window.{0}.settle = settle;"
      "window.addEventListener('keydown', window.{0});"
      "}});",
      name);
}

std::string remove_script(const std::string& name) {
  return fmt::format(
      "if (window.{0}) {{ window.removeEventListener('keydown', window.{0}); const settle = window.{0}.settle;"
      " delete window.{0}; settle?.(); }}",
      name);
}

struct Listener {
  std::string name;
  // The latest render's callback: the task outlives renders.
  std::shared_ptr<webui::dom::Callback<>> on_escape = std::make_shared<webui::dom::Callback<>>();
};

runtime::async::Task<void> listen(std::shared_ptr<webui::render::Page> page, std::string name,
                                  std::shared_ptr<webui::dom::Callback<>> on_escape) {
  auto presses = page->evaluate(install_script(name));
  for (;;) {
    auto message = co_await presses.recv();
    if (!message || !message->is_boolean()) co_return;
    (*on_escape)();
  }
}

}  // namespace

void use_escape(webui::dom::Callback<> on_escape) {
  using namespace webui::render;
  auto page = use_page();
  auto& scope = use_scope();
  auto& listener = use_hook<Listener>([&] {
    Listener made{.name = fmt::format("_kitEscape{}", NEXT.fetch_add(1))};
    scope.spawn(listen(page, made.name, made.on_escape));
    return made;
  });
  *listener.on_escape = std::move(on_escape);
  use_drop([page, name = listener.name] { page->evaluate(remove_script(name)); });
}

}  // namespace desktop_kit::ui::escape
