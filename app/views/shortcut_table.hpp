// The shortcut table under the editor page: the reminder of the keyboard and
// mouse shortcuts, each key's text read from its binding. Its namespace is the
// sidebar's.
//
// Threads: UI thread only.
#pragma once

#include "webui/dom.hpp"

namespace velmorin::views::sidebar {

// The reminder of the keyboard and mouse shortcuts under the page.
webui::dom::Element Keys();

}  // namespace velmorin::views::sidebar
