// Helpers of the waveform and transport tests: a recording of the test's own
// making, analysed and selected in an editor over the test's channels, and
// the component that offers that editor to the view under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/tests/support/editor_fixtures.hpp"
#include "webui/dom.hpp"

namespace waveform_test {

using ScanRef = std::shared_ptr<const velmorin_audio::scan::Scan>;

// Offers `app` to `child` as the shared context the root view offers.
struct WithEditorProps {
  std::shared_ptr<velmorin::state::App> app;
  webui::dom::Element child;
  friend bool operator==(const WithEditorProps&, const WithEditorProps&) = default;
};
webui::dom::Element WithEditor(const WithEditorProps& props);

// An analysis of `frames` mono frames at `rate` whose samples are
// `sample(frame)`, folded by the analysis's own builder.
ScanRef scan_of(std::uint32_t rate, std::uint64_t frames, const std::function<float(std::uint64_t)>& sample);

// One recording `name` in a folder of its own, analysed as `scan`, selected,
// and holding the edit the test gives it.
struct Selected {
  editor_test::Editor editor;
  std::filesystem::path path;

  explicit Selected(ScanRef scan, const std::string& name = "a.wav");
  velmorin::state::App& app() { return *editor.app; }
  void set_edit(velmorin_core::edit::RecordingEdit edit);
  // `view` inside the editor's context.
  webui::dom::Element with_editor(webui::dom::Element view) { return webui::dom::component(WithEditor, {editor.app, view}); }
};

}  // namespace waveform_test
