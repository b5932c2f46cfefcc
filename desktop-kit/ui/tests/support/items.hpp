// Items and readings of the headless document that the kit views' tests share.
#pragma once

#include <string>
#include <vector>

#include "desktop-kit/library.hpp"
#include "webui/headless.hpp"

namespace desktop_kit::ui::testing {

// An item of this application ("velmorin") with the fields the views show.
desktop_kit::library::Item make_item(std::string id, std::string title, desktop_kit::library::Kind kind,
                                     desktop_kit::library::Status status, std::string date);

// The text of each node.
std::vector<std::string> texts(const std::vector<webui::headless::Node>& nodes);

}  // namespace desktop_kit::ui::testing
