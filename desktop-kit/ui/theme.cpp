#include "desktop-kit/ui/theme.hpp"

#include <memory>

#include "runtime/async.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::theme {

namespace {

// Sends the scheme's match now and on every change, and never finishes, so the
// task below hears of the system for as long as the page lives. The query and
// the pending promise hang off the window: unreachable, the garbage collector
// takes both, and the web view then ends the script, and with it the watch.
constexpr const char* kWatchScheme =
    "const q = window.matchMedia('(prefers-color-scheme: light)');"
    "send(q.matches);"
    "q.addEventListener('change', (e) => send(e.matches));"
    "await new Promise((settle) => { window.kitColourScheme = { q, settle }; });";

runtime::async::Task<void> follow_system(std::shared_ptr<webui::render::Page> page, Theme theme,
                                         webui::Signal<bool> heard) {
  auto watch = page->evaluate(kWatchScheme);
  for (;;) {
    auto message = co_await watch.recv();
    if (!message || !message->is_boolean()) co_return;
    if (!theme.chosen.peek()) theme.light.set_if_changed(message->get<bool>());
    heard.set_if_changed(true);
  }
}

}  // namespace

void Theme::toggle() {
  // The look first: marked chosen before it turns, the page would be written
  // the old look for a moment before the new one.
  light.set(!light.peek());
  chosen.set(true);
}

Theme use_theme() {
  using namespace webui::render;
  auto& scope = use_scope();
  auto page = use_page();
  Theme& theme = use_hook<Theme>([] { return Theme{}; });
  // Whether the system's scheme has been heard. Until it is, or the user
  // chose, the page keeps the class its first-paint script gave it: a class
  // written from the default here would turn a light page dark for a moment.
  auto heard = use_signal<bool>([] { return false; });
  use_hook<bool>([&] {
    scope.spawn(follow_system(page, theme, heard));
    return true;
  });
  use_effect([page, light = theme.light, chosen = theme.chosen, heard] {
    const bool is_light = light.get();
    if (!heard.get() && !chosen.get()) return;
    page->evaluate(is_light ? "document.body.classList.toggle('light', true);"
                            : "document.body.classList.toggle('light', false);");
  });
  return theme;
}

std::string_view first_look_script() {
  return "document.body.classList.toggle('light', window.matchMedia('(prefers-color-scheme: light)').matches);";
}

}  // namespace desktop_kit::ui::theme
