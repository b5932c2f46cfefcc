// The whole window laid out by the real WebKitGTK window under Xvfb: sizes
// and places as the page itself measures them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webui::testing;

constexpr std::uint32_t kRate = 1000;

struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  double right() const { return left + width; }
  double bottom() const { return top + height; }
};

// The editor in the real window, on a folder of one recording whose analysis
// comes in with a silence every minute: detection suggests a split in each,
// so that the recording has `tracks` untitled tracks.
struct Page {
  editor_test::Editor editor;
  fs::path dir;
  std::unique_ptr<TestWindow> window;

  explicit Page(int tracks) {
    dir = editor.folder("set", {"live.wav"});
    auto opened = views_test::real_window(editor, dir);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    window = std::move(*opened);
    std::vector<std::pair<double, double>> quiet;
    for (int i = 1; i < tracks; ++i) quiet.emplace_back(60.0 * i, 60.0 * i + 3);
    editor.scanned(dir / "live.wav", editor_test::level_scan(kRate, 60.0 * tracks, quiet));
    const std::string count = fmt::format("{}", tracks);
    if (!turn_until([&] { return value(window->eval("return document.querySelectorAll('.track').length;")) == count; }))
      ADD_FAILURE() << "the track list never showed " << tracks << " rows";
  }
  velmorin::state::App& app() { return *editor.app; }

  // The boxes of every element `selector` matches, in document order.
  std::vector<Box> boxes(const std::string& selector) {
    auto got = window->eval("return [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                            ")].map(e => { const r = e.getBoundingClientRect();"
                            " return [r.left, r.top, r.width, r.height]; });");
    std::vector<Box> out;
    if (!got || !got->is_array()) {
      ADD_FAILURE() << selector << ": " << value(got);
      return out;
    }
    for (const auto& r : *got) out.push_back({r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()});
    return out;
  }
  Box box(const std::string& selector) {
    auto all = boxes(selector);
    if (all.empty()) {
      ADD_FAILURE() << "nothing matches " << selector;
      return {};
    }
    return all.front();
  }
};

TEST(Layout, EveryTrackRowIsOneLineHighTitledOrNot) {
  Page p(10);
  ASSERT_TRUE(p.window);
  // Newly analysed, every track is untitled; one gets a title.
  ASSERT_EQ(p.boxes(".track .title.empty").size(), 10u);
  p.app().set_title(2, "Opening");
  ASSERT_TRUE(turn_until([&] { return p.boxes(".track .title.empty").size() == 9u; }));

  const auto rows = p.boxes(".track");
  ASSERT_EQ(rows.size(), 10u);
  const double titled = rows[2].height;
  EXPECT_LT(titled, 32.0);
  // The last row goes without the line under it.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i].height, titled, 1.5) << "row " << i + 1;
  // The list of 180 pixels shows six rows at least.
  const Box list = p.box(".tracks");
  std::size_t whole = 0;
  for (const auto& r : rows) whole += r.top >= list.top && r.bottom() <= list.bottom() + 0.5 ? 1 : 0;
  EXPECT_GE(whole, 6u) << list.height;
}

TEST(Layout, ThePastePreviewShowsEachNumberWhole) {
  Page p(4);
  ASSERT_TRUE(p.window);
  p.app().paste_prompt.set("1. Opening\n2. Second song\n3. Third\n4. Last");
  ASSERT_TRUE(turn_until([&] { return p.boxes("ol.preview li").size() == 4u; }));
  // Each item's number ("1. ") is drawn right before its text, as wide as the
  // item's font makes it; the list scrolls, so it clips whatever lies left
  // of its own box.
  auto got = p.window->eval(R"js(
    const list = document.querySelector('ol.preview').getBoundingClientRect();
    const measure = document.createElement('canvas').getContext('2d');
    return [...document.querySelectorAll('ol.preview li')].map((li, i) => {
      measure.font = getComputedStyle(li).font;
      const text = document.createRange();
      text.selectNodeContents(li);
      return text.getBoundingClientRect().left - measure.measureText(`${i + 1}. `).width - list.left;
    });
  )js");
  ASSERT_TRUE(got && got->is_array() && got->size() == 4u) << value(got);
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_GE((*got)[i].get<double>(), 0.0) << "the number of item " << i + 1 << " starts left of the list";
  }
}

// Whether `inner` lies inside `outer`, give or take a pixel.
bool inside(const Box& inner, const Box& outer) {
  return inner.top >= outer.top - 1 && inner.bottom() <= outer.bottom() + 1 && inner.left >= outer.left - 1 &&
         inner.right() <= outer.right() + 1;
}

TEST(Layout, ARenameFieldThatHasTheFocusIsInView) {
  Page p(24);
  ASSERT_TRUE(p.window);
  auto focused = [&] { return views_test::focused_class(*p.window); };
  auto in_view = [&](const char* field, const char* box) {
    return turn_until([&] { return inside(p.box(field), p.box(box)); }, std::chrono::seconds(10));
  };
  // The last track played: its row is brought into view, which scrolls the
  // track list and, in a window this short, the page's column too.
  p.app().play_track(23);
  ASSERT_TRUE(turn_until([&] { return inside(p.box(".track.current"), p.box(".tracks")); }));
  turn_for(std::chrono::milliseconds(300));

  // The first track's title editor, far above in the list, shows whole.
  p.app().edit_title(0);
  ASSERT_TRUE(turn_until([&] { return focused() == "title-input"; })) << focused();
  EXPECT_TRUE(in_view(".tracks .title-input", ".tracks"))
      << p.box(".tracks .title-input").top << " in " << p.box(".tracks").top;
  // Another track becomes the current one while the field has the focus.
  p.app().play_track(20);
  turn_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(in_view(".tracks .title-input", ".tracks"))
      << p.box(".tracks .title-input").top << " in " << p.box(".tracks").top;
  p.app().editing_title.set(std::nullopt);
  p.app().focus_root();
  ASSERT_TRUE(turn_until([&] { return focused() == "app"; })) << focused();

  // The file's name field, at the top of the page's column, likewise.
  p.app().play_track(23);
  turn_for(std::chrono::milliseconds(300));
  p.app().renaming.set(true);
  ASSERT_TRUE(turn_until([&] { return focused() == "title-input name-input"; })) << focused();
  EXPECT_TRUE(in_view(".name-input", ".main")) << p.box(".name-input").top << " in " << p.box(".main").top;
  p.app().play_track(22);
  turn_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(in_view(".name-input", ".main")) << p.box(".name-input").top << " in " << p.box(".main").top;
}

TEST(Layout, TheMainColumnKeepsItsWidthBesideAWideSidebar) {
  Page p(4);
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  const double window = p.box(".app").width;
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    const Box main = p.box(".main");
    EXPECT_GE(main.width, 640.0);
    EXPECT_NEAR(main.right(), window, 1.0);
    // Everything of the transport and of the track rows lies inside it.
    for (const char* parts : {".transport > *", ".track > *", ".export-bar > *"}) {
      for (const auto& b : p.boxes(parts)) {
        EXPECT_GE(b.left, main.left - 0.5) << parts;
        EXPECT_LE(b.right(), main.right() + 0.5) << parts;
      }
    }
  };

  // Fitted to a long name the sidebar would be 900 wide. The root learns the
  // window's width from the page's first resize report, which can come after
  // the sidebar has taken the new width: the wait is for the limited width.
  p.app().sidebar_width.set(900);
  ASSERT_TRUE(turn_until([&] { return std::abs(p.box(".sidebar").width - (window - 640)) < 1; }))
      << p.box(".sidebar").width << " in " << window;
  check("a fitted width");

  // Its edge dragged to the window's right end stops where the main column
  // keeps its width, and that width is stored.
  p.app().sidebar_width.set(280);
  ASSERT_TRUE(turn_until([&] { return std::abs(p.box(".sidebar").width - 280) < 1; }));
  const Box edge = p.box(".sidebar-edge");
  const std::string y = std::to_string(int(edge.top + edge.height / 2));
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), std::to_string(int(edge.left + 4)), y,
                    "mousedown", "1"}));
  ASSERT_TRUE(turn_until([&] { return p.app().resizing_sidebar.peek(); }));
  for (int x : {500, 800, int(window) - 20}) {
    ASSERT_TRUE(tool({"xdotool", "mousemove", "--sync", "--window", t.xid(), std::to_string(x), y}));
    turn_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(tool({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(turn_until([&] { return !p.app().resizing_sidebar.peek(); }));
  EXPECT_LE(p.app().sidebar_width.peek(), window - 640.0);
  EXPECT_GT(p.app().sidebar_width.peek(), 280.0);
  check("dragged");
}

// Dragging the sidebar's edge over the detail view, or a press on the empty
// sidebar moved onto the waveform, moved the playhead wherever the pointer
// crossed the waveform with the button held: only a press that began on the
// waveform seeks. Every seek reaches the player, so the player's commands
// tell each one that happened.
TEST(Layout, OnlyAPressThatBeganOnTheWaveformMovesThePlayhead) {
  Page p(4);
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  auto& app = p.app();
  const std::string wave_layer = ".detail-wave .seek-layer";
  std::vector<std::uint64_t> seeks;
  auto take_seeks = [&] {
    for (auto& cmd : p.editor.sent()) {
      if (auto* seek = std::get_if<velmorin_audio::player::Cmd::Seek>(&cmd.kind)) seeks.push_back(seek->frame);
    }
  };
  auto move = [&](int x, int y, std::vector<std::string> then = {}) {
    std::vector<std::string> argv = {"xdotool", "mousemove", "--sync", "--window", t.xid(), std::to_string(x),
                                     std::to_string(y)};
    argv.insert(argv.end(), then.begin(), then.end());
    auto done = tool(argv);
    ASSERT_TRUE(done) << done.error().message();
  };
  // Whether the element at the point (or one of its ancestors) matches.
  auto under = [&](int x, int y, const std::string& selector) {
    return value(t.eval(fmt::format("const e = document.elementFromPoint({}, {});"
                                    "return e && e.closest({}) ? 'yes' : (e ? e.className : 'nothing');",
                                    x, y, nlohmann::json(selector).dump())));
  };
  // The frame a point of the detail view stands for, as the layer measures it.
  auto frame_at = [&](double x) {
    const Box wave = p.box(wave_layer);
    const velmorin::state::View view = app.view.peek();
    return double(view.start) + double(velmorin::state::span_frames(kRate, view.width)) * (x - wave.left) / wave.width;
  };
  ASSERT_TRUE(turn_until([&] { return app.current_scan() != nullptr; }));
  take_seeks();
  seeks.clear();
  ASSERT_EQ(app.playhead.peek(), 0u);

  // From the sidebar's edge to the right end of the waveform.
  {
    SCOPED_TRACE("the sidebar's edge");
    const Box edge = p.box(".sidebar-edge");
    const Box wave = p.box(wave_layer);
    const int y = int(std::clamp(wave.top + wave.height / 2, edge.top + 10, edge.bottom() - 10));
    const int x = int(edge.left + edge.width / 2);
    ASSERT_EQ(under(x, y, ".sidebar-edge"), "yes");
    move(x, y, {"mousedown", "1"});
    ASSERT_TRUE(turn_until([&] { return app.resizing_sidebar.peek(); }));
    const double window = p.box(".app").width;
    const int to_x = int(window - 40);
    const int to_y = int(wave.top + wave.height / 2);
    for (int step = 1; step <= 8; ++step) move(x + (to_x - x) * step / 8, y + (to_y - y) * step / 8);
    ASSERT_EQ(under(to_x, to_y, wave_layer), "yes");
    move(to_x, to_y, {"mouseup", "1"});
    ASSERT_TRUE(turn_until([&] { return !app.resizing_sidebar.peek(); }));
    take_seeks();
    EXPECT_EQ(seeks, std::vector<std::uint64_t>{});
    EXPECT_EQ(app.playhead.peek(), 0u);
  }

  // From the empty part of the sidebar's list onto the waveform's right end.
  const Box queue = p.box(".queue");
  const Box wave = p.box(wave_layer);
  const int from_x = int(queue.left + 30);
  const int from_y = int(queue.bottom() - 30);
  ASSERT_EQ(under(from_x, from_y, ".queue"), "yes");
  ASSERT_EQ(value(t.eval(fmt::format("return document.elementFromPoint({}, {}).className;", from_x, from_y))), "queue");
  const int far_x = int(wave.left + wave.width * 0.9);
  const int mid_y = int(wave.top + wave.height / 2);
  ASSERT_EQ(under(far_x, mid_y, wave_layer), "yes");
  move(from_x, from_y, {"mousedown", "1"});
  for (int step = 1; step <= 8; ++step) move(from_x + (far_x - from_x) * step / 8, from_y + (mid_y - from_y) * step / 8);
  move(far_x, mid_y, {"mouseup", "1"});

  // A press on the waveform seeks, and so does every move while it is held.
  // Its seeks come after whatever the moves above did, in order.
  const int press_x = int(wave.left + wave.width * 0.2);
  const int end_x = int(wave.left + wave.width * 0.4);
  ASSERT_EQ(under(press_x, mid_y, wave_layer), "yes");
  move(press_x, mid_y, {"mousedown", "1"});
  for (int step = 1; step <= 4; ++step) move(press_x + (end_x - press_x) * step / 4, mid_y);
  move(end_x, mid_y, {"mouseup", "1"});
  const double pixel = double(velmorin::state::span_frames(kRate, app.view.peek().width)) / wave.width;
  const double want = frame_at(end_x);
  ASSERT_TRUE(turn_until([&] { return std::abs(double(app.playhead.peek()) - want) <= 2 * pixel; }))
      << app.playhead.peek() << " for " << want;
  take_seeks();
  ASSERT_FALSE(seeks.empty());
  for (std::uint64_t frame : seeks) {
    EXPECT_GE(double(frame), frame_at(press_x) - 2 * pixel) << "a seek the press on the sidebar made";
    EXPECT_LE(double(frame), want + 2 * pixel) << "a seek the press on the sidebar made";
  }
  EXPECT_GE(seeks.size(), 2u) << "the held press seeks as it moves";
}

}  // namespace
