#include <algorithm>
#include <cstddef>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "webui/dom.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"

namespace {

using namespace webui::dom;
using webui::headless::Document;

std::vector<std::string> texts(const std::vector<webui::headless::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.text());
  return out;
}

Element list_of(const std::vector<int>& keys) {
  std::vector<Element> rows;
  for (int k : keys) rows.push_back(el("li").key(std::to_string(k)).text(std::to_string(k)));
  return el("ul").children(std::move(rows));
}

TEST(Markup, ElementsAttributesPropertiesAndNamespaces) {
  Document doc(el("div")
                   .cls("box")
                   .attr("title", "a \"quoted\" <title>")
                   .add(el("input").attr("type", "checkbox").checked(true).disabled(false),
                        svg("svg").attr("viewBox", "0 0 10 10").add(svg("path").attr("d", "M0,0L10,10Z")),
                        fragment({text("one"), text("two")}), empty(), text("three")));
  auto box = doc.find("box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box.attr("title"), "a \"quoted\" <title>");
  auto input = doc.by_tag("input").at(0);
  // Properties are written to the element, never as attributes.
  EXPECT_EQ(input.prop("checked"), true);
  EXPECT_EQ(input.prop("disabled"), false);
  EXPECT_FALSE(input.attr("checked"));
  auto path = doc.by_tag("path").at(0);
  EXPECT_TRUE(path.svg());
  EXPECT_TRUE(path.parent().svg());
  EXPECT_FALSE(box.svg());
  EXPECT_EQ(box.text(), "onetwothree");
  // The placeholder keeps its place between the fragment and the last text.
  auto kids = box.children();
  ASSERT_EQ(kids.size(), 6u);
  EXPECT_EQ(kids[4].tag(), "#placeholder");
}

TEST(Markup, TextFromOutsideStaysText) {
  const std::string name = "<img src=x onerror=alert(1)>.wav";
  Document doc(el("span").cls("name").attr("title", name).text(name));
  EXPECT_EQ(doc.find("name").text(), name);
  EXPECT_TRUE(doc.by_tag("img").empty());
  EXPECT_EQ(doc.html(), "<span class=\"name\" title=\"&lt;img src=x onerror=alert(1)&gt;.wav\">"
                        "&lt;img src=x onerror=alert(1)&gt;.wav</span>");
}

TEST(Diff, AttributesPropertiesAndTextChangeInPlace) {
  Document doc(el("p").cls("a").attr("title", "t").value("x").on("click", [](Event&) {}).text("old"));
  auto p = doc.by_tag("p").at(0);
  auto created = doc.created();
  doc.render(el("p").cls("b").value("y").prevent("click").text("new"));
  EXPECT_EQ(doc.created(), created);
  EXPECT_EQ(doc.by_tag("p").at(0), p);
  EXPECT_EQ(p.attr("class"), "b");
  EXPECT_FALSE(p.attr("title"));
  EXPECT_EQ(p.prop("value"), "y");
  EXPECT_EQ(p.text(), "new");
  EXPECT_TRUE(p.prevents("click"));
  doc.render(el("p").text("new"));
  EXPECT_FALSE(p.listens("click"));
  EXPECT_TRUE(p.prop("value").is_null());
  // Another tag replaces the node.
  doc.render(el("div").text("new"));
  EXPECT_TRUE(doc.by_tag("p").empty());
  EXPECT_EQ(doc.by_tag("div").size(), 1u);
}

TEST(Diff, KeyedReversalMovesEveryRowAndCreatesNone) {
  std::vector<int> keys(1000);
  std::iota(keys.begin(), keys.end(), 0);
  Document doc(list_of(keys));
  auto before = doc.by_tag("li");
  auto created = doc.created();
  std::reverse(keys.begin(), keys.end());
  doc.render(list_of(keys));
  EXPECT_EQ(doc.created(), created);
  EXPECT_EQ(doc.removed(), 0u);
  auto after = doc.by_tag("li");
  ASSERT_EQ(after.size(), 1000u);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[999 - i]);
  // A reversal keeps one row in place and moves the others.
  EXPECT_EQ(doc.renderer().last_patch_operations(), 999u);
}

TEST(Diff, ARenderThatChangesNothingReportsAnEmptyPatch) {
  static webui::Signal<int>* level = nullptr;
  webui::Signal<int> shared(1);
  level = &shared;
  // Reads the level but shows only its sign, so some changes change nothing.
  auto sign = [] { return component(+[]() -> Element { return el("b").text(level->get() > 0 ? "+" : "-"); }); };
  Document doc(el("div").add(list_of({1, 2, 3}), sign()));
  doc.render(el("div").add(list_of({3, 2, 1}), sign()));
  EXPECT_EQ(doc.renderer().last_patch_operations(), 2u);
  doc.render(el("div").add(list_of({3, 2, 1}), sign()));
  EXPECT_EQ(doc.renderer().last_patch_operations(), 0u);
  shared.set(-1);
  doc.flush();
  EXPECT_EQ(doc.renderer().last_patch_operations(), 1u);
  EXPECT_EQ(doc.by_tag("b").at(0).text(), "-");
  // The component renders again, to the same markup.
  shared.set(-2);
  doc.flush();
  EXPECT_EQ(doc.renderer().last_patch_operations(), 0u);
  // A flush with nothing to render keeps the figures of the last render.
  shared.set(3);
  doc.flush();
  doc.flush();
  EXPECT_EQ(doc.renderer().last_patch_operations(), 1u);
}

// What the test of a component marked to render after the rest reads and
// records.
struct LaterCase {
  webui::Signal<int> value{1};
  webui::Signal<bool> shown{true};
  Document* page = nullptr;
  std::size_t quick_saw = 0, later_saw = 0, later_renders = 0;
};
LaterCase* later_case = nullptr;

Element quick_view() {
  later_case->quick_saw = later_case->page ? later_case->page->patches() : 0;
  return el("b").text(std::to_string(later_case->value.get()));
}

Element later_view() {
  webui::render::render_after_the_rest();
  later_case->later_saw = later_case->page ? later_case->page->patches() : 0;
  ++later_case->later_renders;
  return el("i").text(std::to_string(later_case->value.get() * 10));
}

// Ahead of the quick one in the page and as deep, so only the mark orders
// their renders.
Element holder_view() {
  return el("div").add(later_case->shown.get() ? component(later_view) : empty(), component(quick_view));
}

// A component marked to render after the rest renders, for a change, once the
// patch of the change's other renders is in the page, within the same flush;
// one that its parent's render takes away meanwhile does not render.
TEST(Diff, AComponentMarkedLaterRendersOnceTheRestIsInThePage) {
  LaterCase c;
  later_case = &c;
  Document doc(el("main").add(component(holder_view)));
  c.page = &doc;
  ASSERT_EQ(doc.by_tag("i").at(0).text(), "10");

  const std::size_t before = doc.patches();
  c.value.set(2);
  doc.flush();
  EXPECT_EQ(doc.by_tag("b").at(0).text(), "2");
  EXPECT_EQ(doc.by_tag("i").at(0).text(), "20");
  EXPECT_EQ(c.quick_saw, before);
  EXPECT_EQ(c.later_saw, before + 1);
  EXPECT_EQ(doc.patches(), before + 2);

  // Marked, then taken away by its parent in the same change.
  const std::size_t renders = c.later_renders;
  webui::batch([&] {
    c.value.set(3);
    c.shown.set(false);
  });
  doc.flush();
  EXPECT_EQ(doc.by_tag("b").at(0).text(), "3");
  EXPECT_TRUE(doc.by_tag("i").empty());
  EXPECT_EQ(c.later_renders, renders);
  later_case = nullptr;
}

struct KeptCase {
  webui::Signal<std::vector<int>> values{std::vector<int>{}};
  std::vector<int> made;
};
KeptCase* kept_case = nullptr;

// Items keyed by their place, made of their value.
Element kept_view() {
  auto& kept = webui::render::use_kept_elements<int>();
  std::vector<Element> rows;
  const auto values = kept_case->values.get();
  for (std::size_t i = 0; i < values.size(); ++i) {
    rows.push_back(kept.get(i, values[i], [&] {
      kept_case->made.push_back(int(i));
      return el("li").key(std::to_string(i)).text(std::to_string(values[i]));
    }));
  }
  return el("ul").children(std::move(rows));
}

// A render of a long list where one item changed makes that item alone; the
// page shows every item as it is now, and an item a render left out is made
// anew when it comes back.
TEST(Diff, KeptElementsAreMadeAgainOnlyWhenTheirInputsChange) {
  KeptCase c;
  kept_case = &c;
  c.values.set({10, 11, 12, 13, 14});
  Document doc(el("main").add(component(kept_view)));
  EXPECT_EQ(c.made, (std::vector<int>{0, 1, 2, 3, 4}));
  const auto first = doc.by_tag("li");

  c.made.clear();
  c.values.set({10, 11, 42, 13, 14});
  doc.flush();
  EXPECT_EQ(c.made, (std::vector<int>{2}));
  EXPECT_EQ(texts(doc.by_tag("li")), (std::vector<std::string>{"10", "11", "42", "13", "14"}));
  EXPECT_EQ(doc.by_tag("li"), first);

  // The last two left out, then back as they were: made again, nothing else.
  c.made.clear();
  c.values.set({10, 11, 42});
  doc.flush();
  c.values.set({10, 11, 42, 13, 14});
  doc.flush();
  EXPECT_EQ(c.made, (std::vector<int>{3, 4}));
  EXPECT_EQ(texts(doc.by_tag("li")), (std::vector<std::string>{"10", "11", "42", "13", "14"}));
  kept_case = nullptr;
}

TEST(Diff, KeyedListsReachEveryOrderKeepingTheNodesOfKeptKeys) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    auto pick = [&] {
      std::vector<int> keys;
      for (int k = 0; k < 12; ++k) {
        if (random() % 3 != 0) keys.push_back(k);
      }
      std::shuffle(keys.begin(), keys.end(), random);
      return keys;
    };
    auto first = pick();
    auto second = pick();
    Document doc(list_of(first));
    std::map<std::string, webui::headless::Node> nodes;
    for (auto& n : doc.by_tag("li")) nodes.emplace(n.text(), n);
    doc.render(list_of(second));
    std::vector<std::string> want;
    for (int k : second) want.push_back(std::to_string(k));
    auto rows = doc.by_tag("li");
    ASSERT_EQ(texts(rows), want) << "round " << round;
    for (auto& n : rows) {
      if (auto it = nodes.find(n.text()); it != nodes.end()) {
        EXPECT_EQ(it->second, n) << "round " << round;
      }
    }
    std::size_t kept = std::count_if(second.begin(), second.end(),
                                     [&](int k) { return std::find(first.begin(), first.end(), k) != first.end(); });
    // Each row removed takes its text node with it.
    EXPECT_EQ(doc.removed(), 2 * (first.size() - kept));
  }
}

TEST(Diff, KeyedFragmentsAndComponentsMoveWithAllTheirNodes) {
  auto rows = [](std::vector<int> keys) {
    std::vector<Element> out;
    for (int k : keys) {
      out.push_back(fragment({el("dt").text("t" + std::to_string(k)), el("dd").text("d" + std::to_string(k))})
                        .keyed(std::to_string(k)));
    }
    return el("dl").children(std::move(out));
  };
  Document doc(rows({1, 2, 3}));
  doc.render(rows({3, 1, 4, 2}));
  EXPECT_EQ(doc.by_tag("dl").at(0).text(), "t3d3t1d1t4d4t2d2");
  doc.render(rows({2}));
  EXPECT_EQ(doc.by_tag("dl").at(0).text(), "t2d2");
}

TEST(Diff, UnkeyedChildrenUpdateByPosition) {
  Document doc(el("div").add(text("a"), el("b").text("b"), text("c")));
  doc.render(el("div").add(text("a2"), el("i").text("i"), text("c"), text("d")));
  EXPECT_EQ(doc.by_tag("div").at(0).text(), "a2icd");
  EXPECT_TRUE(doc.by_tag("b").empty());
  doc.render(el("div").add(text("x")));
  EXPECT_EQ(doc.by_tag("div").at(0).children().size(), 1u);
}

// ---- Components

int row_renders = 0;

struct RowProps {
  std::string label;
  Callback<> on_pick;
  friend bool operator==(const RowProps&, const RowProps&) = default;
};

Element Row(const RowProps& p) {
  ++row_renders;
  return el("button").cls("row").on("click", [cb = p.on_pick](Event&) { cb(); }).text(p.label);
}

TEST(Components, RenderAgainOnlyWhenTheirPropertiesDiffer) {
  row_renders = 0;
  Callback<> pick([] {});
  Document doc(el("div").add(component(Row, RowProps{"a", pick})));
  EXPECT_EQ(row_renders, 1);
  doc.render(el("div").add(component(Row, RowProps{"a", pick})));
  EXPECT_EQ(row_renders, 1);
  doc.render(el("div").add(component(Row, RowProps{"b", pick})));
  EXPECT_EQ(row_renders, 2);
  EXPECT_EQ(doc.find("row").text(), "b");
  // A callback that does the same but is another callback is a change.
  doc.render(el("div").add(component(Row, RowProps{"b", Callback<>([] {})})));
  EXPECT_EQ(row_renders, 3);
  // The renderer counts the same renders as the component saw.
  EXPECT_EQ(doc.renderer().components_rendered(), 3u);
}

struct CounterProps {
  int start = 0;
  friend bool operator==(const CounterProps&, const CounterProps&) = default;
};

std::vector<std::string> journal;

Element Counter(const CounterProps& p) {
  using namespace webui::render;
  int& created = use_hook<int>([&] { return p.start; });
  auto stable = use_callback<>([] {});
  auto& first = use_hook<Callback<>>([&] { return stable; });
  use_drop([start = p.start] { journal.push_back("drop " + std::to_string(start)); });
  auto* label = try_use_context<std::string>();
  return el("span").cls("counter").text(std::to_string(created) + (first == stable ? " stable " : " moved ") +
                                        (label ? *label : "none"));
}

Element Provider(const CounterProps& p) {
  webui::render::provide_context<std::string>([] { return std::string("shared"); });
  return component(Counter, p);
}

TEST(Components, HooksKeepTheirValuesUntilUnmountInCallOrder) {
  journal.clear();
  Document doc(el("div").add(component(Provider, CounterProps{1})));
  EXPECT_EQ(doc.find("counter").text(), "1 stable shared");
  doc.render(el("div").add(component(Provider, CounterProps{2})));
  // The value was created once; the stable callback kept its identity.
  EXPECT_EQ(doc.find("counter").text(), "1 stable shared");
  EXPECT_TRUE(journal.empty());
  doc.render(el("div").add(component(Counter, CounterProps{3})));
  EXPECT_EQ(journal, std::vector<std::string>({"drop 1"}));
  EXPECT_EQ(doc.find("counter").text(), "3 stable none");
}

// ---- Events

TEST(Events, BubbleUpUntilStoppedAndCarryTheirData) {
  std::vector<std::string> heard;
  bool stop = false;
  Document doc(el("div")
                   .cls("outer")
                   .on("click", [&](Event&) { heard.push_back("outer"); })
                   .on("mouseenter", [&](Event&) { heard.push_back("outer enter"); })
                   .add(el("div")
                            .cls("inner")
                            .on("click",
                                [&](Event& e) {
                                  heard.push_back("inner " + std::to_string(e.client_x) + " " +
                                                  std::to_string(e.buttons));
                                  if (stop) e.stop_propagation();
                                })
                            .add(el("span").cls("leaf"))));
  doc.find("leaf").fire("click", {{"cx", 12.5}, {"buttons", 1}});
  EXPECT_EQ(heard, std::vector<std::string>({"inner 12.500000 1", "outer"}));
  heard.clear();
  stop = true;
  doc.find("leaf").fire("click");
  EXPECT_EQ(heard, std::vector<std::string>({"inner 0.000000 0"}));
  heard.clear();
  // An event that does not bubble reaches only its own element.
  doc.find("inner").fire("mouseenter");
  EXPECT_TRUE(heard.empty());
  doc.find("outer").fire("mouseenter");
  EXPECT_EQ(heard, std::vector<std::string>({"outer enter"}));
}

TEST(Events, KeyWheelAndFileDataReadFromThePageReport) {
  auto e = Event::from_page("wheel", {{"dx", 3}, {"dy", -1.5}, {"mode", 1}, {"ctrl", true}});
  EXPECT_EQ(e.delta_x, 3);
  EXPECT_EQ(e.delta_y, -1.5);
  EXPECT_EQ(e.delta_mode, DeltaMode::Line);
  EXPECT_TRUE(e.modifiers.ctrl);
  auto k = Event::from_page("keydown", {{"key", "y"}, {"code", "KeyZ"}, {"repeat", true}});
  EXPECT_EQ(k.code, "KeyZ");
  EXPECT_EQ(k.key, "y");
  EXPECT_TRUE(k.repeat);
  auto d = Event::from_page("drop", {{"files", {"/a b/c.wav", "/d.mp3"}}});
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_EQ(d.files[0], "/a b/c.wav");
}

TEST(Events, MountedHandlesMeasureAndFocusTheirElement) {
  runtime::async::Scope scope;
  std::optional<Rect> measured;
  Mounted handle;
  auto measure = [&]() -> runtime::async::Task<void> {
    auto rect = co_await handle.client_rect();
    if (rect) measured = *rect;
    co_await handle.set_focus();
  };
  Document doc(el("div").cls("layer").on("mounted", [&](Event& e) { handle = e.mounted; }));
  auto layer = doc.find("layer");
  EXPECT_EQ(handle.node(), layer.id());
  doc.set_rect(layer, {10, 20, 300, 40});
  runtime::async::block_on(measure());
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->width, 300);
  EXPECT_EQ(doc.focused(), layer.id());
  // Once the element is gone the handle's requests fail.
  doc.render(el("p"));
  auto failed = runtime::async::block_on([&]() -> runtime::async::Task<bool> {
    auto r = co_await handle.client_rect();
    co_return !r.has_value();
  }());
  EXPECT_TRUE(failed);
}

}  // namespace

namespace {

int clicks_renders = 0;
std::vector<std::string> effects;

Element Clicks(const CounterProps&) {
  using namespace webui::render;
  ++clicks_renders;
  auto count = use_signal<int>([] { return 0; });
  auto doubled = use_memo<int>([count] { return count.get() * 2; });
  auto page = use_page();
  use_effect([count, page] {
    // Runs once the first render is in the page, then after each change.
    effects.push_back(std::to_string(count.get()));
  });
  return el("button").cls("clicks").on("click", [count](Event&) mutable { count.update([](int& n) { ++n; }); })
      .text(std::to_string(count.get()) + "/" + std::to_string(doubled.get()));
}

TEST(Components, ReadValuesRenderAgainWhenTheyChangeAndEffectsFollow) {
  clicks_renders = 0;
  effects.clear();
  row_renders = 0;
  Callback<> pick([] {});
  auto app = [&] { return el("div").add(component(Clicks, CounterProps{}), component(Row, RowProps{"r", pick})); };
  Document doc(app());
  EXPECT_EQ(effects, std::vector<std::string>({"0"}));
  auto button = doc.find("clicks");
  button.click();
  EXPECT_EQ(button.text(), "1/2");
  button.click();
  EXPECT_EQ(button.text(), "2/4");
  EXPECT_EQ(clicks_renders, 3);
  // The sibling read nothing that changed.
  EXPECT_EQ(row_renders, 1);
  EXPECT_EQ(effects, std::vector<std::string>({"0", "1", "2"}));
  // Unmounted, the component's values stop driving anything.
  doc.render(el("div"));
  EXPECT_TRUE(doc.by_class("clicks").empty());
}

// An effect runs as soon as a value it read changes, before the component
// that shows it renders again; what it hands to `after_next_patch` runs once
// that render's patch is in the page, and also when the change renders
// nothing new.
TEST(Components, WorkAfterTheNextPatchRunsOnceTheChangeIsInThePage) {
  webui::Signal<int> shown_value(0), unseen_value(0);
  static webui::Signal<int>* shown = nullptr;
  static webui::Signal<int>* unseen = nullptr;
  static Document* doc = nullptr;
  // The patches the page had applied when the effect ran, and when its work ran.
  static std::vector<std::size_t> at_once, after;
  shown = &shown_value;
  unseen = &unseen_value;
  at_once.clear();
  after.clear();
  Document page(component(+[]() -> Element {
    using namespace webui::render;
    auto& root = use_root();
    use_effect([root = &root] {
      (void)shown->get();
      (void)unseen->get();
      if (!doc) return;
      at_once.push_back(doc->patches());
      root->after_next_patch([] { after.push_back(doc->patches()); });
    });
    return el("p").cls("shown").text(std::to_string(shown->get()));
  }));
  doc = &page;
  auto next_turn = [] {
    runtime::async::block_on([]() -> runtime::async::Task<void> { co_await runtime::async::sleep(std::chrono::milliseconds(1)); }());
  };
  const std::size_t before = page.patches();
  shown->set(1);
  EXPECT_EQ(at_once, std::vector<std::size_t>({before}));
  EXPECT_TRUE(after.empty());
  next_turn();
  EXPECT_EQ(after, std::vector<std::size_t>({before + 1}));
  EXPECT_EQ(page.find("shown").text(), "1");
  unseen->set(1);
  next_turn();
  EXPECT_EQ(after, std::vector<std::size_t>({before + 1, before + 1}));
  doc = nullptr;
}

TEST(Components, AChangeOutsideAnEventRendersOnTheNextTurn) {
  webui::Signal<std::string> label(std::string("before"));
  static webui::Signal<std::string>* shared = nullptr;
  shared = &label;
  Document doc(component(+[]() -> Element { return el("p").cls("label").text(shared->get()); }));
  label.set("after");
  runtime::async::block_on([]() -> runtime::async::Task<void> { co_await runtime::async::sleep(std::chrono::milliseconds(1)); }());
  EXPECT_EQ(doc.find("label").text(), "after");
}

}  // namespace
