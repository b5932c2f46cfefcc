// The application's dialogs in the real WebKitGTK window under Xvfb: the
// pointer driven through the X server over the kit's modal frame.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/views/tests/support/views_fixtures.hpp"
#include "desktop-kit/app.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace webui::testing;

// The drag presses in the link field and lets go at (8, 8), on the backdrop. A browser sends the
// click of such a pair to the nearest element that holds both ends, here the backdrop, so a dialog
// that closed on that click alone would vanish with the link in it. The last step presses and
// releases on the backdrop, which must close it.
TEST(DialogsWindow, ASelectionDraggedOutOfTheLinkFieldOntoTheBackdropKeepsTheDialogOpenAndAClickThereClosesIt) {
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"a.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  app.ask_url();
  const std::string shown = "return document.querySelectorAll('.modal input.url').length;";
  ASSERT_TRUE(turn_until([&] { return value(t.eval(shown)) == "1"; }));
  ASSERT_TRUE(t.eval("const f = document.querySelector('.modal input.url');"
                     "f.value = 'https://example.com/watch?v=a-link-long-enough-to-select'; return 1;"));
  // Both pointer moves below aim at (8, 8). If the box covered that point, neither would touch the
  // backdrop, so the test stops here.
  ASSERT_EQ(value(t.eval("return document.elementFromPoint(8, 8).classList.contains('modal-backdrop');")), "true");

  ASSERT_TRUE(t.drag(".modal input.url", 8, 8));
  // A dialog that stays open gives nothing to wait for. The window runs for half a second, so that
  // a wrong close has time to reach the state and the page.
  turn_for(500ms);
  EXPECT_TRUE(app.url_prompt.peek());
  EXPECT_EQ(value(t.eval(shown)), "1");

  ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), "8", "8", "click", "1"}));
  EXPECT_TRUE(turn_until([&] { return !app.url_prompt.peek(); }));
}

// A click on a dialog's text or heading takes the focus out of its field;
// Escape still closes it, and the keys go to the root again.
TEST(DialogsWindow, EscapeClosesTheTracklistAndLinkDialogsAfterAClickOnTheirText) {
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"live.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  editor.scanned(dir / "live.wav", editor_test::level_scan(1000, 240, {{60, 63}}));
  // The scan's single pair makes one split, so two track rows; the window has drawn them before
  // the first dialog opens.
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.querySelectorAll('.track').length;")) == "2"; }));
  auto active = [&] { return views_test::focused_class(t); };
  struct Case {
    const char* dialog;
    std::function<void()> open;
    std::function<bool()> is_open;
    const char* clicked;
  };
  // Each dialog is clicked once on its heading and once on a paragraph directly in its body. The
  // lambdas hold `app` by reference, so they must not outlive the test.
  const Case cases[] = {
      {"tracklist", [&] { app.ask_tracklist(); }, [&] { return app.paste_prompt.peek().has_value(); }, ".modal-head h2"},
      {"tracklist", [&] { app.ask_tracklist(); }, [&] { return app.paste_prompt.peek().has_value(); }, ".modal-body > p"},
      {"link", [&] { app.ask_url(); }, [&] { return app.url_prompt.peek().has_value(); }, ".modal-head h2"},
      {"link", [&] { app.ask_url(); }, [&] { return app.url_prompt.peek().has_value(); }, ".modal-body > p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} after a click on {}", c.dialog, c.clicked));
    c.open();
    ASSERT_TRUE(turn_until([&] { return value(t.eval("return !!document.querySelector('.modal');")) == "true"; }));
    {
      auto clicked = t.click(c.clicked);
      ASSERT_TRUE(clicked) << clicked.error().message();
    }
    // The key goes wherever the focus is. Without this wait Escape could still reach the dialog's
    // field, and the case of the root holding the focus would go untested.
    ASSERT_TRUE(turn_until([&] { return active() == "app"; })) << active();
    ASSERT_TRUE(tool({"xdotool", "key", "--clearmodifiers", "Escape"}));
    EXPECT_TRUE(turn_until([&] { return !c.is_open(); }));
    // The state and the page are waited for apart, as the page may follow the state only in a
    // later turn.
    EXPECT_TRUE(turn_until([&] { return value(t.eval("return !!document.querySelector('.modal');")) == "false"; }));
    EXPECT_TRUE(turn_until([&] { return active() == "app"; })) << active();
    // The cases share one window. A dialog left open would meet the next case's wait for `.modal`
    // at once and mix two dialogs, so the run ends at the first that stays.
    if (c.is_open()) return;
  }
}

// The settings window stands outside the root element and hears Escape in
// the page: with the root holding the focus, Escape still closes it, though
// the root otherwise takes its keys from the window before the page.
TEST(DialogsWindow, EscapeClosesTheSettingsWindowWhileTheRootHasTheFocus) {
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"live.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto shown = [&] { return value(t.eval("return !!document.querySelector('.kit-set-window');")); };
  {
    auto clicked = t.click("button[title=\"Settings\"]");
    ASSERT_TRUE(clicked) << clicked.error().message();
  }
  ASSERT_TRUE(turn_until([&] { return shown() == "true"; }));
  // Opening the settings may leave the focus on the button or inside the settings window; the
  // script moves it to the root, the case under test.
  ASSERT_TRUE(t.eval("document.querySelector('.app').focus(); return 1;"));
  ASSERT_TRUE(turn_until([&] { return views_test::focused_class(t) == "app"; })) << views_test::focused_class(t);
  ASSERT_TRUE(tool({"xdotool", "key", "--clearmodifiers", "Escape"}));
  EXPECT_TRUE(turn_until([&] { return shown() == "false"; }));
  EXPECT_TRUE(turn_until([&] { return views_test::focused_class(t) == "app"; })) << views_test::focused_class(t);
}

// The maker's site as the kit's web hook reaches it while a test wants it:
// an update and a notice on offer, so that both banners show.
bool offering = false;

// Gives no answer unless `offering` is set, so other tests in the same process get no offer from
// it. While it is set, one path gives the update, another the notice, and the rest a 404.
runtime::async::Task<std::optional<desktop_kit::http::Response>> site(desktop_kit::http::Request request) {
  if (!offering) co_return std::nullopt;
  if (request.url.find("/latest.json") != std::string::npos) {
    // 9.0.0 is above the 0.1.67 that the test gives to `init`, which is what makes it an update.
    co_return desktop_kit::http::Response{
        200, R"({"version": "9.0.0", "platforms": {"linux": {"tarball": {"url": "https://d.invalid/v.tar.gz"}}}})"};
  }
  if (request.url.ends_with("/velmorin/notice.json")) {
    co_return desktop_kit::http::Response{
        200, R"({"id": "n1", "text": "A notice long enough to take a line of its own in the strip under the header"})"};
  }
  co_return desktop_kit::http::Response{404, ""};
}

TEST(DialogsWindow, ADialogStandsAboveTheBannersAndItsCloseButtonTakesThePress) {
  runtime::testing::EnvScope v1{"DISABLE_UPDATE_CHECK", std::nullopt};
  desktop_kit::app::init(
      {.id = "velmorin", .name = "Velmorin", .version = "0.1.67", .folder = "corvanel", .http = site, .shutdown = {}});
  // Set before the window opens, so that its first request is already answered. `Done` clears it
  // on every return, a failed ASSERT included, and being declared before the editor and the window
  // it runs after both are gone.
  offering = true;
  struct Done {
    ~Done() { offering = false; }
  } done;
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"live.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  auto& app = *editor.app;
  editor.scanned(dir / "live.wav", editor_test::level_scan(1000, 240, {{60, 63}, {120, 123}}));
  const std::string banners = "return document.querySelectorAll('.kit-banners .kit-banner').length;";
  // One banner for the update and one for the notice. They come some time after the start, hence
  // the longer limit.
  ASSERT_TRUE(turn_until([&] { return value(t.eval(banners)) == "2"; }, 30s)) << value(t.eval(banners));

  for (const auto& [width, height] : {std::pair{1280, 820}, std::pair{1024, 700}}) {
    SCOPED_TRACE(fmt::format("{}x{}", width, height));
    gtk_window_resize(GTK_WINDOW(t.window->widget()), width, height);
    const std::string size = fmt::format("return innerWidth === {} && innerHeight === {};", width, height);
    // The resize is only a request. The positions measured below mean something once the page has
    // taken on the new size.
    ASSERT_TRUE(turn_until([&] { return value(t.eval(size)) == "true"; }));
    // A pasted list makes the dialog as tall as it gets, its head nearest
    // the top.
    app.ask_tracklist();
    app.type_tracklist("1. Intro\n2. One\n3. Two\n4. Three\n5. Four\n6. Five\n7. Six\n8. Seven\n9. Eight\n");
    ASSERT_TRUE(turn_until([&] { return value(t.eval("return !!document.querySelector('.modal .modal-close');")) == "true"; }));
    // The banners lie under the backdrop too, so the head of the dialog is
    // the dialog's wherever they reach.
    const std::string head = R"js(
      const head = document.querySelector('.modal-head').getBoundingClientRect();
      const hits = [];
      for (const x of [head.left + 2, (head.left + head.right) / 2, head.right - 2])
        for (const y of [head.top + 2, head.bottom - 2])
          hits.push(document.querySelector('.modal').contains(document.elementFromPoint(x, y)));
      const strip = document.querySelector('.kit-banners').getBoundingClientRect();
      const banner = document.querySelector('.kit-banner').getBoundingClientRect();
      return [hits.every(Boolean), strip.bottom > head.top,
              document.elementFromPoint(banner.left + 5, banner.top + 5)?.className ?? ''];
    )js";
    // Six points of the head, three across by two down, must all hit the dialog. The second value
    // shows that the strip of banners reaches below the head's top; without that overlap the first
    // would prove little. The third is the topmost element over a banner's corner: the backdrop,
    // not the banner.
    EXPECT_EQ(value(t.eval(head)), "[true,true,\"kit-modal-backdrop modal-backdrop\"]");
    {
      auto clicked = t.click(".modal .modal-close");
      ASSERT_TRUE(clicked) << clicked.error().message();
    }
    EXPECT_TRUE(turn_until([&] { return !app.paste_prompt.peek(); }));
    EXPECT_EQ(value(t.eval(banners)), "2") << "the press went to a banner";
    // The next size opens the dialog anew, and its wait for the close button would be met by the
    // old box if that were still in the page.
    ASSERT_TRUE(turn_until([&] { return value(t.eval("return !!document.querySelector('.modal');")) == "false"; }));
  }
}

}  // namespace
