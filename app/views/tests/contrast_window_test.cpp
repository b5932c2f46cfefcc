// The muted texts of the whole window in the real WebKitGTK window under
// Xvfb, in both looks: each text's colour and the ground it is drawn on as the
// page composes them (the colours' alpha and every opacity up to the page),
// against the least contrast normal text needs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/views/tests/support/views_fixtures.hpp"
#include "desktop-kit/app.hpp"
#include "desktop-kit/http.hpp"
#include "desktop-kit/library.hpp"
#include "desktop-kit/tests/support/library_folder.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = desktop_kit::library;
using namespace std::chrono_literals;
using namespace webui::testing;
using runtime::testing::EnvScope;

constexpr double kTextContrast = 4.5;

// Whether the maker's site is there. The identity stays for the rest of the
// process: the tests that run after this one in it get no answer.
bool& online() {
  static bool on = false;
  return on;
}

// The maker's site as the update check sees it: a newer version on offer,
// nothing else.
runtime::async::Task<std::optional<desktop_kit::http::Response>> site(desktop_kit::http::Request request) {
  if (!online()) co_return std::nullopt;
  if (request.url.ends_with("/latest.json")) {
    co_return desktop_kit::http::Response{
        200, R"({"version": "99.0.0", "platforms": {"linux": {"tarball": {"url": "https://d.invalid/v.tar.gz"}}}})"};
  }
  co_return desktop_kit::http::Response{404, ""};
}

// For every element `selector` matches: its text colour and its ground, each
// composed from the element up to the page (a colour's alpha over what lies
// under it, each element's opacity over everything it holds) and over white.
std::string colours_of(const std::string& selector) {
  return fmt::format(R"js(
    const parse = text => {{
      let m = text.match(/^rgba?\((.*)\)$/), scale = 1;
      if (!m && (m = text.match(/^color\(srgb (.*)\)$/))) scale = 255;
      if (!m) throw new Error('an unread colour: ' + text);
      const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
      const a = p.length > 3 ? p[3] : 1;
      return [p[0] * scale * a, p[1] * scale * a, p[2] * scale * a, a];
    }};
    const over = (top, under) => top.map((v, i) => v + under[i] * (1 - top[3]));
    const shown = (e, text) => {{
      let layer = text ? parse(getComputedStyle(e).color) : [0, 0, 0, 0];
      for (let n = e; n; n = n.parentElement) {{
        const style = getComputedStyle(n);
        if (style.backgroundImage !== 'none') throw new Error(n.className + ' has a background image');
        layer = over(layer, parse(style.backgroundColor)).map(v => v * Number(style.opacity));
      }}
      const [r, g, b] = over(layer, [255, 255, 255, 1]).map(Math.round);
      return (r << 16) | (g << 8) | b;
    }};
    return [...document.querySelectorAll({})].map(e => [shown(e, true), shown(e, false)]);
  )js",
                     nlohmann::json(selector).dump());
}

TEST(Contrast, TheMutedTextsReadAtFourAndAHalfToOneInBothLooks) {
  // Nothing keeps the update check from asking, and it is answered here.
  EnvScope v1{"DISABLE_UPDATE_CHECK", std::nullopt};
  EnvScope v2{"LUNDERBY_UPDATE_URL", std::nullopt};
  desktop_kit::app::init(
      {.id = "velmorin", .name = "Velmorin", .version = "0.1.0", .folder = "corvanel", .http = site, .shutdown = {}});
  struct Online {
    Online() { online() = true; }
    ~Online() { online() = false; }
  } site_up;
  // The picker offers a recording and a video that other applications made.
  desktop_kit::testing::LibraryFolder library;
  runtime::testing::ScratchDir files;
  int n = 0;
  struct Made {
    const char* name;
    lib::Kind kind;
    lib::Role role;
  };
  for (auto [name, kind, role] : {Made{"take.mp3", lib::Kind::Audio, lib::Role::Audio},
                                  Made{"clip.mp4", lib::Kind::Video, lib::Role::Video}}) {
    lib::Item item;
    item.id = fmt::format("velmorin:{}", ++n);
    item.kind = kind;
    item.app = "velmorin";
    item.title = name;
    item.status = lib::Status::Planned;
    item.files = {lib::File{files.write(name, "x"), role}};
    ASSERT_TRUE(lib::write(library.folder, item));
  }

  // A recording of four tracks whose splits wait for review, the second track
  // the current one.
  editor_test::Editor editor;
  const fs::path dir = editor.folder("set", {"live.wav"});
  auto opened = views_test::real_window(editor, dir);
  ASSERT_TRUE(opened) << opened.error().message();
  auto& t = **opened;
  editor.scanned(dir / "live.wav", editor_test::level_scan(1000, 240, {{60, 63}, {120, 123}, {180, 183}}));
  ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.querySelectorAll('.track').length;")) == "4"; }));
  editor.app->play_track(1);
  editor.app->open_picker();
  // The update banner comes 3 s after the start.
  for (const char* shown : {".track.current .badge.todo", ".kit-pick-kind.kit-pick-audio",
                           ".kit-pick-kind.kit-pick-video", ".kit-banner-close"}) {
    ASSERT_TRUE(turn_until([&] {
      return value(t.eval(fmt::format("return !!document.querySelector({});", nlohmann::json(shown).dump()))) == "true";
    })) << shown;
  }

  // The later tests of the program see the desktop's usual light scheme.
  struct Restore {
    ~Restore() { (void)desktop_color_scheme(false); }
  } restore;
  enum Page : std::uint8_t { Tracks, Calendar };
  const auto show = [&](Page page) {
    ASSERT_TRUE(t.eval(fmt::format("document.querySelectorAll('.kit-tab')[{}].click(); return 1;", page == Tracks ? 0 : 2)));
    const char* mark = page == Tracks ? ".track" : ".kit-cal-num";
    ASSERT_TRUE(turn_until([&] {
      return value(t.eval(fmt::format("return !!document.querySelector('{}');", mark))) == "true";
    })) << mark;
    // A month whose grid begins on a Monday and holds whole weeks shows no
    // other month's day: the next one does.
    if (page == Calendar && value(t.eval("return document.querySelectorAll('.kit-cal-out').length;")) == "0") {
      ASSERT_TRUE(t.eval("[...document.querySelectorAll('.kit-chip')].find(b => b.textContent === '›').click(); return 1;"));
      ASSERT_TRUE(turn_until([&] { return value(t.eval("return document.querySelectorAll('.kit-cal-out').length;")) != "0"; }));
    }
  };
  struct Case {
    const char* what;
    const char* selector;
    Page page;
  };
  const Case cases[] = {
      {"the selected recording's reviews to do", ".item.selected .item-meta.todo", Tracks},
      {"the current track's suggested split", ".track.current .badge.todo", Tracks},
      {"the picker's recording glyph", ".kit-pick-kind.kit-pick-audio", Tracks},
      {"the picker's video glyph", ".kit-pick-kind.kit-pick-video", Tracks},
      {"the picker's foot", ".kit-pick-path", Tracks},
      {"the banner's ×", ".kit-banner-close", Tracks},
      {"another month's day numbers", ".kit-cal-out .kit-cal-num", Calendar},
  };
  for (const bool light : {true, false}) {
    SCOPED_TRACE(light ? "light" : "dark");
    ASSERT_TRUE(desktop_color_scheme(!light));
    ASSERT_TRUE(turn_until([&] {
      return value(t.eval("return document.body.classList.contains('light');")) == (light ? "true" : "false");
    }));
    for (Page page : {Tracks, Calendar}) {
      show(page);
      for (const Case& c : cases) {
        if (c.page != page) continue;
        SCOPED_TRACE(c.what);
        auto got = t.eval(colours_of(c.selector));
        ASSERT_TRUE(got && got->is_array() && !got->empty()) << c.selector << ": " << value(got);
        // The least readable of them.
        double least = 21;
        std::string shown;
        for (const auto& pair : *got) {
          const unsigned text = pair[0].get<unsigned>(), ground = pair[1].get<unsigned>();
          if (contrast(text, ground) >= least) continue;
          least = contrast(text, ground);
          shown = fmt::format("{}: #{:06x} on #{:06x}, {:.2f}", c.selector, text, ground, least);
        }
        EXPECT_GE(least, kTextContrast) << shown;
      }
    }
  }
}

}  // namespace
