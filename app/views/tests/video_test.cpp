#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/support/jobs_fixtures.hpp"
#include "app/views/tests/support/alone.hpp"
#include "app/views/tests/support/views_fixtures.hpp"
#include "app/views/video.hpp"
#include "desktop-kit/media.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace fs = std::filesystem;
using velmorin::video::Sent;
using velmorin::video::sync_script;
using velmorin::video::VideoPreview;
using velmorin::video::VideoPreviewProps;
using namespace views_test;

constexpr std::uint32_t kRate = 48000;

std::string sync(const std::string& args) { return "window.velmorinVideo && window.velmorinVideo.sync(" + args + ")"; }

// The status of a GET of `url` through the loopback server, as curl sees it.
std::string http_status(const std::string& url) {
  return jobs_test::run(fmt::format("curl -s -o /dev/null -r 0-99 -w '%{{http_code}}' '{}'", url));
}

// An H.264 clip, with AAC sound (which starts a little after the picture,
// by the encoder's priming) or without.
fs::path clip(const fs::path& dir, const std::string& name, int seconds, bool sound = true) {
  const fs::path path = dir / name;
  std::string command =
      fmt::format("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25:duration={}", seconds);
  if (sound) command += fmt::format(" -f lavfi -i sine=frequency=440:duration={}:sample_rate={} -c:a aac", seconds, kRate);
  jobs_test::run(command + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 " + jobs_test::sh_quote(path));
  return path;
}

// How much later the decoded sound starts than the picture, by ffprobe: the
// encoder's priming samples come before time 0 in the file, and they are
// decoded as the recording's first frames.
double sound_start(const fs::path& path) {
  auto first = jobs_test::run("ffprobe -v error -select_streams a:0 -read_intervals %+#1 -show_entries "
                              "packet=pts_time -of csv=p=0 " + jobs_test::sh_quote(path));
  return -std::stod(first);
}

TEST(VideoSync, HardOnChangesSoftWhilePlayingAndNothingInBetween) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  Sent sent{t0};
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    double t;
    bool playing;
    std::uint32_t generation;
    std::optional<std::string> script;
  };
  const Step steps[] = {
      {"mount: far from -1", 0ms, 0.0, false, 0, sync("0, false, true")},
      {"paused, unmoved", 100ms, 0.0, false, 0, std::nullopt},
      {"paused, moved a little", 150ms, 0.1, false, 0, sync("0.1, false, false")},
      {"paused, seeked", 200ms, 60.0, false, 0, sync("60, false, true")},
      {"the metadata loaded", 210ms, 60.0, false, 1, sync("60, false, true")},
      {"playing starts", 300ms, 60.0, true, 1, sync("60, true, true")},
      {"a tick later", 316ms, 60.016, true, 1, std::nullopt},
      {"a quarter second later", 551ms, 60.251, true, 1, sync("60.251, true, false")},
      {"playing on, as expected", 700ms, 60.4, true, 1, std::nullopt},
      {"a seek while playing", 710ms, 10.0, true, 1, sync("10, true, true")},
      {"pause", 720ms, 10.01, false, 1, sync("10.01, false, true")},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(sync_script(sent, s.t, s.playing, s.generation, t0 + s.at), s.script) << s.what;
  }
  EXPECT_EQ(sent.t, 10.01);
  EXPECT_FALSE(sent.playing);
}

TEST(VideoPreview, PublishesTheFileSyncsAndFallsBackToTheAssetRoute) {
  Alone a;
  const fs::path file = clip(a.editor.scratch.path(), "clip.mp4", 2, false);
  a.show(webui::dom::component(VideoPreview, VideoPreviewProps{file, kRate}));
  auto& evaluated = a.doc->evaluated();
  ASSERT_GE(evaluated.size(), 2u);
  EXPECT_EQ(evaluated[0].script, velmorin::video::bridge_script());
  // Paused at frame 0, the first sync.
  EXPECT_EQ(evaluated[1].script, sync("0, false, true"));
  EXPECT_EQ(evaluated.size(), 2u);

  auto video = a.doc->by_tag("video").at(0);
  EXPECT_EQ(video.parent().attr("class"), "video-preview");
  EXPECT_EQ(video.attr("id"), "video-preview");
  EXPECT_TRUE(video.attr("muted"));
  EXPECT_TRUE(video.attr("playsinline"));
  EXPECT_EQ(video.attr("preload"), "auto");
  const std::string url = video.attr("src").value_or("");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with(".mp4")) << url;
  const std::string token(desktop_kit::media::token_of(url));
  ASSERT_GE(token.size(), 16u) << url;
  EXPECT_EQ(http_status(url), "206");
  std::string wrong = url;
  wrong[wrong.find(token)] = token[0] == '0' ? '1' : '0';
  EXPECT_EQ(http_status(wrong), "404");

  // The asset route answers the same publication, and nothing else.
  auto fetch = [&](const std::string& path) {
    auto answer = a.doc->fetch(webui::asset::Request{"GET", path, {{"Range", "bytes=0-99"}}});
    EXPECT_TRUE(views_test::turn_until([&] {
      return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    return answer.get();
  };
  auto good = fetch("/media/" + token + ".mp4");
  EXPECT_EQ(good.status, 206);
  EXPECT_EQ(good.content_type, "video/mp4");
  EXPECT_EQ(good.bytes.size(), 100u);
  EXPECT_EQ(fetch("/media/" + wrong.substr(wrong.rfind('/') + 1)).status, 404);

  // The metadata loaded: a hard sync again, for the new video.
  video.fire("loadedmetadata", {{"readyState", 1}});
  EXPECT_EQ(evaluated.back().script, sync("0, false, true"));
  EXPECT_EQ(evaluated.size(), 3u);
  // Moving the playhead by a frame sends the frame.
  a.app().playhead.set(kRate / 10);
  turn();
  EXPECT_EQ(evaluated.back().script, sync("0.1, false, false"));

  // One error: the asset route; a second: the message, with the element kept.
  video.fire("error");
  EXPECT_EQ(a.doc->by_tag("video").at(0).attr("src"), "/media/" + token + ".mp4");
  EXPECT_FALSE(a.doc->find("video-failed"));
  a.doc->by_tag("video").at(0).fire("error");
  EXPECT_EQ(a.doc->find("video-failed").text(),
            "This video can't be shown here (its format isn't supported by the system's web view). Its audio plays "
            "and splits as usual.");
  EXPECT_TRUE(a.doc->by_tag("video").at(0));
  a.doc->by_tag("video").at(0).fire("loadedmetadata");
  EXPECT_FALSE(a.doc->find("video-failed"));

  // A click plays or pauses the sound and gives the focus back.
  a.doc->by_tag("video").at(0).click();
  EXPECT_TRUE(a.root_focused());

  // Gone with its preview: the address answers 404 and the route is removed.
  a.show(webui::dom::el("p").text("another page"));
  EXPECT_EQ(http_status(url), "404");
}

TEST(VideoPreview, AnotherRecordingPublishesItsFileAndTheOldPreviewWithdrawsOnlyItsOwn) {
  Alone a;
  const fs::path one = clip(a.editor.scratch.path(), "one.mp4", 1);
  const fs::path two = clip(a.editor.scratch.path(), "two.mov", 1);
  auto keyed = [](const fs::path& p) {
    return webui::dom::component(VideoPreview, VideoPreviewProps{p, kRate}).keyed(p.string());
  };
  a.show(webui::dom::el("div").child(keyed(one)));
  const std::string first = a.doc->by_tag("video").at(0).attr("src").value_or("");
  // Its sound starts after the picture: at frame 0 the picture is at 0 all
  // the same.
  ASSERT_GT(sound_start(one), 0.0);
  EXPECT_EQ(a.doc->evaluated().back().script, sync("0, false, true"));
  a.show(webui::dom::el("div").child(keyed(two)));
  const std::string second = a.doc->by_tag("video").at(0).attr("src").value_or("");
  EXPECT_TRUE(second.ends_with(".mov")) << second;
  EXPECT_EQ(http_status(first), "404");
  EXPECT_EQ(http_status(second), "206");
}

// The picture in the real web view, following the playhead that the test
// moves in place of the audio engine.
TEST(VideoPreviewWindow, ThePictureFollowsThePlayheadPausedAndPlaying) {
  auto display = webui::testing::display();
  ASSERT_TRUE(display) << display.error().message();
  editor_test::Editor editor;
  const fs::path file = clip(editor.scratch.path(), "clip.mp4", 10);
  // The picture a sound belongs to comes that much earlier.
  const double delay = sound_start(file);
  auto& app = *editor.app;
  app.playhead.set(2 * kRate);
  auto w = webui::testing::open_window(
      views_test::hosted(editor.app, webui::dom::component(VideoPreview, VideoPreviewProps{file, kRate})));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  using webui::testing::turn_until;
  auto state = [&] {
    auto got = t.eval(
        "const v = document.getElementById('video-preview');"
        "return v ? { ready: v.readyState, time: v.currentTime, paused: v.paused, muted: v.muted,"
        " error: v.error ? v.error.code : 0, failed: !!document.querySelector('.video-failed') } : null;");
    return got && got->is_object() ? *got : nlohmann::json::object();
  };
  ASSERT_TRUE(turn_until([&] {
    auto s = state();
    return s.value("ready", 0) >= 1 && std::abs(s.value("time", -1.0) - (2.0 - delay)) < 0.01;
  }, std::chrono::seconds(30))) << state().dump();
  EXPECT_TRUE(state().value("paused", false));
  EXPECT_TRUE(state().value("muted", false));

  app.playhead.set(7 * kRate);
  ASSERT_TRUE(turn_until([&] { return std::abs(state().value("time", -1.0) - (7.0 - delay)) < 0.01; }))
      << state().dump();

  // Playing from 1 s for three seconds of real time: the picture runs with it.
  const auto start = std::chrono::steady_clock::now();
  const auto position = [&] {
    return 1.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  app.playhead.set(kRate);
  app.playing.set(true);
  std::vector<double> drift;
  turn_until([&] {
    app.playhead.set(std::uint64_t(position() * kRate));
    if (position() > 2.5) {
      auto s = state();
      if (!s.value("paused", true)) drift.push_back(s.value("time", 0.0) - (position() - delay));
    }
    return position() > 4.0;
  }, std::chrono::seconds(10));
  ASSERT_FALSE(drift.empty()) << state().dump();
  EXPECT_LT(std::abs(drift.back()), 0.5) << state().dump();
  EXPECT_FALSE(state().value("failed", true));

  app.playing.set(false);
  ASSERT_TRUE(turn_until([&] { return state().value("paused", false); })) << state().dump();
}

}  // namespace
