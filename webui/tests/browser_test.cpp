// The view layer in the real WebKitGTK window under Xvfb, driven and read
// from outside with the X tools.
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "webui/dom.hpp"
#include "webui/render.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using namespace webui::dom;
using webui::testing::open_window;
using webui::testing::value;
using webui::testing::tool;
using webui::testing::turn_until;

// The key ties a row to its number rather than to its position. Row 500 carries the input and sits
// near the middle, moving from index 500 to 499 when the thousand rows are reversed.
Element rows(const std::vector<int>& keys) {
  std::vector<Element> out;
  for (int k : keys) {
    auto row = el("li").key(std::to_string(k)).cls("row").text(std::to_string(k));
    if (k == 500) row.add(el("input").cls("field").attr("type", "text"));
    out.push_back(row);
  }
  return el("ul").children(std::move(out));
}

TEST(Browser, KeyedReversalKeepsEveryNodeAndTheFocusAndTextOfAnInput) {
  std::vector<int> keys(1000);
  std::iota(keys.begin(), keys.end(), 0);
  auto w = open_window(rows(keys));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // Scrolls the field into view if needed, then measures it again, since scrolling changes its
  // rectangle. The result is a point 5 pixels inside the left edge at half the height, which
  // xdotool then takes as a position within the window.
  auto box = t.eval("const r = document.querySelector('.field').getBoundingClientRect();"
                    "r.top < 0 || r.bottom > innerHeight ? document.querySelector('.field').scrollIntoView() : 0;"
                    "const s = document.querySelector('.field').getBoundingClientRect();"
                    "return [s.x + 5, s.y + s.height / 2];");
  ASSERT_TRUE(box && box->is_array()) << value(box);
  t.focus();
  ASSERT_TRUE(tool({"xdotool", "mousemove", "--window", t.xid(), std::to_string((*box)[0].get<int>()),
                    std::to_string((*box)[1].get<int>()), "click", "1"}));
  // Keys typed before the page has moved the focus to the field go elsewhere.
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.activeElement.className;")) == "field"; }))
      << value(t.eval("return document.activeElement.tagName;"));
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "30", "typed"}));
  // The keys travel through the X server and the page's own process, so the value is polled rather
  // than read once.
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.querySelector('.field').value;")) == "typed"; }))
      << value(t.eval("return document.querySelector('.field').value;"));
  // Counters kept by the page's bridge script. The difference across the next render matters, not
  // the values, because building the list has already created nodes.
  auto before = t.eval("return [webuiBridge.stats.created, webuiBridge.stats.removed];");
  std::reverse(keys.begin(), keys.end());
  t.window->root().render(rows(keys));
  auto after = t.eval("return [webuiBridge.stats.created, webuiBridge.stats.removed];");
  // Equal counters mean the rows were moved, not built anew. A new input would have lost its focus
  // and the typed text, which the checks below look at directly.
  EXPECT_EQ(value(before), value(after));
  EXPECT_EQ(value(t.eval("return document.querySelector('.row').textContent;")), "999");
  EXPECT_EQ(value(t.eval("return document.querySelectorAll('.row').length;")), "1000");
  EXPECT_EQ(value(t.eval("return document.activeElement.className;")), "field");
  EXPECT_EQ(value(t.eval("return document.querySelector('.field').value;")), "typed");
  // Typing on goes into the same field, at the caret.
  ASSERT_TRUE(tool({"xdotool", "type", "--delay", "30", "!"}));
  // The result also depends on the caret: had it jumped to the start, the value would be "!typed".
  EXPECT_TRUE(turn_until([&] { return value(t.eval("return document.querySelector('.field').value;")) == "typed!"; }));
}

// Below the fold of a column that scrolls, a list that scrolls too: the
// element brought into view within its box moves the list and leaves the
// column where it is; brought into view as a whole, it moves both.
TEST(Browser, AnElementBroughtIntoViewWithinItsBoxLeavesThePageAroundIt) {
  // Each item is 20 pixels high, so item 40 begins 800 pixels down a list that shows only 100 and
  // starts out hidden.
  std::vector<Element> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back(el("div").cls(i == 40 ? "item target" : "item").style("height: 20px").text(std::to_string(i)));
  }
  // The blocks above and below give the column 1300 pixels of content in a 300 pixel box. The list
  // begins at 600, so both boxes have to scroll before the target can be seen.
  auto app = el("div").cls("column").style("height: 300px; overflow-y: auto").add(
      el("div").style("height: 600px"), el("div").cls("list").style("height: 100px; overflow-y: auto").children(std::move(items)),
      el("div").style("height: 600px"));
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // Gives three flags in one string: whether the column has scrolled, whether the list has
  // scrolled, and whether the target lies wholly within the list's box. The last compares the two
  // rectangles only, so it can be true while the list itself is still below the fold.
  const std::string where = R"js(
    const column = document.querySelector('.column'), list = document.querySelector('.list');
    const r = document.querySelector('.target').getBoundingClientRect(), l = list.getBoundingClientRect();
    return (column.scrollTop > 0) + ' ' + (list.scrollTop > 0) + ' ' + (r.top >= l.top && r.bottom <= l.bottom);
  )js";
  ASSERT_EQ(value(t.eval(where)), "false false false");
  webui::render::scroll_into_its_box(t.window->root().page(), ".target");
  EXPECT_TRUE(turn_until([&] { return value(t.eval(where)) == "false true true"; })) << value(t.eval(where));
  // The target is already in place within the list, so what changes now is the column.
  webui::render::scroll_into_view(t.window->root().page(), ".target");
  EXPECT_TRUE(turn_until([&] { return value(t.eval(where)) == "true true true"; })) << value(t.eval(where));
}

TEST(Browser, AnSvgPathPaintsAndAHostileFileNameShowsLiterally) {
  // If this were parsed as markup, the image would fail to load and its handler would open a
  // dialog. It is used both as text and as an attribute, the two ways a name gets into the page.
  const std::string name = "<img src=x onerror=alert(1)>.wav";
  // With preserveAspectRatio off, the 100 by 100 drawing is stretched to 400 by 200 pixels. The
  // path's right edge at 50 therefore lands at 200 pixels, between the two points sampled below.
  auto app = el("div").style("background: #ffffff; width: 400px; height: 300px; margin: 0").add(
      svg("svg")
          .attr("viewBox", "0 0 100 100")
          .attr("preserveAspectRatio", "none")
          .style("display: block; width: 400px; height: 200px")
          .add(svg("path").attr("d", "M0,0L50,0L50,100L0,100Z").attr("fill", "#ff0000")),
      el("span").cls("name").attr("title", name).text(name));
  webui::host::Config config;
  // Without the body's default margin the drawing starts at the page's corner, so the sampled
  // points can be worked out from its size alone.
  config.stylesheets.push_back("body { margin: 0; background: #ffffff; }");
  auto w = open_window(app, config);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  bool dialog = false;
  // Returning TRUE tells WebKit the dialog has been handled, so none is shown and the test is not
  // held up by one.
  g_signal_connect(t.window->web_view(), "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer d) -> gboolean {
                     *static_cast<bool*>(d) = true;
                     return TRUE;
                   }),
                   &dialog);
  EXPECT_EQ(value(t.eval("return document.querySelector('.name').textContent;")), name);
  EXPECT_EQ(value(t.eval("return document.querySelector('.name').title;")), name);
  EXPECT_EQ(value(t.eval("return document.getElementsByTagName('img').length;")), "0");
  EXPECT_EQ(value(t.eval("return document.querySelector('path').namespaceURI;")), "http://www.w3.org/2000/svg");
  // The left half of the drawing is red, the right half the white page.
  EXPECT_TRUE(turn_until([&] { return t.pixel(100, 100) == 0xff0000u; })) << std::hex << t.pixel(100, 100);
  EXPECT_EQ(t.pixel(300, 100), 0xffffffu);
  // A failed image load reports its error later, not while the markup is read, so the flag is
  // given time to change before it is checked.
  webui::testing::turn_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(dialog);
  // The handler holds the address of a local declared after the window, which is destroyed before
  // the window is. Disconnecting first keeps a late signal from writing to it.
  g_signal_handlers_disconnect_by_data(t.window->web_view(), &dialog);
}

// Texts the patch must carry to the page unchanged, whatever it is made of.
const std::vector<std::string> kAwkwardTexts = {
    "Grüße — “quoted” 'single' 😀 日本語",
    "\"]]);window.injected = 1;//",
    "back\\slash \\u0041 \\\" \\n end\\",
    "line\nbreak\ttab\rreturn\x01\x1f",
    "separators \u2028 and \u2029 in the middle",
    "</script><script>window.injected = 1</script>",
    "`${window.injected = 1}` and ' and \"",
    "",
};

// An envelope path as the waveform draws one.
std::string path_data(int columns, int seed) {
  std::string d;
  // The upper edge, left to right. For seed 7 and column 10, 70 % 97 is 70, and 50 - 70 * 0.49
  // gives "L10,15.70". The remainder keeps y between 2.96 and 50.
  for (int i = 0; i < columns; ++i) d += fmt::format("{}{},{:.2f}", i == 0 ? 'M' : 'L', i, 50 - (i * seed % 97) * 0.49);
  // The lower edge runs back from right to left, so that closing the path encloses the area
  // between the two. Here y stays between 50 and 93.12.
  for (int i = columns - 1; i >= 0; --i) d += fmt::format("L{},{:.2f}", i, 50 + (i * seed % 89) * 0.49);
  return d + 'Z';
}

// Puts each text in four places that reach the page by different ways: the title, an attribute
// with angle brackets around it, a property and the text itself. The checkbox follows whether the
// text's length in bytes is odd, which gives a flag that varies from row to row.
Element awkward_page(const std::vector<std::string>& texts, const std::string& d) {
  std::vector<Element> rows;
  for (const auto& t : texts) {
    rows.push_back(el("li").cls("t").attr("title", t).attr("data-x", "<" + t + ">").prop("note", t).text(t).add(
        el("input").checked(t.size() % 2 == 1)));
  }
  return el("div").add(el("ul").children(std::move(rows)),
                       svg("svg").attr("viewBox", "0 0 1600 100").add(svg("path").attr("d", d)));
}

// What the page holds: per row its text, attributes, a property and the
// field's flag, then the path's data, and whether anything ran that a text carried.
nlohmann::json awkward_page_as_read(webui::testing::TestWindow& t) {
  // Only the row's direct text nodes are joined, as the input is a child as well. The flag reports
  // whether a text broke out of its string or markup and ran as script.
  auto got = t.eval(
      "return { rows: [...document.querySelectorAll('.t')].map(n => ["
      " [...n.childNodes].filter(c => c.nodeType === 3).map(c => c.data).join(''), n.getAttribute('title'),"
      " n.getAttribute('data-x'), n.note, n.querySelector('input').checked]),"
      " d: document.querySelector('path').getAttribute('d'), injected: window.injected === undefined ? 0 : 1 };");
  // A failed script gives its message as a JSON string, so the comparison fails and prints the
  // reason.
  return got ? *got : nlohmann::json(got.error().message());
}

// The order within a row has to match the array built by the reading script: text, title, data-x,
// note, checked.
nlohmann::json awkward_page_expected(const std::vector<std::string>& texts, const std::string& d) {
  auto rows = nlohmann::json::array();
  for (const auto& t : texts) rows.push_back({t, t, "<" + t + ">", t, t.size() % 2 == 1});
  return {{"rows", rows}, {"d", d}, {"injected", 0}};
}

TEST(Browser, TextsOfEveryKindReachThePageExactlyAsWrittenAndChangeInPlace) {
  auto first = kAwkwardTexts;
  auto w = open_window(awkward_page(first, path_data(1600, 7)));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  EXPECT_EQ(awkward_page_as_read(t), awkward_page_expected(first, path_data(1600, 7)));
  // Changed in place: every text, attribute, value and the path are new.
  auto next = first;
  // The added arrow and quotes make even the empty text a new one. Together with the reversal, no
  // row keeps its old text, so each has to be patched.
  for (auto& s : next) s = "→ " + s + " \"again\"";
  std::reverse(next.begin(), next.end());
  t.window->root().render(awkward_page(next, path_data(1600, 13)));
  // Four changes per row, for text, title, data-x and note, and one for the path: 33 for the eight
  // texts. It is a lower bound because checkboxes may change too.
  EXPECT_GE(t.window->root().last_patch_operations(), 4 * next.size() + 1);
  EXPECT_EQ(awkward_page_as_read(t), awkward_page_expected(next, path_data(1600, 13)));
  // Bytes that are no UTF-8 arrive as the replacement character.
  t.window->root().render(awkward_page({"a\xff" "b"}, "M0,0Z"));
  // The literal is split before "b" because a hex escape would otherwise take the b as another
  // digit. The replacement character makes the text 5 bytes instead of 3; both are odd, so the
  // expected checkbox state is the same.
  EXPECT_EQ(awkward_page_as_read(t), awkward_page_expected({"a\xEF\xBF\xBD" "b"}, "M0,0Z"));
}

TEST(Browser, PhysicalKeysReportTheirPositionUnderAGermanLayout) {
  // Filled by the handler through a reference, and declared before the window so that it outlives
  // it.
  std::vector<std::pair<std::string, std::string>> keys;
  auto app = el("div")
                 .cls("root")
                 .attr("tabindex", "0")
                 .style("width: 300px; height: 300px")
                 .on("keydown", [&](Event& e) { keys.emplace_back(e.code, e.key); })
                 .on("mounted", [](Event& e) {
                   // Static, so that the scope is still there when the handler has returned and
                   // the focus request is yet to finish.
                   static runtime::async::Scope scope;
                   // The handle is a parameter taken by value, which the coroutine keeps in its
                   // own frame. A capture would live in the temporary lambda and be gone once the
                   // coroutine resumed.
                   scope.spawn([](Mounted m) -> runtime::async::Task<void> { (void)co_await m.set_focus(); }(e.mounted));
                 });
  auto w = open_window(app);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  auto display = *webui::testing::display();
  ASSERT_TRUE(tool({"setxkbmap", "-display", display, "de"}));
  t.focus();
  // The root gets its focus from the mounted handler, which runs on its own time. A key pressed
  // before then would not reach the keydown handler.
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.activeElement.className;")) == "root"; }));
  // Under "de" the letter y sits where the US layout has z.
  ASSERT_TRUE(tool({"xdotool", "key", "y"}));
  ASSERT_TRUE(turn_until([&] { return !keys.empty(); }));
  // The code names the physical position by its US label, while the key is the character the
  // layout produces, so the two differ here.
  EXPECT_EQ(keys.front().first, "KeyZ");
  EXPECT_EQ(keys.front().second, "y");
  // The layout belongs to the display, not to this window, and would otherwise carry over to
  // whatever uses the display next.
  ASSERT_TRUE(tool({"setxkbmap", "-display", display, "us"}));
}

TEST(Browser, TheTitleAndTheClipboardReachTheDesktop) {
  auto w = open_window(el("p").text("x"));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.window->page().set_title("Velmorin — “a”.wav");
  // The title passes from the page's host to the X server, so it gets a moment before xprop reads
  // the property from outside.
  webui::testing::turn_for(std::chrono::milliseconds(200));
  auto title = tool({"xprop", "-id", t.xid(), "_NET_WM_NAME"});
  ASSERT_TRUE(title) << title.error().message();
  EXPECT_NE(title->find("Velmorin — “a”.wav"), std::string::npos) << *title;
  // The copy script of the connect window: the clipboard interface of the
  // page, with the copy command as the fallback.
  std::string text = "{\"mcpServers\": {}}";
  // Dumping the text as JSON gives a quoted and escaped script string, so its own quotes do not
  // end the literal. The outer braces keep the constants out of the page's global scope.
  t.window->page().evaluate(
      "{const t=" + nlohmann::json(text).dump() +
      ";const fallback=()=>{const a=document.createElement('textarea');a.value=t;document.body.appendChild(a);"
      "a.select();document.execCommand('copy');a.remove();};if(navigator.clipboard){navigator.clipboard."
      "writeText(t).catch(fallback);}else{fallback();}}");
  std::string pasted;
  EXPECT_TRUE(turn_until([&] {
    auto got = tool({"xclip", "-o", "-selection", "clipboard"});
    // Keeps the last clipboard text or the tool's error, so that a timeout shows which of the two
    // went wrong.
    pasted = got ? *got : got.error().message();
    return pasted == text;
  })) << pasted;
}

}  // namespace

namespace {

TEST(Browser, FilesDroppedFromTheDesktopReachTheElementUnderThePointerWithTheirPaths) {
  runtime::testing::ScratchDir files;
  auto a = files.write("one take.wav", "x");
  // The space, the entity and the tag would each be altered if the path were decoded once too
  // often or treated as markup on its way.
  auto b = files.write("two &lt; <b>take.mp3", "x");
  std::vector<std::filesystem::path> dropped;
  int outer_drops = 0;
  // Preventing dragover is what marks an element as accepting drops. The outer div listens for
  // drop as well, to show whether the event goes on past the target.
  auto app = el("div")
                 .style("display: flex; width: 900px; height: 600px")
                 .on("drop", [&](Event&) { ++outer_drops; }, Default::Prevent)
                 .prevent("dragover")
                 .add(el("div").cls("left").style("width: 450px; height: 600px"),
                      el("div")
                          .cls("target")
                          .style("width: 450px; height: 600px")
                          .on("drop", [&](Event& e) {
                            dropped = e.files;
                            e.stop_propagation();
                          }, Default::Prevent));
  webui::host::Config config;
  config.stylesheets.push_back("body { margin: 0; }");
  auto w = open_window(app, config);
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  // The target fills the right half, x from 450 to 900, so the drop point lies well inside it and
  // away from the left block.
  ASSERT_TRUE(webui::testing::drag_files_in(WEBUI_DRAG_SOURCE, {a, b}, 705, 335));
  EXPECT_TRUE(turn_until([&] { return !dropped.empty(); }));
  EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{a, b}));
  // The handler stopped the event, and the page stayed where it was.
  EXPECT_EQ(outer_drops, 0);
  // A web view's default for a dropped file is to open it, which would have changed the location.
  EXPECT_EQ(value(t.eval("return location.pathname;")), "/");
}

}  // namespace

namespace {

TEST(Browser, ThePageFollowsTheDesktopColourScheme) {
  // Starts from light whatever the desktop was set to, so that the later switch to dark is a real
  // change.
  ASSERT_TRUE(webui::testing::desktop_color_scheme(false));
  auto w = open_window(el("p").text("x"));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  auto dark = [&] { return value(t.eval("return matchMedia('(prefers-color-scheme: dark)').matches;")); };
  // The setting reaches the page asynchronously, so each step waits for the media query to agree
  // before the next switch is made.
  ASSERT_TRUE(turn_until([&] { return dark() == "false"; }));
  ASSERT_TRUE(webui::testing::desktop_color_scheme(true));
  EXPECT_TRUE(turn_until([&] { return dark() == "true"; }));
  // Checks the way back as well and leaves the shared desktop setting light.
  ASSERT_TRUE(webui::testing::desktop_color_scheme(false));
  EXPECT_TRUE(turn_until([&] { return dark() == "false"; }));
}

}  // namespace
