// Items and readings of the headless document that the kit views' tests share,
// and a view over a library folder of the test's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop-kit/library.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "desktop-kit/ui/library.hpp"
#include "desktop-kit/ui/tests/support/kit_fixtures.hpp"
#include "webui/headless.hpp"

namespace desktop_kit::ui::testing {

// An item of this application ("velmorin") with the fields the views show.
desktop_kit::library::Item make_item(std::string id, std::string title, desktop_kit::library::Kind kind,
                                     desktop_kit::library::Status status, std::string date);

// The text of each node.
std::vector<std::string> texts(const std::vector<webui::headless::Node>& nodes);

// A library folder of the test's own, the item list the root view would hold,
// and a view over it that records what it asks this application to open.
struct LibraryViewer {
  desktop_kit::testing::LibraryFolder library;
  desktop_kit::ui::library::Items items{std::vector<desktop_kit::library::Item>{}};
  std::vector<std::string> opened;
  webui::dom::Callback<std::string> on_open{[this](std::string open) { opened.push_back(std::move(open)); }};
  std::unique_ptr<webui::headless::Document> doc;

  // Writes `item` to the folder; fails the test when that fails.
  void add(const desktop_kit::library::Item& item);
  // Reads the folder into `items` and renders `view` (the library view or
  // the calendar, in "velmorin") over them.
  webui::headless::Document& show(webui::dom::Element (*view)(const desktop_kit::ui::library::LibraryViewProps&));
};

}  // namespace desktop_kit::ui::testing
