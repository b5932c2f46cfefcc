/*
 * Turns a toolkit key press into the "keydown" event a page would report, so that it can be
 * dispatched without the page. `key_down` looks at the press twice: the key value, which depends
 * on layout and modifiers, becomes `key`, while the hardware code, which depends on the physical
 * key, becomes `code`. Shift with the A key on a US layout thus gives "A" and "KeyA". Modifiers
 * come last, because they depend on the finished `key`. Nothing here keeps state between presses,
 * and what can't be mapped reads as "Unidentified".
 */
#include "webui/keyboard.hpp"

#include <array>
#include <string>
#include <utility>

#include <gdk/gdk.h>

namespace webui::keyboard {

namespace {

// The toolkit's hardware key codes are the Linux input scan codes plus 8.
constexpr unsigned kScanOffset = 8;

// F1 to F24, which are both their keys' codes and their "key" values.
constexpr std::string_view kFunctionKeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                              "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                              "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// UI Events "code" values by Linux input scan code (KEY_* of
// linux/input-event-codes.h); the gaps are keys without one here.
constexpr auto kCodes = [] {
  // The highest scan code filled below is F24's, 183 + 11 = 194, hence 195 entries. Entries left
  // unset stay empty views, which `code` takes as having no name. The table is built at compile
  // time, so an index past the end fails the build.
  std::array<std::string_view, 195> c{};
  const std::string_view row_q[] = {"KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP"};
  const std::string_view row_a[] = {"KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL"};
  const std::string_view row_z[] = {"KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM"};
  const std::string_view digits[] = {"Digit1", "Digit2", "Digit3", "Digit4", "Digit5",
                                     "Digit6", "Digit7", "Digit8", "Digit9", "Digit0"};
  // The digit row starts with 1 and ends with 0, so "Digit0" lands on scan code 2 + 9 = 11.
  for (unsigned i = 0; i < 10; ++i) c[2 + i] = digits[i];
  for (unsigned i = 0; i < 10; ++i) c[16 + i] = row_q[i];
  for (unsigned i = 0; i < 9; ++i) c[30 + i] = row_a[i];
  for (unsigned i = 0; i < 7; ++i) c[44 + i] = row_z[i];
  for (unsigned i = 0; i < 10; ++i) c[59 + i] = kFunctionKeys[i];
  // Function keys sit in three separate runs: F1 to F10 at 59 to 68, F11 and F12 here, and F13 to
  // F24 from 183.
  c[87] = kFunctionKeys[10];
  c[88] = kFunctionKeys[11];
  for (unsigned i = 0; i < 12; ++i) c[183 + i] = kFunctionKeys[12 + i];
  const std::pair<unsigned, std::string_view> rest[] = {
      {1, "Escape"},
      {12, "Minus"},
      {13, "Equal"},
      {14, "Backspace"},
      {15, "Tab"},
      {26, "BracketLeft"},
      {27, "BracketRight"},
      {28, "Enter"},
      {29, "ControlLeft"},
      {39, "Semicolon"},
      {40, "Quote"},
      {41, "Backquote"},
      {42, "ShiftLeft"},
      {43, "Backslash"},
      {51, "Comma"},
      {52, "Period"},
      {53, "Slash"},
      {54, "ShiftRight"},
      {55, "NumpadMultiply"},
      {56, "AltLeft"},
      {57, "Space"},
      {58, "CapsLock"},
      {69, "NumLock"},
      {70, "ScrollLock"},
      {71, "Numpad7"},
      {72, "Numpad8"},
      {73, "Numpad9"},
      {74, "NumpadSubtract"},
      {75, "Numpad4"},
      {76, "Numpad5"},
      {77, "Numpad6"},
      {78, "NumpadAdd"},
      {79, "Numpad1"},
      {80, "Numpad2"},
      {81, "Numpad3"},
      {82, "Numpad0"},
      {83, "NumpadDecimal"},
      {86, "IntlBackslash"},
      {89, "IntlRo"},
      {96, "NumpadEnter"},
      {97, "ControlRight"},
      {98, "NumpadDivide"},
      {99, "PrintScreen"},
      {100, "AltRight"},
      {102, "Home"},
      {103, "ArrowUp"},
      {104, "PageUp"},
      {105, "ArrowLeft"},
      {106, "ArrowRight"},
      {107, "End"},
      {108, "ArrowDown"},
      {109, "PageDown"},
      {110, "Insert"},
      {111, "Delete"},
      {113, "AudioVolumeMute"},
      {114, "AudioVolumeDown"},
      {115, "AudioVolumeUp"},
      {117, "NumpadEqual"},
      {119, "Pause"},
      {121, "NumpadComma"},
      {124, "IntlYen"},
      {125, "OSLeft"},
      {126, "OSRight"},
      {127, "ContextMenu"},
  };
  for (const auto& [scan, name] : rest) c[scan] = name;
  return c;
}();

// The named keys' "key" values; a key value not named here is the character
// it types, when it types one.
std::string_view named(unsigned keyval) {
  switch (keyval) {
    // Shift+Tab's key value (ISO_Left_Tab) the page reads as
    // "Unidentified", and so does this.
    case GDK_KEY_Tab:
    case GDK_KEY_KP_Tab:
      return "Tab";
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return "Enter";
    case GDK_KEY_Escape:
      return "Escape";
    case GDK_KEY_BackSpace:
      return "Backspace";
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
      return "Delete";
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
      return "Insert";
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      return "Home";
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
      return "End";
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
      return "PageUp";
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
      return "PageDown";
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return "ArrowLeft";
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return "ArrowRight";
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return "ArrowUp";
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return "ArrowDown";
    // Keypad 5 with Num Lock off. With it on, the keypad digits have key values of their own,
    // which are not named here and come out of `key_of` as the digit typed.
    case GDK_KEY_KP_Begin:
      return "Clear";
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
      return "Shift";
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
      return "Control";
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
      return "Alt";
    case GDK_KEY_ISO_Level3_Shift:
      return "AltGraph";
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
      return "Meta";
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
      return "Super";
    case GDK_KEY_Caps_Lock:
      return "CapsLock";
    case GDK_KEY_Num_Lock:
      return "NumLock";
    case GDK_KEY_Scroll_Lock:
      return "ScrollLock";
    case GDK_KEY_Menu:
      return "ContextMenu";
    case GDK_KEY_Pause:
      return "Pause";
    case GDK_KEY_Print:
      return "PrintScreen";
    default:
      break;
  }
  // The toolkit numbers F1 to F24 consecutively, so the distance from F1 is the index: F13 gives
  // 12.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return kFunctionKeys[keyval - GDK_KEY_F1];
  // Empty tells `key_of` to try the character instead.
  return {};
}

// Names go first, so that keys such as Enter or Escape don't depend on whether the toolkit also
// gives them a control character.
std::string key_of(unsigned keyval) {
  if (auto name = named(keyval); !name.empty()) return std::string(name);
  const gunichar c = gdk_keyval_to_unicode(keyval);
  // The toolkit returns 0 for a key value without a character, so the first test covers that case
  // along with the control characters.
  if (c < 0x20 || c == 0x7f || !g_unichar_validate(c)) return "Unidentified";
  char utf8[6];
  // GLib writes up to six bytes and no terminating zero, so the string has to be built from the
  // returned length: "é" takes two bytes.
  return std::string(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
}

}  // namespace

// The result views static storage, so callers may keep it.
std::string_view code(unsigned hardware_keycode) {
  // The lower bound has to be tested first, since the unsigned subtraction would wrap around. Code
  // 38 becomes scan code 30, "KeyA"; 202 is the last one inside the table.
  if (hardware_keycode < kScanOffset || hardware_keycode - kScanOffset >= kCodes.size()) return "Unidentified";
  const auto c = kCodes[hardware_keycode - kScanOffset];
  return c.empty() ? "Unidentified" : c;
}

dom::Event key_down(const Press& press) {
  dom::Event e;
  e.kind = "keydown";
  e.key = key_of(press.keyval);
  e.code = std::string(code(press.hardware_keycode));
  e.repeat = press.repeat;
  // The toolkit's mask is the one before this press; the page counts a
  // modifier key as held in its own key-down.
  const std::string_view key = e.key;
  // Pressing Shift alone arrives without the shift bit in `state`, so the name sets it; a
  // following A carries the bit itself. Both left and right keys match, as `named` gives them one
  // name.
  e.modifiers.shift = (press.state & GDK_SHIFT_MASK) != 0 || key == "Shift";
  e.modifiers.ctrl = (press.state & GDK_CONTROL_MASK) != 0 || key == "Control";
  // AltGr is named "AltGraph", so its own press doesn't count as Alt through the name.
  e.modifiers.alt = (press.state & GDK_MOD1_MASK) != 0 || key == "Alt";
  // The page counts Super as no modifier, and its key as "Super" on "OSLeft".
  e.modifiers.meta = (press.state & GDK_META_MASK) != 0 || key == "Meta";
  return e;
}

}  // namespace webui::keyboard
