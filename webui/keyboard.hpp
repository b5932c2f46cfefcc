// A key press as the window reads it from the toolkit, made into the key-down
// event the page would have reported for it: the physical key's UI Events
// "code" from its hardware key code (the Linux input scan code plus 8, as X11
// and Wayland both hand it over), the logical key from the key value the
// layout gave it, and the modifiers held, the pressed one among them as the
// page counts it.
//
// Threads: any.
#pragma once

#include <string_view>

#include "webui/dom.hpp"

namespace webui::keyboard {

struct Press {
  unsigned hardware_keycode = 0;
  unsigned keyval = 0;  // the toolkit's key value (GDK_KEY_*)
  unsigned state = 0;   // the toolkit's modifier mask before the press
  bool repeat = false;  // the key was down already (the keyboard repeats it)
};

// "Unidentified" for a key the table does not know.
std::string_view code(unsigned hardware_keycode);

dom::Event key_down(const Press& press);

}  // namespace webui::keyboard
