// The transport bar and the A/B status in the headless document.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/views/tests/support/waveform_fixtures.hpp"
#include "app/views/transport.hpp"
#include "webui/headless.hpp"

namespace {

using velmorin::state::View;
using velmorin::views::waveform::Transport;
using velmorin::views::waveform::TransportProps;
using velmorin_audio::player::Cmd;
using namespace waveform_test;
using webui::dom::component;
using webui::headless::Document;
using webui::headless::Node;

// Ten minutes at 44.1 kHz.
struct Bar {
  // Declared before doc, whose initializer reads rec. Members are destroyed in reverse order, so
  // the document also goes before the editor state it shows. Each sample is 0.0f, as these tests
  // look at times and labels, not at the waveform.
  Selected rec{scan_of(44100, 44100 * 600, [](std::uint64_t) { return 0.0f; })};
  Document doc{rec.with_editor(component(Transport, TransportProps{rec.app().current_scan()}))};

  // Matches by text first, then by tag, since a text lookup may also return nodes that are not
  // buttons. With no match it returns a default Node.
  Node button(const std::string& text) {
    auto found = doc.by_text(text);
    for (auto& n : found) {
      if (n.tag() == "button") return n;
    }
    return {};
  }
  // Lists the bar's direct children in document order as class and text. A child without a class
  // is listed under its tag, which is where the "button" entries come from. Placeholders are
  // skipped, so positions count only what is rendered.
  std::vector<std::pair<std::string, std::string>> items() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& n : doc.find("transport").children()) {
      if (n.tag() != "#placeholder") out.emplace_back(n.attr("class").value_or(n.tag()), n.text());
    }
    return out;
  }
};

TEST(Transport, ShowsPlaybackTimesPreviewAndTheViewsWidthInOrder) {
  Bar bar;
  // 66150 frames / 44100 per second = 1.5 s, shown as 00:01.500.
  bar.rec.app().playhead.set(66150);
  EXPECT_EQ(bar.items(), (std::vector<std::pair<std::string, std::string>>{
                             {"play", "▶"},
                             {"time", "00:01.500"},
                             {"time dim", "/ 10:00.000"},
                             {"preview", "✂ Preview cuts"},
                             {"spacer", ""},
                             {"button", "−"},
                             {"zoom", "20 s view"},
                             {"button", "+"}}));
  EXPECT_EQ(bar.doc.find("preview").attr("title"),
            "Play only what the export keeps: skip cut silence and left-out tracks (P)");
  bar.rec.app().playing.set(true);
  bar.rec.app().preview.set(true);
  EXPECT_EQ(bar.doc.find("play").text(), "❚❚");
  EXPECT_EQ(bar.doc.find("preview").attr("class"), "preview on");
  EXPECT_EQ(bar.doc.find("preview").text(), "✂ Preview cuts: on");
}

TEST(Transport, TheWidthIsRoundedToAWholeSecondTiesToEven) {
  Bar bar;
  // The two ties tell the rounding rule apart: 2.5 goes down to 2 and 3.5 up to 4, where rounding
  // halves up would give 3 and 4.
  const std::pair<double, const char*> cases[] = {
      {2.5, "2 s view"}, {12.8, "13 s view"}, {3.5, "4 s view"}, {2.0, "2 s view"}, {599.6, "600 s view"}};
  for (auto [width, text] : cases) {
    bar.rec.app().view.set(View{0, width});
    EXPECT_EQ(bar.doc.find("zoom").text(), text) << width;
  }
}

TEST(Transport, EachButtonCallsItsOneOperation) {
  Bar bar;
  auto& app = bar.rec.app();
  bar.doc.find("play").click();
  auto sent = bar.rec.editor.sent();
  // Counts only Toggle commands, so other commands sent to the player don't affect the result.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Cmd& c) { return std::holds_alternative<Cmd::Toggle>(c.kind); }), 1);
  bar.doc.find("preview").click();
  EXPECT_TRUE(app.preview.peek());
  bar.doc.find("preview").click();
  EXPECT_FALSE(app.preview.peek());

  // Each press doubles or halves the width: 20 to 40 here, then 40 to 20, 10 and 5 below.
  bar.button("−").click();
  EXPECT_EQ(bar.doc.find("zoom").text(), "40 s view");
  bar.button("+").click();
  bar.button("+").click();
  bar.button("+").click();
  EXPECT_EQ(bar.doc.find("zoom").text(), "5 s view");
  // At the narrowest view "+" changes nothing visible.
  bar.button("+").click();
  // The width is now 2.5 s, which the label rounds to 2. The next press stops at 2.0 instead of
  // 1.25, and the label stays the same.
  EXPECT_EQ(bar.doc.find("zoom").text(), "2 s view");
  bar.button("+").click();
  EXPECT_EQ(bar.doc.find("zoom").text(), "2 s view");
  // The label can't tell 2.5 from 2.0, so the lower limit is checked on the width itself.
  EXPECT_EQ(app.view.peek().width, 2.0);
}

TEST(AbStatus, ShowsTheEncodingThenWhichSideSounds) {
  Bar bar;
  auto& app = bar.rec.app();
  const auto mp3 = velmorin_core::export_::Profile::mp3_cbr(192);
  EXPECT_TRUE(bar.doc.by_class("ab-status").empty());
  app.ab.set(velmorin::ab::Rendering{mp3, 0, 12 * 44100});
  auto status = bar.doc.find("ab-status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status.text(), "Encoding a MP3 192k preview…");
  // While encoding there is one bare text node and no side labels yet.
  EXPECT_TRUE(status.children().size() == 1 && status.children()[0].tag() == "#text");
  // Looks the element up again on each call, so it reads the current state. It dereferences each
  // child's class, so it suits the Comparing state, not the lone text node of Rendering.
  auto sides = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& n : bar.doc.find("ab-status").children()) out.emplace_back(*n.attr("class"), n.text());
    return out;
  };
  // The first field picks the side that sounds: false marks A as on, true marks B, which then also
  // gets the class "enc".
  app.ab.set(velmorin::ab::Comparing{false, mp3, 0, 12 * 44100});
  EXPECT_EQ(sides(), (std::vector<std::pair<std::string, std::string>>{
                         {"ab-side on", "A · Original"}, {"ab-side", "B · MP3 192k"}, {"dim", " A switch · Esc stop"}}));
  app.ab.set(velmorin::ab::Comparing{true, mp3, 0, 12 * 44100});
  EXPECT_EQ(sides(), (std::vector<std::pair<std::string, std::string>>{
                         {"ab-side", "A · Original"}, {"ab-side on enc", "B · MP3 192k"}, {"dim", " A switch · Esc stop"}}));
  // It sits between the preview switch and the spacer.
  auto items = bar.items();
  // Index 3 is the preview switch, so the status takes index 4 and moves the spacer to 5.
  EXPECT_EQ(items[4].first, "ab-status");
  app.ab.set(velmorin::ab::Off{});
  EXPECT_TRUE(bar.doc.by_class("ab-status").empty());
}

}  // namespace
