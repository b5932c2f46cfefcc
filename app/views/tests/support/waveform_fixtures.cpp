/*
 * Makes recordings for waveform tests out of a sample function and puts them into an editor.
 * scan_of() runs the samples through the analysis builder, Selected opens a folder with the file
 * and waits until its scan is the current one, and WithEditor provides that editor's app to a
 * child view.
 */
#include "app/views/tests/support/waveform_fixtures.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "audio/peaks.hpp"
#include "webui/render.hpp"

namespace waveform_test {

webui::dom::Element WithEditor(const WithEditorProps& props) {
  webui::render::provide_context<velmorin::state::App>([&] { return *props.app; });
  return props.child;
}

ScanRef scan_of(std::uint32_t rate, std::uint64_t frames, const std::function<float(std::uint64_t)>& sample) {
  auto scan = std::make_shared<velmorin_audio::scan::Scan>();
  scan->info.sample_rate = rate;
  scan->info.channels = 1;
  scan->info.frames = frames;
  velmorin_audio::peaks::AnalysisBuilder builder(1, velmorin_audio::peaks::hop_for(rate));
  std::vector<float> block;
  // The inner loop advances f, and the builder gets blocks of at most 65536 samples: 70000 frames
  // arrive as 65536 and 4464.
  for (std::uint64_t f = 0; f < frames;) {
    block.clear();
    for (; f < frames && block.size() < 65536; ++f) block.push_back(sample(f));
    builder.push(block);
  }
  auto [peaks, loudness] = builder.finish();
  scan->peaks = std::move(peaks);
  scan->loudness = std::move(loudness);
  return scan;
}

Selected::Selected(ScanRef scan, const std::string& name) {
  const auto dir = editor.folder("set", {name});
  path = dir / name;
  app().open(dir);
  editor.scanned(path, std::move(scan));
  // The scan becomes current only as the editor ticks, so the constructor waits for it before
  // setting the edit.
  EXPECT_TRUE(editor.tick_until([&] { return app().current_scan() != nullptr; }));
  set_edit({});
  editor.sent();
}

void Selected::set_edit(velmorin_core::edit::RecordingEdit edit) {
  const auto key = velmorin::state::key_of(path);
  app().cutlist.update([&](auto& c) { c.recordings[key] = std::move(edit); });
  // A selection made on the old edit is dropped, since the new one may have other splits.
  app().selection.set(std::nullopt);
}

}  // namespace waveform_test
