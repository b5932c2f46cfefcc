// The whole window laid out by the real WebKitGTK window under Xvfb: sizes
// and places as the page itself measures them.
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
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webui::testing;

constexpr std::uint32_t kRate = 1000;
// Pixels two rows of one kind may differ in height: the line under a row
// and the page's subpixel layout.
constexpr double kLayoutTolerancePx = 1.5;
// Pixels an edge may miss another by: the page's subpixel layout rounds.
constexpr double kEdgeTolerancePx = 1.0;

struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  double right() const { return left + width; }
  double bottom() const { return top + height; }
};

// How many tracks the list holds: its rows in the page and the rows its gaps
// stand for.
constexpr const char* kRowsListed = R"js(
  const rows = document.querySelectorAll('.tracks .track');
  if (!rows.length) return 0;
  const height = rows[0].getBoundingClientRect().height;
  return rows.length + [...document.querySelectorAll('.tracks .track-gap')]
      .reduce((n, gap) => n + Math.round(gap.getBoundingClientRect().height / height), 0);
)js";

// The editor in the real window, on a folder of recordings (one unless
// named) whose analyses come in with a silence every minute: detection
// suggests a split in each, so that each recording has `tracks` untitled
// tracks.
struct Page {
  editor_test::Editor editor;
  fs::path dir;
  std::unique_ptr<TestWindow> window;

  explicit Page(int tracks, const std::vector<std::string>& files = {"live.wav"}) {
    dir = editor.folder("set", files);
    auto opened = views_test::real_window(editor, dir);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    window = std::move(*opened);
    std::vector<std::pair<double, double>> quiet;
    for (int i = 1; i < tracks; ++i) quiet.emplace_back(60.0 * i, 60.0 * i + 3);
    for (const auto& file : files) editor.scanned(dir / file, editor_test::level_scan(kRate, 60.0 * tracks, quiet));
    const std::string count = fmt::format("{}", tracks);
    if (!turn_until([&] { return value(window->eval(kRowsListed)) == count; }))
      ADD_FAILURE() << "the track list never showed " << tracks << " rows: " << value(window->eval(kRowsListed));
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
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i].height, titled, kLayoutTolerancePx) << "row " << i + 1;
  // The list of 180 pixels shows six rows at least, scrolled to its top: the
  // rows are measured against the list in one look, since the current row's
  // reveal may scroll the list and the page's column at any frame.
  auto whole = p.window->eval(R"js(
    const list = document.querySelector('.tracks');
    const box = list.getBoundingClientRect();
    return [[...list.querySelectorAll('.track')].filter((row) => {
      const r = row.getBoundingClientRect();
      const top = r.top - box.top - list.clientTop + list.scrollTop;
      return top >= -0.5 && top + r.height <= list.clientHeight + 0.5;
    }).length, list.clientHeight];
  )js");
  ASSERT_TRUE(whole && whole->is_array()) << value(whole);
  EXPECT_GE((*whole)[0].get<int>(), 6) << "in " << (*whole)[1] << " pixels";
}

// The list's box is as high as the rows it holds, up to its limit, and grows
// with a split added: it has its height from their count, not from its
// content.
TEST(Layout, AShortTrackListIsAsHighAsItsRows) {
  Page p(3);
  ASSERT_TRUE(p.window);
  constexpr const char* kFit = R"js(
    const list = document.querySelector('.tracks');
    const rows = [...list.querySelectorAll('.track')].reduce((h, r) => h + r.getBoundingClientRect().height, 0);
    return [list.clientHeight, rows, list.scrollHeight];
  )js";
  auto fits = [&](std::size_t rows) {
    auto got = p.window->eval(kFit);
    if (!got || !got->is_array() || p.boxes(".track").size() != rows) return false;
    const double box = (*got)[0].get<double>(), held = (*got)[1].get<double>(), content = (*got)[2].get<double>();
    return std::abs(box - held) <= kEdgeTolerancePx && std::abs(content - box) <= kEdgeTolerancePx;
  };
  EXPECT_TRUE(turn_until([&] { return fits(3); })) << value(p.window->eval(kFit));
  p.app().seek(90 * kRate, false);
  p.app().add_split_at_playhead();
  EXPECT_TRUE(turn_until([&] { return fits(4); })) << value(p.window->eval(kFit));
}

// Each view's waveform fills the view within its border.
TEST(Layout, EachWaveformFillsItsView) {
  Page p(10);
  ASSERT_TRUE(p.window);
  for (const std::string view : {".overview", ".detail-wave"}) {
    SCOPED_TRACE(view);
    auto got = p.window->eval("const v = document.querySelector('" + view + "');" + R"js(
      const r = v.getBoundingClientRect(), w = v.querySelector('.wave svg').getBoundingClientRect();
      return [w.left - r.left - v.clientLeft, w.top - r.top - v.clientTop, w.width - v.clientWidth,
              w.height - v.clientHeight, v.clientHeight];
    )js");
    ASSERT_TRUE(got && got->is_array()) << value(got);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*got)[i].get<double>(), 0.0, kEdgeTolerancePx) << value(got);
    EXPECT_GT((*got)[4].get<double>(), 40.0);
  }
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
    EXPECT_NEAR(main.right(), window, kEdgeTolerancePx);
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
  std::pair<int, int> pointer{-1, -1};
  auto move = [&](int x, int y, std::vector<std::string> then = {}) {
    std::vector<std::string> argv = {"xdotool"};
    // A synchronous move to where the pointer already is waits for a motion
    // that never comes.
    if (pointer != std::pair{x, y}) {
      argv.insert(argv.end(), {"mousemove", "--sync", "--window", t.xid(), std::to_string(x), std::to_string(y)});
      pointer = {x, y};
    }
    argv.insert(argv.end(), then.begin(), then.end());
    if (argv.size() == 1) return;
    auto done = tool(argv);
    ASSERT_TRUE(done) << done.error().message();
  };
  // Every element at the point, front to back.
  auto stack_at = [&](int x, int y) {
    return value(t.eval(fmt::format("return document.elementsFromPoint({}, {}).map(e => e.className || e.tagName)"
                                    ".join(' | ');",
                                    x, y)));
  };
  // The box of `selector` once it has stayed put from one frame to the next
  // a few times over: the main column scrolls its current track row into
  // view after each change of its layout, on a busy machine frames later.
  auto settled = [&](const std::string& selector) {
    auto got = t.eval(fmt::format("const e = document.querySelector({});"
                                  "const box = () => {{ const r = e.getBoundingClientRect();"
                                  " return [r.left, r.top, r.width, r.height]; }};"
                                  "let last = box();"
                                  "for (let still = 0, frames = 0; still < 3 && frames < 600; ++frames) {{"
                                  "  await new Promise((go) => requestAnimationFrame(() => go()));"
                                  "  const now = box();"
                                  "  still = now.every((v, i) => v === last[i]) ? still + 1 : 0;"
                                  "  last = now;"
                                  "}}"
                                  "return last;",
                                  nlohmann::json(selector).dump()));
    if (!got || !got->is_array()) {
      ADD_FAILURE() << selector << ": " << value(got);
      return Box{};
    }
    return Box{(*got)[0].get<double>(), (*got)[1].get<double>(), (*got)[2].get<double>(), (*got)[3].get<double>()};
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
    const Box edge = settled(".sidebar-edge");
    const Box wave = settled(wave_layer);
    const int y = int(std::clamp(wave.top + wave.height / 2, edge.top + 10, edge.bottom() - 10));
    const int x = int(edge.left + edge.width / 2);
    ASSERT_EQ(under(x, y, ".sidebar-edge"), "yes");
    move(x, y, {"mousedown", "1"});
    ASSERT_TRUE(turn_until([&] { return app.resizing_sidebar.peek(); }));
    const double window = p.box(".app").width;
    const int to_x = int(window - 40);
    const int to_y = int(wave.top + wave.height / 2);
    for (int step = 1; step <= 8; ++step) move(x + (to_x - x) * step / 8, y + (to_y - y) * step / 8);
    // The narrowed main column lays out anew and may scroll: the held
    // pointer follows the waveform's right end until the waveform lies at
    // it, under whatever the drag itself lays over the page.
    ASSERT_TRUE(turn_until([&] {
      const Box now = settled(wave_layer);
      move(int(std::min(now.right(), window) - 40), int(now.top + now.height / 2));
      return value(t.eval(fmt::format("return document.elementsFromPoint({}, {}).some(e => e.closest({}));",
                                      pointer.first, pointer.second, nlohmann::json(wave_layer).dump()))) == "true";
    })) << stack_at(pointer.first, pointer.second);
    move(pointer.first, pointer.second, {"mouseup", "1"});
    ASSERT_TRUE(turn_until([&] { return !app.resizing_sidebar.peek(); }));
    take_seeks();
    EXPECT_EQ(seeks, std::vector<std::uint64_t>{});
    EXPECT_EQ(app.playhead.peek(), 0u);
  }

  // From the empty part of the sidebar's list onto the waveform's right end.
  const Box queue = settled(".queue");
  const Box wave = settled(wave_layer);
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

// Gives the window an inner size of `width` by `height` and waits until the
// page has the width.
bool resize(TestWindow& t, int width, int height) {
  gtk_window_resize(GTK_WINDOW(t.window->widget()), width, height);
  return turn_until([&] { return value(t.eval("return innerWidth;")) == std::to_string(width); });
}

TEST(Layout, AFocusedPartsLabelShowsTheStartOfItsNameAndTheWholeHint) {
  Page p(4);
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  // Of the detail view's focused part: whether the label's first and last
  // characters lie inside the part, whether the text holding the first one
  // runs out of its box and ends there with an ellipsis, and how far the
  // label's centre lies from the part's.
  const std::string measure = R"js(
    const part = document.querySelector('.detail .part.focus');
    const label = part && part.querySelector('.part-label');
    if (!label || !label.textContent.startsWith(start) || !label.textContent.endsWith('X to cut')) return null;
    const walk = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
    const texts = [];
    for (let n; (n = walk.nextNode());) if (n.data.length) texts.push(n);
    const glyph = (node, i) => {
      const r = document.createRange();
      r.setStart(node, i);
      r.setEnd(node, i + 1);
      return r.getBoundingClientRect();
    };
    const box = part.getBoundingClientRect(), own = label.getBoundingClientRect();
    const inside = r => r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
    const holder = texts[0].parentElement;
    return [inside(glyph(texts[0], 0)), inside(glyph(texts.at(-1), texts.at(-1).data.length - 1)),
            holder.scrollWidth > holder.clientWidth && getComputedStyle(holder).textOverflow === 'ellipsis',
            Math.round(Math.abs((own.left + own.right) / 2 - (box.left + box.right) / 2))];
  )js";
  struct Case {
    const char* what;
    std::string title;
    const char* shown;  // first inside, last inside, cut with an ellipsis, off centre
  };
  const Case cases[] = {
      {"a name that fits", "Opening", "[true,true,false,0]"},
      {"a name wider than the part", "The long encore " + std::string(300, 'o'), "[true,true,true,0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.app().set_title(1, c.title);
    p.app().play_track(1);
    const std::string script =
        fmt::format("const start = {};\n{}", nlohmann::json(c.title.substr(0, 12)).dump(), measure);
    EXPECT_TRUE(turn_until([&] { return value(t.eval(script)) == c.shown; })) << value(t.eval(script));
  }
}

TEST(Layout, ApplyCutsKeepsOneLineBesideALongNameInNarrowAndWideWindows) {
  Page p(4, {"The whole evening at the harbour hall " + std::string(160, 'x') + ".wav"});
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  // The lines the button's text takes, whether the button ends inside the
  // main column, and whether the name is what gave way.
  const std::string measure = R"js(
    const button = document.querySelector('.file-name > button.primary');
    const title = document.querySelector('.file-name .title');
    if (!button || !title) return null;
    const text = document.createRange();
    text.selectNodeContents(button);
    const lines = new Set([...text.getClientRects()].map(r => Math.round(r.top))).size;
    const main = document.querySelector('.main').getBoundingClientRect();
    return [lines, button.getBoundingClientRect().right <= main.right + 0.5, title.scrollWidth > title.clientWidth];
  )js";
  for (int width : {1024, 1280, 1920}) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(resize(t, width, 800)) << value(t.eval("return innerWidth;"));
    EXPECT_EQ(value(t.eval(measure)), "[1,true,true]");
  }
}

TEST(Layout, TheOverviewsWindowStandsOutAmongThreeHundredSplits) {
  Page p(300);
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  // Twenty seconds of five hours, two thirds in, away from the playhead at
  // the start: a window narrower than a pixel among markers about two
  // pixels apart.
  p.app().scroll_view(std::int64_t(kRate) * 60 * 200);
  const std::string where = R"js(
    const o = document.querySelector('.overview').getBoundingClientRect();
    const w = document.querySelector('.overview .window').getBoundingClientRect();
    if (w.left < o.left + o.width / 2) return null;
    return [Math.round(w.left), Math.round(w.right) - 1, Math.ceil(o.top) + 1, Math.floor(o.bottom) - 2];
  )js";
  nlohmann::json box;
  ASSERT_TRUE(turn_until([&] {
    auto got = t.eval(where);
    if (!got || !got->is_array()) return false;
    box = *got;
    return true;
  })) << value(t.eval(where));
  const int left = box[0].get<int>(), right = box[1].get<int>(), top = box[2].get<int>(), bottom = box[3].get<int>();
  // On every line the window's sides stand out from what lies beside them
  // outside, as a control's edge must (3:1).
  constexpr double kEdgeContrast = 3.0;
  std::string worst;
  EXPECT_TRUE(turn_until(
      [&] {
        for (int y = top; y <= bottom; ++y) {
          for (auto [edge, beside] : {std::pair{left, left - 1}, std::pair{right, right + 1}}) {
            const unsigned a = t.pixel(edge, y), b = t.pixel(beside, y);
            if (contrast(a, b) < kEdgeContrast) {
              worst = fmt::format("at ({}, {}): #{:06x} beside #{:06x}, {:.2f}", edge, y, a, b, contrast(a, b));
              return false;
            }
          }
        }
        return true;
      }))
      << worst;
}

// A list of 300 tracks holds only the rows around what its box shows, and
// one scrolled far down shows the rows it was scrolled to, as tall as all
// its rows together.
TEST(Layout, ALongTrackListShowsTheRowsItIsScrolledTo) {
  Page p(300);
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  const std::string scrolled = R"js(
    const list = document.querySelector('.tracks');
    const rows = list.querySelectorAll('.track');
    const height = rows[0].getBoundingClientRect().height;
    if (list.scrollTop < 1) list.scrollTop = 200 * height;
    // The row across the middle of the list's box, wherever the page's
    // column puts the box.
    const box = list.getBoundingClientRect(), middle = box.top + box.height / 2;
    const row = [...rows].find(r => { const b = r.getBoundingClientRect(); return b.top <= middle && b.bottom > middle; });
    return [row ? Number(row.querySelector('.num').textContent) : 0, rows.length,
            Math.round(list.scrollHeight / height)];
  )js";
  nlohmann::json got;
  EXPECT_TRUE(turn_until([&] {
    auto now = t.eval(scrolled);
    if (!now || !now->is_array()) return false;
    got = *now;
    return got[0].get<int>() >= 201 && got[0].get<int>() <= 210;
  })) << value(got);
  ASSERT_TRUE(got.is_array()) << value(got);
  EXPECT_LT(got[1].get<int>(), 100) << "rows in the page";
  EXPECT_EQ(got[2].get<int>(), 300) << "rows the list is tall";
}

TEST(Layout, AnotherRecordingsPageStartsAtItsHeader) {
  Page p(24, {"a.wav", "b.wav"});
  ASSERT_TRUE(p.window);
  auto& t = *p.window;
  auto scrolled = [&] { return value(t.eval("return document.querySelector('.main').scrollTop;")); };
  // The first recording's last track played: its row is brought into view,
  // which in a window this short scrolls the page's column too.
  p.app().play_track(23);
  ASSERT_TRUE(turn_until([&] { return scrolled() != "0"; })) << scrolled();

  p.app().select(1);
  const std::string header = R"js(
    const main = document.querySelector('.main').getBoundingClientRect();
    const title = document.querySelector('.file-name .title');
    const r = title.getBoundingClientRect();
    return title.textContent + ' ' + (r.top >= main.top && r.bottom <= main.bottom);
  )js";
  EXPECT_TRUE(turn_until([&] { return value(t.eval(header)) == "b.wav true" && scrolled() == "0"; }))
      << value(t.eval(header)) << ", scrolled " << scrolled();
}

}  // namespace
