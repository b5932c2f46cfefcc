#include "app/views/background.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/library.hpp"
#include "app/prefs.hpp"
#include "desktop-kit/handoff.hpp"
#include "desktop-kit/library.hpp"
#include "runtime/async.hpp"
#include "webui/render.hpp"

namespace velmorin::views::background {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::async::Task;

struct FolderStamp {
  desktop_kit::library::FolderStamp entries;
  fs::path folder;
  friend bool operator==(const FolderStamp&, const FolderStamp&) = default;
};

Task<void> tick_loop(state::App app) {
  for (;;) {
    co_await runtime::async::sleep(16ms);
    app.tick();
  }
}

Task<void> folder_loop(state::App app, webui::dom::Callback<std::string> open_request) {
  std::optional<FolderStamp> last;
  for (;;) {
    if (auto folder = app.folder.peek()) {
      auto stamping = runtime::async::spawn_blocking(
          [folder = *folder] { return FolderStamp{desktop_kit::library::folder_stamp(folder), folder}; });
      FolderStamp stamp = co_await std::move(stamping);
      if (stamp != last) {
        auto syncing = runtime::async::spawn_blocking([folder = *folder] { velmorin::library::sync_folder(folder); });
        co_await std::move(syncing);
        last = std::move(stamp);
      }
    }
    auto taking = runtime::async::spawn_blocking([] { return desktop_kit::handoff::take("velmorin", "open"); });
    std::optional<nlohmann::json> request = co_await std::move(taking);
    if (request && request->is_object()) {
      auto it = request->find("open");
      if (it != request->end() && it->is_string()) open_request(it->get<std::string>());
    }
    co_await runtime::async::sleep(1500ms);
  }
}

// The page answers after the frame holding the first patch was painted (the
// second animation frame comes after it); a page whose answer is a failure
// counts as painted, so that the scanner's reports are never held for good.
Task<void> tell_first_paint(state::App app, std::shared_ptr<webui::render::Page> page) {
  auto painted = page->evaluate("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));");
  (void)co_await painted.result();
  app.first_painted();
}

// A page that is not on the screen (a window started on another workspace,
// or behind others) gets no animation frames until it shows: the reports
// are taken after a while without them, so the analyses still come in.
Task<void> painted_or_not(state::App app) {
  co_await runtime::async::sleep(5s);
  app.first_painted();
}

void initial_open(state::App& app, const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) {
    app.open(fs::path(arguments[1]));
  } else if (auto folder = state::prefs::last_folder()) {
    app.open(*folder);
  }
}

}  // namespace

void use_background(state::App app, webui::dom::Callback<std::string> open_request,
                    const std::vector<std::string>& arguments) {
  using namespace webui::render;
  auto& scope = use_scope();
  use_hook<bool>([&] {
    scope.spawn(folder_loop(app, open_request));
    return true;
  });
  use_hook<bool>([&] {
    initial_open(app, arguments);
    return true;
  });
  auto page = use_page();
  auto& root = use_root();
  use_hook<bool>([&] {
    // After the patch of this first render, which holds the folder opened above.
    root.after_next_patch([app, page, &scope] {
      scope.spawn(tell_first_paint(app, page));
      scope.spawn(painted_or_not(app));
    });
    return true;
  });
  use_hook<bool>([&] {
    scope.spawn(tick_loop(app));
    return true;
  });
  auto skips = use_memo<std::vector<std::pair<std::uint64_t, std::uint64_t>>>([app] { return app.wanted_skips(); });
  use_effect([app, skips] { app.player().set_skips(skips.get()); });
}

}  // namespace velmorin::views::background
