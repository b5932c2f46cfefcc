// The page's half of the host: the script that applies the host's patches
// (webui/patch.hpp) to the document, reports events through one delegated
// listener per kind on the document, and answers the host's requests (an
// element's rectangle, focus, scripts' messages). The paths of files dropped
// from the desktop are added by the host, which alone can see them.
//
// What it posts to the host's message handler, as JSON text:
//   {"ready": true}                                   the page can take patches
//   {"node": n, "kind": k, "bubbles": b, "data": {...}}   an event
//   {"eval": id, "value": v}                          a script's send(v)
//   {"chooser": {"accept": "...", "multiple": b}}     a file input opens its dialog
//
// Texts from the host arrive as JSON data and reach the document only through
// createTextNode, node.data, setAttribute and property writes: nothing in the
// script parses markup or evaluates what a patch carries.
//
// The script is `webui/bridge.js`, carried in the program byte for byte
// (cmake/embed.cmake).
//
// Threads: the text is constant; any thread.
#pragma once

#include <string_view>

namespace webui::bridge {

// The name of the script message handler the page posts to.
inline constexpr std::string_view message_handler = "webui";

std::string_view script();

}  // namespace webui::bridge
