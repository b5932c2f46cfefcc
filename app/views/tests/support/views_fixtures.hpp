// Helpers of the views' tests: the names they speak in, the root view over
// the editor of the test's own channels, in the headless document, and turns
// of the UI context. A test takes them all with `using namespace views_test;`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tests/support/editor_fixtures.hpp"
#include "app/views/app.hpp"
#include "app/views/modals.hpp"
#include "webui/headless.hpp"
#include "webui/tests/support/display.hpp"

namespace views_test {

using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::Silence;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;
using webui::dom::el;
using webui::dom::Element;
using webui::headless::Document;
using webui::headless::Node;

// Turns the UI context for `length` of real time (tasks, posts, the pool).
void turn(std::chrono::milliseconds length = std::chrono::milliseconds(5));
// Turns it until `done` holds, at most `limit` (which only bounds a wait that
// failed, on a machine as busy as it may be); whether it held.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The root view over the fixture's editor, started as `velmorin` without
// arguments.
webui::dom::Element root_view(const editor_test::Editor& editor);

// The whole window in the real web view over the fixture's editor, opened on
// `folder`, with the X server's keyboard focus.
runtime::Result<std::unique_ptr<webui::testing::TestWindow>> real_window(const editor_test::Editor& editor,
                                                                        const std::filesystem::path& folder);
// The class of the element that has the page's keyboard focus.
std::string focused_class(webui::testing::TestWindow& window);

// The whole window headless: the root view over the fixture's editor,
// started as `velmorin` without arguments.
struct Window {
  editor_test::Editor editor;
  std::unique_ptr<webui::headless::Document> doc;

  Window();
  velmorin::state::App& app() { return *editor.app; }
  webui::headless::Node root() { return doc->find("app"); }
  webui::headless::Node tab(const std::string& label);
  // Moves the keyboard focus to `node`, as a click on a control would.
  void focus(webui::headless::Node node);
};

// A split at `at` of an untitled, kept track.
velmorin_core::edit::Split split_at(std::uint64_t at,
                                    velmorin_core::edit::SplitState state = velmorin_core::edit::SplitState::Suggested,
                                    std::optional<float> silence_secs = std::nullopt);

// Opens `dialog` through the editor's operation that opens it; the delete
// dialog asks about `recording`. Each alternative has its own opener, so a new
// dialog without one does not compile.
void open_dialog(velmorin::state::App& app, const velmorin::views::modals::Open& dialog,
                 const std::filesystem::path& recording);

}  // namespace views_test
