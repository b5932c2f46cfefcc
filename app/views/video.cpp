/*
 * Shows a recording's video and keeps it at the audio playhead. On mounting, the preview publishes
 * the file, registers the fallback route and evaluates the bridge; after that an effect follows
 * the playhead, the play state and the count of loaded videos. It hands them to the sync function,
 * which compares them with the last position sent and gives a script only when the page needs one.
 * Requests on the fallback route are answered apart from this, each on its own thread.
 */
#include "app/views/video.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/video_export.hpp"
#include "audio/mp4.hpp"
#include "desktop-kit/media.hpp"
#include "runtime/number.hpp"
#include "runtime/thread.hpp"
#include "webui/render.hpp"

namespace velmorin::video {

namespace {

using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// The match is exact, case included, and the first one wins. An absent header and an empty one
// both give an empty string.
std::string header(const webui::asset::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace

std::optional<std::string> sync_script(Sent& sent, double t, bool playing, std::uint32_t generation,
                                       runtime::async::TimePoint now) {
  const double e = std::chrono::duration<double>(now - sent.at).count();
  bool hard = true;
  if (generation == sent.gen && playing == sent.playing) {
    // Sent 10.0 while playing, 0.2 s ago: 10.2 is expected, so 10.25 is no jump and, before 0.25 s
    // have passed, sends nothing, while 12.0 is sent as a hard sync.
    const double expected = playing ? sent.t + e : sent.t;
    hard = std::abs(t - expected) > 0.15;
  }
  const bool send = playing ? hard || e > 0.25 : hard || t != sent.t;
  if (!send) return std::nullopt;
  // Updated only when a script goes out, so that small drifts add up against the last position the
  // page was given.
  sent = Sent{now, t, generation, playing};
  return fmt::format("window.velmorinVideo && window.velmorinVideo.sync({}, {}, {})", runtime::display_float(t),
                     playing, hard);
}

webui::asset::Response media_answer(const webui::asset::Request& request) {
  auto answer = desktop_kit::media::in_app_response(
      desktop_kit::media::InAppRequest{request.path, request.headers});
  webui::asset::Response response;
  response.status = answer.status;
  // Without a type in the answer the response keeps its default.
  if (auto type = header(answer.headers, "Content-Type"); !type.empty()) response.content_type = type;
  for (auto& h : answer.headers) {
    // The route sets the type and the length of what it sends itself.
    if (h.first != "Content-Type" && h.first != "Content-Length") response.headers.push_back(std::move(h));
  }
  response.bytes = std::move(answer.body);
  return response;
}

Element VideoPreview(const VideoPreviewProps& props) {
  using namespace webui::render;
  auto& app = use_context<state::App>();
  // Published once per mount, like the timeline below: both keep the path and rate of the first
  // render, so another recording needs a newly mounted preview.
  const auto& url = use_hook<std::optional<std::string>>([&] { return desktop_kit::media::publish(props.path); });
  const auto& timeline = use_hook<video_export::Timeline>([&] {
    return video_export::Timeline{props.rate, velmorin_audio::mp4::audio_delay_secs(props.path).value_or(0.0)};
  });
  use_drop([url] {
    // Only its own address: the next preview has published its file already.
    if (url) desktop_kit::media::unpublish(*url);
  });
  auto failed = use_signal<bool>([] { return false; });
  auto fallback = use_signal<bool>([] { return false; });
  auto page = use_page();
  use_hook<bool>([&] {
    page->add_asset_handler("media", [](const webui::asset::Request& request, webui::asset::Responder respond) {
      // A slow disk never holds up the window.
      auto started = runtime::thread::spawn_detached(
          "velmorin-media", [request, respond]() mutable { respond(media_answer(request)); });
      // The thread got copies, so the responder is still usable here and the request gets an
      // answer even when no thread could start.
      if (!started) {
        webui::asset::Response refused;
        refused.status = 500;
        respond(std::move(refused));
      }
    });
    return true;
  });
  use_drop([page] { page->remove_asset_handler("media"); });
  auto generation = use_signal<std::uint32_t>([] { return 0u; });
  // Shared, so that each run of the effect sees what the last one sent. The initial time of -1
  // makes the first sync a hard one: even a playhead at 0 is 1 s away.
  auto sent = use_hook<std::shared_ptr<Sent>>([] { return std::make_shared<Sent>(Sent{runtime::async::now()}); });
  use_hook<bool>([&] {
    page->evaluate(std::string(bridge_script()));
    return true;
  });
  use_effect([app, timeline, generation, sent, page] {
    double t = timeline.seconds(app.playhead.get());
    // NaN differs even from itself, so while paused it would be sent again at every run.
    if (!std::isfinite(t)) t = 0.0;
    const bool playing = app.playing.get();
    const std::uint32_t gen = generation.get();
    if (auto script = sync_script(*sent, t, playing, gen, runtime::async::now())) page->evaluate(std::move(*script));
  });

  auto box = el("div").cls("video-preview");
  if (!url) {
    return box.child(el("div").cls("video-failed").text(
        "The video can't be shown (no local server). Its audio plays and splits as usual."));
  }
  box.child(el("video")
                .id("video-preview")
                .attr("src", fallback.get() ? desktop_kit::media::in_app_path(*url) : *url)
                .attr("muted", "")
                .attr("playsinline", "")
                .attr("preload", "auto")
                .on("loadedmetadata",
                    [failed, generation](Event&) mutable {
                      // A newly loaded video knows nothing of earlier syncs; the raised count
                      // reruns the effect and forces a hard one.
                      webui::batch([&] {
                        failed.set(false);
                        generation.set(generation.peek() + 1);
                      });
                    })
                .on("error",
                    [failed, fallback](Event&) mutable {
                      // The first error switches the source to the asset route, for the rest of
                      // this mount; only an error after that counts as failure.
                      if (!fallback.peek()) {
                        fallback.set(true);
                      } else {
                        failed.set(true);
                      }
                    })
                .on("click", [app](Event&) mutable {
                  app.toggle();
                  app.focus_root();
                }));
  // The message joins the video element instead of replacing it, so a later load can still clear
  // the failure.
  if (failed.get()) {
    box.child(el("div").cls("video-failed").text("This video can't be shown here (its format isn't supported by the "
                                                 "system's web view). Its audio plays and splits as usual."));
  }
  return box;
}

}  // namespace velmorin::video
