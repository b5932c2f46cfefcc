// What the page's script sends the host, read from its JSON text: that the page
// is ready, the value of an evaluation, the accept list of a file input about
// to open the chooser, where the focus went, or an event on a node. The text
// comes from the page, which runs web content: a field of the wrong type
// counts as absent and a message without what it needs is none, so that
// reading never throws (it runs inside the toolkit's callbacks) and no number
// is cast out of its range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "webui/dom.hpp"

namespace webui::page_message {

struct Ready {};

// The answer to the evaluation numbered `id`.
struct Evaluated {
  std::uint64_t id = 0;
  nlohmann::json value;  // null when the page sent none
};

// A file input is about to open the chooser with this accept list.
struct Chooser {
  std::string accept;
};

// The page's focus moved to the node `node` (or within it, to an element of
// its own); 0 when nothing in the page has it.
struct Focus {
  std::uint32_t node = 0;
};

// An event of `event.kind` on the page's node `node`.
struct NodeEvent {
  std::uint32_t node = 0;
  bool bubbles = true;
  bool file_input = false;  // from a file input: carries the files chosen in the host's dialog
  dom::Event event;
};

using Message = std::variant<std::monostate, Ready, Evaluated, Chooser, Focus, NodeEvent>;

// The message a text carries; `std::monostate` for anything else.
Message parse(std::string_view text);

}  // namespace webui::page_message
