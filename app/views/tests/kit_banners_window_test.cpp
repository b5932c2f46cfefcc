// The kit's banner strip over the root view in the real WebKitGTK window
// under Xvfb: the usage-statistics question at the bottom edge beside the
// page, and its text in both looks as the screen shows it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/views/app.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "desktop-kit/telemetry.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using namespace std::chrono_literals;
using namespace webui::testing;
using runtime::testing::EnvScope;

TEST(BannersWindow, TheQuestionAtTheBottomLeavesThePageWholeAndItsTextIsReadableInBothLooks) {
  desktop_kit::testing::LibraryFolder library;
  editor_test::Editor editor;
  // Nothing keeps the question from being asked.
  EnvScope v1{"DISABLE_UPDATE_CHECK", std::nullopt};
  EnvScope v2{"DO_NOT_TRACK", std::nullopt};
  EnvScope v3{"LUNDERBY_NO_TELEMETRY", std::nullopt};
  EnvScope v4{"VELMORIN_NO_TELEMETRY", std::nullopt};
  (void)desktop_kit::telemetry::set_login_env({});
  auto opened = webui::testing::open_window(webui::dom::component(
      velmorin::views::App, velmorin::views::AppProps{editor.app, std::vector<std::string>{"velmorin"}}));
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return !!document.querySelector('.kit-consent');")) == "true"; }));

  // Along the window's page's last line of pixels the pointer meets the page,
  // and the question lies wholly below it.
  const std::string edge = R"js(
    const app = document.querySelector('.app'), p = app.getBoundingClientRect();
    const foot = document.querySelector('.kit-consent').getBoundingClientRect();
    const hits = [10, p.width / 2, p.width - 10].map(x => app.contains(document.elementFromPoint(x, p.bottom - 1)));
    return hits.every(Boolean) && foot.top >= p.bottom && foot.bottom <= innerHeight + 1 && p.height > 300;
  )js";
  EXPECT_TRUE(turn_until([&] { return value(t.eval(edge)) == "true"; })) << value(t.eval(edge));

  // The later tests of the program see the desktop's usual light scheme.
  struct Restore {
    ~Restore() { (void)webui::testing::desktop_color_scheme(false); }
  } restore;
  for (const bool light : {false, true}) {
    SCOPED_TRACE(light ? "light" : "dark");
    // The look follows the desktop's colour scheme.
    ASSERT_TRUE(webui::testing::desktop_color_scheme(!light));
    ASSERT_TRUE(turn_until([&] {
      return value(t.eval("return document.body.classList.contains('light');")) == (light ? "true" : "false");
    }));
    // The screen shows the new look once the web view has drawn it.
    std::string shown;
    EXPECT_TRUE(turn_until([&] {
      auto seen = t.eval("const e = document.querySelector('.kit-consent');"
                         "const r = e.getBoundingClientRect(); const c = getComputedStyle(e).color.match(/\\d+/g);"
                         "return [Math.round(r.x + 4), Math.round(r.y + 3), (c[0] << 16) | (c[1] << 8) | +c[2]];");
      if (!seen || !seen->is_array()) return false;
      const unsigned background = t.pixel((*seen)[0].get<int>(), (*seen)[1].get<int>());
      const unsigned text = (*seen)[2].get<unsigned>();
      shown = fmt::format("#{:06x} on #{:06x}: {:.2f}", text, background, contrast(text, background));
      return contrast(text, background) >= 4.5;
    })) << shown;
  }
  // Nothing answered the question.
  EXPECT_EQ(desktop_kit::telemetry::consent(), std::nullopt);
}

}  // namespace
