// The assistant connect window: how to connect desktop AI assistants to the
// running application's assistant server, with snippets computed for this
// very executable, each copied to the clipboard with one click, and a button
// that opens (and first creates) the desktop assistant's configuration file.
// Each application shows it with its own description and example requests.
//
// Threads: UI thread only (components render there; the config file is made
// and opened on the blocking pool).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "webui/dom.hpp"

namespace desktop_kit::ui::connect {

struct ConnectWindowProps {
  // What the assistant can do with this application, under the title.
  std::string pitch;
  // Example requests, after "Ask: ".
  std::string try_it;
  // A sentence before the closing note.
  std::optional<std::string> note;
  // Extra content right after the pitch.
  std::optional<webui::dom::Element> children;
  // Closes the window: the window never hides itself.
  webui::dom::Callback<> on_close;

  friend bool operator==(const ConnectWindowProps&, const ConnectWindowProps&) = default;
};

struct SnippetProps {
  std::string text;
  friend bool operator==(const SnippetProps&, const SnippetProps&) = default;
};

webui::dom::Element ConnectWindow(const ConnectWindowProps& props);
// A preformatted text with its copy button.
webui::dom::Element Snippet(const SnippetProps& props);

// The frame of the kit's dialog windows ("kit-dlg-*"): "dialog_window.css"
// beside this header, carried in the program byte for byte (cmake/embed.cmake).
std::string_view window_stylesheet();
// The connect window's own rules, after the frame's: "connect.css".
std::string_view stylesheet();

// What a snippet's button runs in the page: copies `text` through the page's
// clipboard interface, or through the copy command when that interface is
// missing or refuses, and sends back whether either worked.
std::string copy_script(std::string_view text);

}  // namespace desktop_kit::ui::connect
