// The modal window every window over a dimmed page shares: the kit's
// settings window, assistant connect window and file picker, and the
// applications' own dialogs. It draws the backdrop, the window's head with
// its title and "×", and the content below; a click on the backdrop closes
// it only when its press began on the backdrop too (a text
// selection dragged out of a field ends on the backdrop and must not close
// the window it was made in). Each window keeps its own class names beside
// the shared "kit-modal-backdrop"; the close callback is the owner's, which
// gives the keyboard focus back to its root.
//
// Threads: UI thread only (hooks run in a component's render).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webui/dom.hpp"

namespace desktop_kit::ui::modal {

// What the frame keeps while its component is mounted.
struct Hooks {
  // Whether the last press began inside the window.
  std::shared_ptr<bool> pressed_inside;
};
// Call at the top of every render of the window's component, open or closed.
Hooks use_modal();

// The class names of one kind of window.
struct Classes {
  std::string backdrop;
  std::string window;
  std::string head;
  std::string close;
};

struct Parts {
  Classes classes;
  std::string title;
  // The "×" button's tooltip.
  std::string close_title;
  // The window element with its own handlers; the frame gives it its class,
  // its head and the content.
  webui::dom::Tag window = webui::dom::el("div");
  std::vector<webui::dom::Element> content;
  webui::dom::Callback<> on_close;
  // The "×" button's key handler, if it needs one.
  webui::dom::Handler close_keys;
};

// The backdrop with the window in it, after the shared stylesheet.
webui::dom::Element frame(const Hooks& hooks, Parts parts);

// The rules every modal window shares: the kit's three windows share their
// backdrop's look too, while an application's dialogs keep their own colours
// and layer under their own class. It is "modal.css" beside this header,
// carried in the program byte for byte (cmake/embed.cmake).
std::string_view stylesheet();

}  // namespace desktop_kit::ui::modal
