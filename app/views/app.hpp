// The root of the main window: it owns the one editor state and offers it, the
// page value and the theme to every view, runs the background hooks, and lays
// out the window (kit header, toolbar with the page tabs, the sidebar and
// main-area grid, the dialogs and the error banner). Its root element keeps
// the keyboard focus for the single-key shortcuts.
//
// Threads: UI thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "desktop-kit/library_pick.hpp"
#include "runtime/async.hpp"
#include "webui/dom.hpp"
#include "webui/reactive.hpp"
#include "webui/render.hpp"

namespace velmorin::views {

// Which page the main area shows, in tab order.
enum class Pane { Tracks, Library, Calendar };
std::string_view label(Pane pane);

// The page value every view finds in the shared context.
using PaneValue = webui::Signal<Pane>;

// "Velmorin 0.1.67", with " — {name}" when a name is given.
std::string window_title(const std::optional<std::string>& name);

// What the window starts with. The program gives nothing and gets the real
// editor and its own arguments; tests hand in theirs.
struct AppProps {
  std::shared_ptr<state::App> editor;
  // The process arguments, the program's name first.
  std::optional<std::vector<std::string>> arguments;
  friend bool operator==(const AppProps& a, const AppProps& b) {
    return a.editor == b.editor && a.arguments == b.arguments;
  }
};

webui::dom::Element App(const AppProps& props);
// The window's root as the program renders it.
webui::dom::Element App();

// The file picker of "Open…" while the editor state's `picking` is set: the
// first recording picked opens (`picked`); closing it gives the focus back to
// the root element.
webui::dom::Element RecordingPicker();

// The editor state's one message; a click clears it.
webui::dom::Element ErrorBanner();

// Opens a path from the library, the calendar, the picker or a hand-off: an
// existing regular file opens on the Tracks page with the window brought to
// the front and the keyboard focus on the root element; anything else only
// sets the banner.
void open_request(state::App& app, PaneValue pane, webui::render::Page& page, const std::string& path);

// Ends the window's own work when the process is about to end without the
// window closing (a self-update's swap): stops the A/B render and the link
// download, cancels every export and waits a few seconds at most until the
// export worker has passed them all (an encoder left running would go on
// writing), then writes the change not yet saved. Nothing without a window.
// UI thread.
void shutdown();

// What "Open…" asks the file picker for: recordings to split.
desktop_kit::library::pick::Want recording_want();

// The picker's answer: the picker closes, the first path opens (the rest are
// ignored) unless it is no recording this application splits, which only
// sets the banner; the root element has the keyboard focus again.
void picked(state::App& app, PaneValue pane, webui::render::Page& page, const std::vector<std::filesystem::path>& paths);

// Asks for a folder with the system's chooser and opens it; the root element
// has the keyboard focus again afterwards, whatever was chosen.
runtime::async::Task<void> open_folder(state::App app, std::shared_ptr<webui::render::Page> page);

// The process's own arguments, the program's name first.
std::vector<std::string> process_arguments();

}  // namespace velmorin::views
