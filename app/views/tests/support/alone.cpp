/*
 * Shows one view of the editor page under a root element in a headless document. open() gives the
 * editor a folder, a scan and an edit; show() wraps the view in Host, which provides the app as
 * context, records its mounted element as the app's root and counts the keydown events that reach
 * it. The count is held by shared pointer, so the handler and the test see the same number.
 */
#include "app/views/tests/support/alone.hpp"

#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/render.hpp"

namespace views_test {

namespace {

struct HostProps {
  std::shared_ptr<velmorin::state::App> app;
  webui::dom::Element view;
  std::shared_ptr<int> keys;
  friend bool operator==(const HostProps&, const HostProps&) = default;
};

webui::dom::Element Host(const HostProps& props) {
  auto& app = webui::render::provide_context<velmorin::state::App>([&] { return *props.app; });
  return webui::dom::el("div")
      .cls("host-root")
      .attr("tabindex", "0")
      .on("mounted", [app](webui::dom::Event& e) mutable { app.root.set(e.mounted); })
      .on("keydown", [keys = props.keys](webui::dom::Event&) { ++*keys; })
      .child(props.view);
}

}  // namespace

webui::dom::Element hosted(std::shared_ptr<velmorin::state::App> app, webui::dom::Element view,
                           std::shared_ptr<int> keys_at_root) {
  return webui::dom::component(Host, HostProps{std::move(app), std::move(view), std::move(keys_at_root)});
}

std::shared_ptr<const velmorin_core::loudness::LoudnessMap> flat_loudness(std::uint64_t frames, float power,
                                                                          float peak) {
  auto map = std::make_shared<velmorin_core::loudness::LoudnessMap>();
  map->hop = 100;
  // Rounds up so that a last partial hop has its step: 250 frames at a hop of 100 give 3 steps,
  // and 0 frames give none.
  const std::size_t steps = static_cast<std::size_t>((frames + map->hop - 1) / map->hop);
  map->power.assign(steps, power);
  map->peak.assign(steps, peak);
  return map;
}

void Alone::show(webui::dom::Element view) {
  auto host = hosted(editor.app, std::move(view), keys_at_root);
  // The first call makes the document; later ones render into the same one, so references to it
  // stay good.
  if (!doc) {
    doc = std::make_unique<webui::headless::Document>(host);
  } else {
    doc->render(host);
  }
  turn();
}

std::filesystem::path Alone::open(const std::vector<std::string>& files, const std::string& name,
                                  std::shared_ptr<const velmorin_audio::scan::Scan> scan,
                                  const velmorin_core::edit::RecordingEdit& edit) {
  auto dir = editor.folder("music", files);
  app().open(dir);
  const auto path = dir / name;
  editor.scanned(path, std::move(scan));
  app().tick();
  auto recordings = app().recordings.peek();
  // select() takes an index, and the list may be in another order than files, so the recording is
  // found by its path.
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    if (recordings[i].path == path) app().select(i);
  }
  // Written after the selection, so it replaces any edit the recording has by then.
  app().cutlist.update([&](auto& c) { c.recordings[name] = edit; });
  turn();
  return path;
}

bool Alone::root_focused() {
  return turn_until([&] { return doc->focused() == root().id(); }, std::chrono::seconds(5));
}

}  // namespace views_test
