#include "app/shortcuts.hpp"

#include <algorithm>

namespace velmorin::shortcuts {

namespace {

bool cmd_of(const webui::dom::Modifiers& m) { return m.ctrl || m.meta; }

using C = Command;
using H = Held;
using R = Repeat;

// The keys that want neither Control nor Meta come first and take a press
// whatever it holds; the letters after them belong to the Control rows when
// Control or Meta is held, and to the plain rows only without.
//
// Held keys repeat what moves by a step (the playhead, a split, the zoom, the
// folder's list), which a user holds to go on; a key that decides something
// (a split's review, a deletion, undo, an export) counts once, so a key held a
// little long does not race through the splits or the history.
constexpr Binding kBindings[] = {
    {"Space", H::Any, H::Any, C::Toggle},
    {"ArrowLeft", H::Any, H::Any, C::Back, R::Held},
    {"ArrowRight", H::Any, H::Any, C::Forward, R::Held},
    {"ArrowUp", H::Any, H::Any, C::PreviousFile, R::Held},
    {"ArrowDown", H::Any, H::Any, C::NextFile, R::Held},
    {"Home", H::Any, H::Any, C::ToStart},
    {"End", H::Any, H::Any, C::ToEnd},
    {"Tab", H::Any, H::No, C::NextSplit},
    {"Tab", H::Any, H::Yes, C::PreviousSplit},
    {"Enter", H::Yes, H::Any, C::FileDone},
    {"NumpadEnter", H::Yes, H::Any, C::FileDone},
    {"Enter", H::No, H::Any, C::KeepAndNext},
    {"NumpadEnter", H::No, H::Any, C::KeepAndNext},
    {"Backspace", H::Any, H::Any, C::DeleteSplit},
    {"Delete", H::Any, H::Any, C::DeleteSplit},
    {"Comma", H::Any, H::Any, C::SplitEarlier, R::Held},
    {"Period", H::Any, H::Any, C::SplitLater, R::Held},
    {"Equal", H::Any, H::Any, C::ZoomIn, R::Held},
    {"NumpadAdd", H::Any, H::Any, C::ZoomIn, R::Held},
    {"Minus", H::Any, H::Any, C::ZoomOut, R::Held},
    {"NumpadSubtract", H::Any, H::Any, C::ZoomOut, R::Held},
    {"Escape", H::Any, H::Any, C::Escape},
    {"KeyE", H::Yes, H::Yes, C::ExportDone},
    {"KeyE", H::Yes, H::No, C::ExportCurrent},
    {"KeyO", H::Yes, H::Yes, C::OpenFolder},
    {"KeyO", H::Yes, H::No, C::OpenRecording},
    {"KeyU", H::Yes, H::Any, C::AskUrl},
    {"KeyZ", H::Yes, H::Yes, C::Redo},
    {"KeyZ", H::Yes, H::No, C::Undo},
    {"KeyA", H::No, H::Any, C::AbToggle},
    {"KeyC", H::No, H::Any, C::ReplaySplit},
    {"KeyF", H::No, H::Any, C::ToggleFlag},
    {"KeyG", H::No, H::Any, C::ToggleSilence},
    {"KeyM", H::No, H::Any, C::AddSplit},
    {"KeyP", H::No, H::Any, C::TogglePreview},
    {"KeyR", H::No, H::Any, C::Rename},
    {"KeyS", H::No, H::Any, C::SnapSplit},
    {"KeyT", H::No, H::Any, C::EditTitle},
    {"KeyX", H::No, H::Any, C::ToggleDrop},
};

struct Name {
  std::string_view code;
  std::string_view text;
};

// The key without its modifiers, as the texts write it. Two codes of one key
// (the main block's and the keypad's) read the same.
constexpr Name kNames[] = {
    {"Space", "Space"},   {"ArrowLeft", "←"},  {"ArrowRight", "→"},     {"ArrowUp", "↑"},
    {"ArrowDown", "↓"},   {"Home", "Home"},    {"End", "End"},          {"Tab", "Tab"},
    {"Enter", "Enter"},   {"NumpadEnter", "Enter"}, {"Backspace", "⌫"}, {"Delete", "⌦"},
    {"Comma", ","},       {"Period", "."},     {"Equal", "+"},          {"NumpadAdd", "+"},
    {"Minus", "−"},       {"NumpadSubtract", "−"}, {"Escape", "Esc"},   {"KeyA", "A"},
    {"KeyC", "C"},        {"KeyE", "E"},       {"KeyF", "F"},           {"KeyG", "G"},
    {"KeyM", "M"},        {"KeyO", "O"},       {"KeyP", "P"},           {"KeyR", "R"},
    {"KeyS", "S"},        {"KeyT", "T"},       {"KeyU", "U"},           {"KeyX", "X"},
    {"KeyZ", "Z"},
};

constexpr std::string_view name_of(std::string_view code) {
  for (const Name& n : kNames) {
    if (n.code == code) return n.text;
  }
  return {};
}

// A binding whose key has no name would give a text an empty key.
static_assert(std::ranges::all_of(kBindings, [](const Binding& b) { return !name_of(b.code).empty(); }),
              "every bound key needs its name in kNames");

bool fits(Held wanted, bool held) { return wanted == Held::Any || (wanted == Held::Yes) == held; }

}  // namespace

std::span<const Binding> bindings() { return kBindings; }

const Binding* find(std::string_view code, const webui::dom::Modifiers& modifiers) {
  for (const Binding& b : kBindings) {
    if (b.code == code && fits(b.cmd, cmd_of(modifiers)) && fits(b.shift, modifiers.shift)) return &b;
  }
  return nullptr;
}

std::string_view name(std::string_view code) { return name_of(code); }

std::string label(const Binding& binding) {
  std::string text;
  if (binding.shift == Held::Yes) text += kShift;
  if (binding.cmd == Held::Yes) text += kCmd;
  text += name_of(binding.code);
  return text;
}

std::string label(std::string_view code, webui::dom::Modifiers modifiers) {
  const Binding* b = find(code, modifiers);
  return b ? label(*b) : std::string();
}

}  // namespace velmorin::shortcuts
