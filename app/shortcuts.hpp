// The keyboard shortcuts of the main window as one table: which physical key
// (UI Events "code") with which modifiers asks for which command, whether a
// held key's repeated presses ask again, and how the key reads in the texts.
// Every text that names a key spells it through `label`, so a text never names
// a key the table lacks; the window's key handler (the views' keyboard map)
// performs the commands. It lies below the views so that the editor state's
// own messages can name keys too.
//
// Threads: any; the table is constant.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "webui/dom.hpp"

namespace velmorin::shortcuts {

// What a binding asks of a modifier: either state, held, or not held.
enum class Held { Any, Yes, No };

// What a key asks for; the keyboard map performs each.
enum class Command {
  Toggle,
  Back,
  Forward,
  PreviousFile,
  NextFile,
  ToStart,
  ToEnd,
  NextSplit,
  PreviousSplit,
  FileDone,
  KeepAndNext,
  DeleteSplit,
  SplitEarlier,
  SplitLater,
  ZoomIn,
  ZoomOut,
  Escape,
  ExportDone,
  ExportCurrent,
  OpenFolder,
  OpenRecording,
  AskUrl,
  Redo,
  Undo,
  AbToggle,
  ReplaySplit,
  ToggleFlag,
  ToggleSilence,
  AddSplit,
  TogglePreview,
  Rename,
  SnapSplit,
  EditTitle,
  ToggleDrop,
};

// Whether the presses a held key repeats ask for the command again, or only
// its first press counts.
enum class Repeat { Once, Held };

struct Binding {
  std::string_view code;
  // Control or Meta, and Shift.
  Held cmd = Held::Any;
  Held shift = Held::Any;
  Command command;
  Repeat repeat = Repeat::Once;
};

// Every binding, the first that fits a press taking it.
std::span<const Binding> bindings();

// The binding a press of `code` with these modifiers reaches, or none.
const Binding* find(std::string_view code, const webui::dom::Modifiers& modifiers);

// How the texts write the binding's key: the modifiers it asks for, Shift
// before the command key ("⇧⌘E", "⇧Tab"), then the key's name.
std::string label(const Binding& binding);

// The label of the binding of `code` with these modifiers held (nothing for a
// key the table lacks).
std::string label(std::string_view code, webui::dom::Modifiers modifiers = {});

// How the texts write a modifier, and a key without its modifiers ("Z", "⌫",
// "Esc"); nothing for a code the table has no name for.
inline constexpr std::string_view kShift = "⇧";
inline constexpr std::string_view kCmd = "⌘";
std::string_view name(std::string_view code);

}  // namespace velmorin::shortcuts
