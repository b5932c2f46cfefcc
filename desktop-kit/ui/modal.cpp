#include "desktop-kit/ui/modal.hpp"

#include "webui/render.hpp"

namespace desktop_kit::ui::modal {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

}  // namespace

Hooks use_modal() {
  auto pressed = webui::render::use_hook<std::shared_ptr<bool>>([] { return std::make_shared<bool>(false); });
  return {pressed};
}

Element frame(const Hooks& hooks, Parts parts) {
  auto pressed_inside = hooks.pressed_inside;
  auto on_close = parts.on_close;

  auto close = el("button")
                   .cls(parts.classes.close)
                   .attr("title", parts.close_title)
                   .on("click", [on_close](Event&) { on_close(); });
  if (parts.close_keys) close.on("keydown", parts.close_keys);
  close.text("×");

  auto window = parts.window;
  window.cls(parts.classes.window)
      .on("click", [](Event& e) { e.stop_propagation(); })
      .on("mousedown", [pressed_inside](Event& e) {
        *pressed_inside = true;
        e.stop_propagation();
      });
  window.child(el("div").cls(parts.classes.head).add(el("h2").text(parts.title), close));
  for (auto& part : parts.content) window.child(std::move(part));

  return webui::dom::fragment({
      el("style").text(std::string(stylesheet())),
      el("div")
          .cls("kit-modal-backdrop " + parts.classes.backdrop)
          .on("mousedown", [pressed_inside](Event&) { *pressed_inside = false; })
          .on("click",
              [pressed_inside, on_close](Event&) {
                // A click's press came first: one begun in the window ends
                // here only when the pointer was dragged out of it. A click
                // no press came before (one the page's script made) is the
                // backdrop's own.
                if (*pressed_inside) return;
                on_close();
              })
          .child(window),
  });
}

}  // namespace desktop_kit::ui::modal
