#include <gtest/gtest.h>

#include "app/views/dialogs.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "webui/headless.hpp"
#include "webui/render.hpp"

namespace {

using velmorin::views::dialogs::frame;
using velmorin::views::dialogs::use_frame;
using namespace views_test;
using webui::dom::Event;

// A dialog of the frame's own: open while the flag is set, the box taking
// the keys, counting its confirmations; an outer element counts the keys that
// got out of it.
struct Probe {
  webui::Signal<bool> open{true};
  int confirmed = 0;
  int escaped_keys = 0;
};
Probe* probe = nullptr;

Element ProbeDialog() {
  auto hooks = use_frame();
  if (!probe->open.get()) return webui::dom::empty();
  auto close = [] { probe->open.set(false); };
  return frame(hooks, {
                          .title = "Probe",
                          .content = {el("p").cls("words").text("Some words"), el("textarea").cls("field")},
                          .confirm = el("button").cls("primary").text("Go"),
                          .close = close,
                          .box_keys =
                              [close](Event& e) {
                                e.stop_propagation();
                                if (e.key == "Escape") close();
                                if (e.key == "Enter") ++probe->confirmed;
                              },
                      });
}

struct Fixture {
  Probe state;
  std::unique_ptr<Document> doc;
  Fixture() {
    probe = &state;
    doc = std::make_unique<Document>(el("div").cls("outer").on("keydown", [](Event&) { ++probe->escaped_keys; })
                                         .child(webui::dom::component(ProbeDialog)));
  }
  bool is_open() { return bool(doc->find("modal-backdrop")); }
  void reopen() {
    state.open.set(true);
    turn();
  }
  Node cancel() { return doc->find("modal-actions").children()[0]; }
};

TEST(ModalFrame, HeadBodyAndActionsInOrder) {
  Fixture f;
  auto& doc = *f.doc;
  auto box = doc.find("modal");
  ASSERT_TRUE(box);
  EXPECT_EQ(box.parent(), doc.find("modal-backdrop"));
  auto parts = box.children();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].has_class("modal-head"));
  EXPECT_EQ(parts[0].children()[0].tag(), "h2");
  EXPECT_EQ(parts[0].children()[0].text(), "Probe");
  auto x = parts[0].children()[1];
  EXPECT_EQ(x.attr("class"), "modal-close");
  EXPECT_EQ(x.attr("title"), "Close");
  EXPECT_EQ(x.text(), "×");
  EXPECT_TRUE(parts[1].has_class("modal-body"));
  auto body = parts[1].children();
  ASSERT_EQ(body.size(), 3u);
  EXPECT_TRUE(body[0].has_class("words"));
  EXPECT_TRUE(body[2].has_class("modal-actions"));
  auto actions = body[2].children();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].text(), "CancelEsc");
  EXPECT_EQ(actions[0].children()[1].tag(), "kbd");
  EXPECT_EQ(actions[1].text(), "Go");
  // The box takes the focus when it opens, each time it opens.
  EXPECT_EQ(box.attr("tabindex"), "0");
  EXPECT_TRUE(turn_until([&] { return doc.focused() == doc.find("modal").id(); }));
  f.cancel().click();
  f.reopen();
  EXPECT_TRUE(turn_until([&] { return doc.focused() == doc.find("modal").id(); }));
}

TEST(ModalFrame, EveryCloseControlClosesAndAClickInsideDoesNot) {
  Fixture f;
  auto& doc = *f.doc;
  doc.find("words").click();
  doc.find("modal").click();
  EXPECT_TRUE(f.is_open());

  doc.find("modal-close").click();
  EXPECT_FALSE(f.is_open());
  f.reopen();
  f.cancel().click();
  EXPECT_FALSE(f.is_open());
  f.reopen();
  doc.find("modal").key_down("Escape", "Escape");
  EXPECT_FALSE(f.is_open());
  f.reopen();
  // A press and release on the dimmed area around the box.
  doc.find("modal-backdrop").fire("mousedown");
  doc.find("modal-backdrop").click();
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.state.confirmed, 0);
}

TEST(ModalFrame, ASelectionDraggedOutOfTheBoxKeepsTheDialogOpen) {
  Fixture f;
  auto& doc = *f.doc;
  // The press began in the text area; the click lands on the backdrop.
  doc.find("field").fire("mousedown");
  doc.find("modal-backdrop").click();
  EXPECT_TRUE(f.is_open());
  // And the next click on the backdrop alone, without its own press, neither.
  doc.find("modal-backdrop").click();
  EXPECT_TRUE(f.is_open());
}

TEST(ModalFrame, KeysStayInsideAndEnterOnAnotherButtonIsThatButtons) {
  Fixture f;
  auto& doc = *f.doc;
  doc.find("field").key_down("x", "KeyX");
  doc.find("modal").key_down("Enter", "Enter", {.shift = true});
  EXPECT_EQ(f.state.confirmed, 1);
  // Enter on Cancel or × activates that button in the page; it is no confirm.
  f.cancel().key_down("Enter", "Enter");
  doc.find("modal-close").key_down("Enter", "Enter");
  EXPECT_EQ(f.state.confirmed, 1);
  EXPECT_TRUE(f.is_open());
  // Enter on the confirm button is its own.
  doc.find("primary").key_down("Enter", "Enter");
  EXPECT_EQ(f.state.confirmed, 2);
  EXPECT_EQ(f.state.escaped_keys, 0);
  // Escape keeps working with the focus on a button of the box.
  f.cancel().key_down("Escape", "Escape");
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.state.escaped_keys, 0);
}

}  // namespace
