#include "app/views/dialogs.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "runtime/async.hpp"
#include "runtime/text.hpp"
#include "webui/render.hpp"

namespace velmorin::views::dialogs {

namespace {

namespace fs = std::filesystem;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

runtime::async::Task<void> focus(webui::dom::Mounted element) {
  // Nothing to report: the dialog works without the focus, only less handily.
  (void)co_await element.set_focus();
}

// Enter on a button activates that button; the box must not also take it as
// its confirm key.
void keep_enter(Event& e) {
  if (e.key == "Enter") e.stop_propagation();
}

}  // namespace

FrameHooks use_frame() {
  // Set by a press on the backdrop itself; a press inside the box (a text
  // selection dragged out of it) leaves it unset, so its click closes nothing.
  auto pressed = webui::render::use_hook<std::shared_ptr<bool>>([] { return std::make_shared<bool>(false); });
  return {pressed, &webui::render::use_scope()};
}

webui::dom::Handler focus_when_mounted(const FrameHooks& hooks) {
  return [scope = hooks.scope](Event& e) { scope->spawn(focus(e.mounted)); };
}

Element frame(const FrameHooks& hooks, Frame parts) {
  auto pressed_outside = hooks.pressed_outside;
  auto close = parts.close;

  auto actions = el("div").cls("modal-actions");
  actions.add(el("button")
                  .on("click", [close](Event&) { close(); })
                  .on("keydown", keep_enter)
                  .add(webui::dom::text("Cancel"), el("kbd").text("Esc")),
              parts.confirm);

  auto body = el("div").cls("modal-body");
  for (auto& part : parts.content) body.child(part);
  body.child(actions);

  auto box = el("div").cls("modal");
  box.on("click", [](Event& e) { e.stop_propagation(); })
      .on("mousedown", [pressed_outside](Event& e) {
        *pressed_outside = false;
        e.stop_propagation();
      });
  if (parts.box_keys) {
    box.attr("tabindex", "0").on("keydown", parts.box_keys).on("mounted", focus_when_mounted(hooks));
  }
  box.add(el("div").cls("modal-head").add(el("h2").text(parts.title),
                                           el("button")
                                               .cls("modal-close")
                                               .attr("title", "Close")
                                               .on("click", [close](Event&) { close(); })
                                               .on("keydown", keep_enter)
                                               .text("×")),
          body);

  return el("div")
      .cls("modal-backdrop")
      .on("mousedown", [pressed_outside](Event&) { *pressed_outside = true; })
      .on("click",
          [pressed_outside, close](Event&) {
            if (!std::exchange(*pressed_outside, false)) return;
            close();
          })
      .child(box);
}

Element DeleteDialog() {
  auto& app = webui::render::use_context<state::App>();
  auto hooks = use_frame();
  auto target = app.delete_target.get();
  if (!target) return webui::dom::empty();
  std::string name = target->has_filename() ? runtime::text::lossy_utf8(target->filename().string()) : "";
  bool has_splits = app.cutlist.with([&](const auto& c) {
    auto it = c.recordings.find(name);
    return it != c.recordings.end() && !it->second.splits.empty();
  });
  std::string text = "The file goes to the system Trash, so you can still restore it from there.";
  if (has_splits) text += " Its splits and titles in Velmorin are removed.";
  text += " Tracks you already exported are not touched.";

  auto close = [app]() mutable {
    app.delete_target.set(std::nullopt);
    app.focus_root();
  };
  auto confirm = [app]() mutable {
    auto path = app.delete_target.peek();
    app.delete_target.set(std::nullopt);
    app.focus_root();
    if (path) app.delete_recording(*path);
  };
  return frame(hooks, {
      .title = "Move to the Trash?",
      .content = {el("p").cls("delete-name").text(name), el("p").cls("dim").text(text)},
      .confirm = el("button")
                     .cls("danger")
                     .on("click", [confirm](Event&) mutable { confirm(); })
                     .add(webui::dom::text("Move to Trash"), el("kbd").text("Enter")),
      .close = close,
      .box_keys =
          [close, confirm](Event& e) mutable {
            e.stop_propagation();
            if (e.key == "Escape") {
              close();
            } else if (e.key == "Enter") {
              confirm();
            }
          },
  });
}

}  // namespace velmorin::views::dialogs
