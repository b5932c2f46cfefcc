// Reading what the page sends the host: every message of a wrong shape is
// none or reads its bad fields as absent, without an exception and without a
// number cast out of its range.
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "webui/dom.hpp"
#include "webui/page_message.hpp"

namespace {

namespace pm = webui::page_message;
using webui::dom::DeltaMode;
using webui::dom::Event;

// The list goes from text that is not JSON, through JSON that is not an object, to objects whose
// deciding field is missing or has a wrong type or range. 4294967296 is 2^32, one more than the
// largest node number the next test accepts; cut to 32 bits it would pass as node 0.
TEST(PageMessage, MessagesOfAWrongShapeAreNone) {
  const std::vector<std::string> none = {
      "",
      "nonsense",
      "[]",
      "3",
      R"("ready")",
      R"({})",
      R"({"eval":"x"})",
      R"({"eval":-1})",
      R"({"eval":1.5})",
      R"({"eval":null,"value":1})",
      R"({"chooser":"x"})",
      R"({"chooser":[1]})",
      R"({"chooser":null})",
      R"({"node":"x","kind":"click"})",
      R"({"node":-1,"kind":"click"})",
      R"({"node":4294967296,"kind":"click"})",
      R"({"node":1e300,"kind":"click"})",
      R"({"node":null})",
      R"({"kind":"click","data":{}})",
      R"({"focus":-1})",
      R"({"focus":4294967296})",
      R"({"focus":"3"})",
      R"({"focus":null})",
  };
  for (const auto& text : none) {
    pm::Message m;
    EXPECT_NO_THROW(m = pm::parse(text)) << text;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m)) << text;
  }
}

TEST(PageMessage, ReadsWhatThePageSends) {
  EXPECT_TRUE(std::holds_alternative<pm::Ready>(pm::parse(R"({"ready":true})")));

  // This id is 2^64 - 1, which a double cannot hold: read through one, it would round up to 2^64.
  const auto evaluated = pm::parse(R"({"eval":18446744073709551615,"value":{"a":[1]}})");
  ASSERT_TRUE(std::holds_alternative<pm::Evaluated>(evaluated));
  EXPECT_EQ(std::get<pm::Evaluated>(evaluated).id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<pm::Evaluated>(evaluated).value, nlohmann::json::parse(R"({"a":[1]})"));
  // A missing value reads as JSON null and the id still counts, while a null id makes the whole
  // message none.
  EXPECT_TRUE(std::get<pm::Evaluated>(pm::parse(R"({"eval":3})")).value.is_null());

  EXPECT_EQ(std::get<pm::Chooser>(pm::parse(R"({"chooser":{"accept":".mp3,.wav","multiple":true}})")).accept,
            ".mp3,.wav");
  // A chooser that is an object is enough: the bad accept reads as empty. Were the message none,
  // std::get would throw and fail the test.
  EXPECT_EQ(std::get<pm::Chooser>(pm::parse(R"({"chooser":{"accept":7}})")).accept, "");

  EXPECT_EQ(std::get<pm::Focus>(pm::parse(R"({"focus":4294967295})")).node, 4294967295u);
  // Zero is a node number like the others, not a sign of absence.
  EXPECT_EQ(std::get<pm::Focus>(pm::parse(R"({"focus":0})")).node, 0u);

  const auto change = pm::parse(
      R"({"node":4294967295,"kind":"change","bubbles":false,"data":{"value":"a","checked":true,"file":true}})");
  ASSERT_TRUE(std::holds_alternative<pm::NodeEvent>(change));
  const auto& e = std::get<pm::NodeEvent>(change);
  EXPECT_EQ(e.node, 4294967295u);
  EXPECT_FALSE(e.bubbles);
  EXPECT_TRUE(e.file_input);
  EXPECT_EQ(e.event.kind, "change");
  EXPECT_EQ(e.event.value, "a");
  EXPECT_TRUE(e.event.checked);

  // Fields of a wrong type read as absent; the event still arrives.
  const auto odd = pm::parse(R"({"node":2,"kind":5,"bubbles":"no","data":{"file":"yes","key":1,"cx":"3"}})");
  ASSERT_TRUE(std::holds_alternative<pm::NodeEvent>(odd));
  const auto& o = std::get<pm::NodeEvent>(odd);
  EXPECT_EQ(o.node, 2u);
  // The two flags fall back differently when their type is wrong: bubbles to true, file_input to
  // false.
  EXPECT_TRUE(o.bubbles);
  EXPECT_FALSE(o.file_input);
  EXPECT_EQ(o.event.kind, "");
  EXPECT_EQ(o.event.key, "");
  EXPECT_EQ(o.event.client_x, 0);
  // Data that is an array counts as no data, and the missing kind does not spoil the message
  // either.
  EXPECT_FALSE(std::get<pm::NodeEvent>(pm::parse(R"({"node":1,"data":[1,2]})")).file_input);
}

TEST(PageEvent, NumbersOutOfRangeSaturate) {
  constexpr int kMaxInt = std::numeric_limits<int>::max();
  constexpr int kMinInt = std::numeric_limits<int>::min();
  constexpr unsigned kMaxUnsigned = std::numeric_limits<unsigned>::max();
  struct Case {
    const char* data;
    int button;
    unsigned buttons;
    DeltaMode mode;
  };
  // Button and buttons stop at the ends of their types, while a mode out of range becomes Pixel.
  // 4294967298 is 2^32 + 2, so a cut to 32 bits would give the ordinary value 2 instead. In the
  // last row -1 stays for the signed button but becomes 0 for buttons, and 2.9 still reads as
  // Page.
  const std::vector<Case> cases = {
      {R"({"button":2,"buttons":5,"mode":1})", 2, 5, DeltaMode::Line},
      {R"({"button":1e300,"buttons":1e300,"mode":1e300})", kMaxInt, kMaxUnsigned, DeltaMode::Pixel},
      {R"({"button":-1e300,"buttons":-1e300,"mode":-1e300})", kMinInt, 0, DeltaMode::Pixel},
      {R"({"button":4294967298,"buttons":4294967298,"mode":4294967298})", kMaxInt, kMaxUnsigned, DeltaMode::Pixel},
      {R"({"button":-1,"buttons":-1,"mode":2.9})", -1, 0, DeltaMode::Page},
  };
  for (const auto& c : cases) {
    const Event e = Event::from_page("wheel", nlohmann::json::parse(c.data));
    EXPECT_EQ(e.button, c.button) << c.data;
    EXPECT_EQ(e.buttons, c.buttons) << c.data;
    EXPECT_EQ(e.delta_mode, c.mode) << c.data;
  }
}

}  // namespace
