// A view of the editor page alone in the headless document: the editor of
// the test's own channels offered as the shared context under a root element
// that takes the keyboard focus back, as the window's root does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/support/editor_fixtures.hpp"
#include "webui/dom.hpp"
#include "webui/headless.hpp"

namespace views_test {

// A loudness map of `frames` frames whose every step has this mean square
// and this linear peak.
std::shared_ptr<const velmorin_core::loudness::LoudnessMap> flat_loudness(std::uint64_t frames, float power,
                                                                          float peak);

// `view` under a root element of class "host-root" that offers `app` as the
// shared context, takes the focus back and counts the keys that reach it.
webui::dom::Element hosted(std::shared_ptr<velmorin::state::App> app, webui::dom::Element view,
                           std::shared_ptr<int> keys_at_root = std::make_shared<int>(0));

struct Alone {
  editor_test::Editor editor;
  std::shared_ptr<int> keys_at_root = std::make_shared<int>(0);
  std::unique_ptr<webui::headless::Document> doc;

  Alone() = default;
  // Renders `view` under the root (again, in place of the last one).
  void show(webui::dom::Element view);
  velmorin::state::App& app() { return *editor.app; }
  // Opens a folder of the named empty files and selects `name` with `scan`
  // as its finished analysis and `edit` as its edit; its path.
  std::filesystem::path open(const std::vector<std::string>& files, const std::string& name,
                             std::shared_ptr<const velmorin_audio::scan::Scan> scan,
                             const velmorin_core::edit::RecordingEdit& edit);
  webui::headless::Node root() { return doc->find("host-root"); }
  // Whether the root element has the keyboard focus, after the UI context
  // turned a few times.
  bool root_focused();
};

}  // namespace views_test
