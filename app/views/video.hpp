// The picture of a video recording in place of the waveform overview: a
// muted video element that follows the audio playhead of the editor. The file
// reaches the web view through the kit's local media server (the web view
// plays media only from http, https, file, blob and data sources), and
// through the "media" asset route when that fails. A small page script, the
// bridge `window.velmorinVideo`, moves the video; the host only tells it where
// the sound is.
//
// Threads: the component and `sync_script` on the UI thread; each asset
// request is answered on a short-lived thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async.hpp"
#include "webui/asset.hpp"
#include "webui/dom.hpp"

namespace velmorin::video {

struct VideoPreviewProps {
  std::filesystem::path path;
  std::uint32_t rate = 0;  // the audio's sample rate, frames per second
  friend bool operator==(const VideoPreviewProps&, const VideoPreviewProps&) = default;
};

webui::dom::Element VideoPreview(const VideoPreviewProps& props);

// The last position sent to the page.
struct Sent {
  runtime::async::TimePoint at;
  double t = -1.0;
  std::uint32_t gen = 0;
  bool playing = false;
};

// The sync to send for video time `t` (seconds) now, or none when the page
// needs none: a hard one after a change of play state or video, or a jump of
// more than 0.15 s from where the video should be; while playing a soft one
// at most every 0.25 s; while paused one whenever the time moved. `sent` is
// updated when a script is given.
std::optional<std::string> sync_script(Sent& sent, double t, bool playing, std::uint32_t generation,
                                       runtime::async::TimePoint now);

// The bridge's definition (`app/views/video.js`), evaluated once per mounted
// preview.
std::string_view bridge_script();

// The asset route's answer to a request for a published file.
webui::asset::Response media_answer(const webui::asset::Request& request);

}  // namespace velmorin::video
