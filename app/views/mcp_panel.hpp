// The assistant dialog: the kit's connect window with this application's own
// description and example requests, shown while the editor state's
// `mcp_dialog` flag is set (the header's assistant button sets it). Closing
// clears the flag and gives the keyboard focus back to the root element, and
// takes the window out of the page, so the next opening starts afresh.
//
// Threads: UI thread only.
#pragma once

#include "webui/dom.hpp"

namespace velmorin::mcp_panel {

webui::dom::Element McpDialog();

}  // namespace velmorin::mcp_panel
