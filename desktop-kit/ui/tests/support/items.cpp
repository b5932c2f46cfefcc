/*
 * Builds library items, writes them to a test's own folder and renders a view over what is read
 * back. A test calls `add` for each item first and then `show`, which loads the folder anew, so
 * the view shows stored items rather than the ones passed in.
 */
#include "desktop-kit/ui/tests/support/items.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace desktop_kit::ui::testing {

desktop_kit::library::Item make_item(std::string id, std::string title, desktop_kit::library::Kind kind,
                                     desktop_kit::library::Status status, std::string date) {
  desktop_kit::library::Item item;
  item.id = std::move(id);
  item.app = "velmorin";
  item.kind = kind;
  item.title = std::move(title);
  item.status = status;
  item.date = std::move(date);
  return item;
}

std::vector<std::string> texts(const std::vector<webui::headless::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.text());
  return out;
}

void LibraryViewer::add(const desktop_kit::library::Item& item) {
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(desktop_kit::library::write(library.folder, item));
}

webui::headless::Document& LibraryViewer::show(
    webui::dom::Element (*view)(const desktop_kit::ui::library::LibraryViewProps&)) {
  items.set(desktop_kit::library::load_all());
  // The previous document is destroyed here, so references from an earlier `show` end with this
  // call.
  doc = std::make_unique<webui::headless::Document>(
      webui::dom::component(view, desktop_kit::ui::library::LibraryViewProps{"velmorin", items, on_open}));
  return *doc;
}

}  // namespace desktop_kit::ui::testing
