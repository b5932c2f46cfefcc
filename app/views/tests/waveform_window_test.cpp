// The waveform detail view in the real WebKitGTK window under Xvfb, with the
// application stylesheet: the pointer comes through the X server
// (xdotool), positions are measured by the page itself. The wheel is tested
// headless: under a loaded display the first wheel event through the X server
// is not reliably delivered within any wait a test can afford.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/views/style.hpp"
#include "app/views/tests/support/waveform_fixtures.hpp"
#include "app/views/waveform.hpp"
#include "runtime/number.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using velmorin::state::View;
using velmorin::views::waveform::Detail;
using velmorin::views::waveform::DetailProps;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::Split;
using waveform_test::Selected;
using namespace webui::testing;

constexpr std::uint32_t kRate = 1000;
// The wave area is 800 pixels wide inside its borders; a view of 8 s makes
// ten frames a pixel.
constexpr double kViewSecs = 8;

struct DetailWindow {
  Selected rec{waveform_test::scan_of(kRate, 600 * kRate, [](std::uint64_t) { return 0.0f; })};
  std::unique_ptr<webui::testing::TestWindow> window;
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;

  DetailWindow() {
    rec.app().view.set(View{0, kViewSecs});
    webui::host::Config config;
    config.stylesheets = {std::string(velmorin::views::style::stylesheet()),
                          ".page { width: 802px; height: 300px; display: flex; flex-direction: column; }"};
    auto opened = webui::testing::open_window(
        rec.with_editor(webui::dom::el("div").cls("page").add(
            webui::dom::component(Detail, DetailProps{rec.app().current_scan()}))),
        std::move(config));
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    window = std::move(*opened);
    auto r = window->eval(
        "const r = document.querySelector('.detail-wave .seek-layer').getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height];");
    if (!r || !r->is_array()) {
      ADD_FAILURE() << webui::testing::value(r);
      return;
    }
    left = (*r)[0].get<double>();
    top = (*r)[1].get<double>();
    width = (*r)[2].get<double>();
    height = (*r)[3].get<double>();
  }

  // The frame under `offset` pixels from the layer's left edge.
  std::uint64_t frame_at(double offset) {
    return rec.app().view.peek().start +
           runtime::saturating_cast<std::uint64_t>(double(velmorin::state::span_frames(kRate, rec.app().view.peek().width)) *
                                                   offset / width);
  }
  // Runs xdotool with the pointer at `offset` pixels into the layer, halfway down.
  void at(double offset, std::vector<std::string> then = {}) {
    std::vector<std::string> argv = {"xdotool"};
    // A synchronous move to where the pointer already is waits for a motion
    // that never comes.
    if (offset != pointer) {
      argv.insert(argv.end(), {"mousemove", "--sync", "--window", window->xid(), std::to_string(int(left + offset)),
                               std::to_string(int(top + height / 2))});
      pointer = offset;
    }
    argv.insert(argv.end(), then.begin(), then.end());
    if (argv.size() == 1) return;
    auto done = tool(argv);
    ASSERT_TRUE(done) << done.error().message();
  }
  double pointer = -1;
  std::string page(const std::string& script) { return webui::testing::value(window->eval(script)); }
  std::optional<std::uint64_t> split_at(std::size_t i) {
    return rec.app().edit([&](const RecordingEdit& e) { return e.splits.at(i).at; });
  }
  void splits(std::vector<std::uint64_t> frames) {
    RecordingEdit edit;
    for (auto f : frames) {
      Split s;
      s.at = f;
      edit.splits.push_back(s);
    }
    rec.set_edit(edit);
    turn_for(std::chrono::milliseconds(50));
  }
};

TEST(WaveformWindow, AClickSeeksToTheFrameUnderThePointer) {
  DetailWindow w;
  ASSERT_TRUE(w.window);
  // The layout the stylesheet gives: the layer fills the wave area inside its border.
  ASSERT_EQ(w.width, 800.0);
  ASSERT_EQ(w.left, std::floor(w.left));
  for (double offset : {200.0, 0.0, 799.0, 437.0}) {
    SCOPED_TRACE(offset);
    w.at(offset, {"click", "1"});
    const std::uint64_t want = w.frame_at(offset);
    EXPECT_EQ(want, std::uint64_t(offset * 10));
    EXPECT_TRUE(turn_until([&] { return w.rec.app().playhead.peek() == want; }))
        << w.rec.app().playhead.peek();
  }
}

TEST(WaveformWindow, ASplitWithinSixPixelsIsGrabbedAndOneFrameFartherIsNot) {
  DetailWindow w;
  ASSERT_TRUE(w.window);
  ASSERT_EQ(w.width, 800.0);
  auto& app = w.rec.app();
  // Six pixels are 60 frames.
  w.splits({4000 + 60});
  w.at(400);
  ASSERT_TRUE(turn_until([&] { return w.page("return document.querySelector('.seek-layer').className;") ==
                                      "seek-layer grab"; }));
  EXPECT_EQ(w.page("return getComputedStyle(document.querySelector('.seek-layer')).cursor;"), "ew-resize");
  w.at(400, {"mousedown", "1"});
  EXPECT_TRUE(turn_until([&] { return app.drag.peek().has_value(); }));
  EXPECT_EQ(app.selection.peek(), 0u);
  w.at(400, {"mouseup", "1"});
  EXPECT_TRUE(turn_until([&] { return !app.drag.peek().has_value(); }));
  EXPECT_EQ(app.playhead.peek(), 0u) << "a grab does not seek";

  w.splits({4000 + 61});
  w.at(401);
  w.at(400);
  EXPECT_TRUE(turn_until([&] { return w.page("return document.querySelector('.seek-layer').className;") ==
                                      "seek-layer"; }));
  EXPECT_EQ(w.page("return getComputedStyle(document.querySelector('.seek-layer')).cursor;"), "text");
  w.at(400, {"click", "1"});
  EXPECT_TRUE(turn_until([&] { return app.playhead.peek() == 4000; }));
  EXPECT_FALSE(app.drag.peek().has_value());
  EXPECT_EQ(w.split_at(0), 4061u);
}

TEST(WaveformWindow, ADragMovesTheSplitAndOneUndoStepPutsItBack) {
  DetailWindow w;
  ASSERT_TRUE(w.window);
  ASSERT_EQ(w.width, 800.0);
  auto& app = w.rec.app();
  w.splits({4000});
  w.at(400, {"mousedown", "1"});
  ASSERT_TRUE(turn_until([&] { return app.drag.peek().has_value(); }));
  w.at(450);
  ASSERT_TRUE(turn_until([&] { return w.split_at(0) == 4500u; }));
  w.at(500);
  ASSERT_TRUE(turn_until([&] { return w.split_at(0) == 5000u; }));
  w.at(500, {"mouseup", "1"});
  ASSERT_TRUE(turn_until([&] { return !app.drag.peek().has_value(); }));
  EXPECT_TRUE(turn_until([&] { return w.page("return document.querySelector('.marker').style.left;") == "62.5%"; }));
  // The whole drag is one step: not back to where it passed, back to the start.
  app.undo();
  EXPECT_EQ(w.split_at(0), 4000u);
  EXPECT_TRUE(turn_until([&] { return w.page("return document.querySelector('.marker').style.left;") == "50%"; }));
}

}  // namespace
