// The strip of short messages that floats under the kit header: the offer of
// a newer version with its one-click self-update and the update's progress,
// the maker's notice, and at the bottom edge the question about anonymous
// usage statistics. Mounting the strip starts its three timed tasks (the
// update check, the notice fetch and the statistics sender), which fill the
// strip's values; what the user does in the strip goes to the kit services.
// The strips lie over the page; the heights they take, under the header and at
// the bottom edge, are set on the document root as `--kit-banners-h` and
// `--kit-consent-h` (0px while nothing shows), so that the page keeps clear of
// them: it starts `--kit-banners-h` lower and is shorter by both.
//
// Threads: UI thread only. The tasks are cooperative tasks of the UI thread's
// runtime; the install itself runs on the blocking pool, reporting its stage
// through a watch channel, and what the strip writes (the statistics' events,
// consent and note that the question was shown, the dismissed notices) runs
// on the process's document writer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-kit/notice.hpp"
#include "desktop-kit/self_update.hpp"
#include "desktop-kit/update_check.hpp"
#include "runtime/async.hpp"
#include "webui/dom.hpp"
#include "webui/reactive.hpp"

namespace desktop_kit::ui::banners {

struct BannersProps {
  // The application's own banners, after the update and the notice banner.
  webui::dom::Element children;
  // When given, called with a version offered for the first time while the
  // strip is mounted, in place of recording `update_offered`.
  std::optional<webui::dom::Callback<std::string>> on_update_offered;
  // When given, called with the version when "Download" or "Install &
  // restart" is pressed, in place of recording `update_clicked`.
  std::optional<webui::dom::Callback<std::string>> on_update_clicked;
  // The application takes part in usage statistics.
  bool telemetry = false;

  friend bool operator==(const BannersProps&, const BannersProps&) = default;
};

webui::dom::Element Banners(const BannersProps& props);

// The strips' rules, which `Banners` places before them: "banners.css" beside
// this header, carried in the program byte for byte (cmake/embed.cmake).
std::string_view stylesheet();

// ---- The strip's values and the tasks that fill them

struct Strip {
  webui::Signal<std::optional<update_check::UpdateInfo>> offer;
  // Whether the offer can be installed in place (set with the offer).
  webui::Signal<bool> installable{false};
  // The running install's stage; none while no install runs.
  webui::Signal<std::optional<self_update::Stage>> stage;
  webui::Signal<std::optional<std::string>> install_error;
  webui::Signal<std::optional<notice::Notice>> notice;
  webui::Signal<bool> consent_asked{false};
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The pause between two update checks: hourly wake-ups until a full day of
// wall-clock time has passed since the call (or the clock went backwards), so
// a computer that slept checks at its first wake-up once the day is over.
runtime::async::Task<void> wait_a_day();
runtime::async::Task<void> wait_a_day(WallClock wall_clock);

// 3 s after the start, then after every `pause`: one update check; a version
// not offered before becomes the offer (a version offered already changes
// nothing, so an offer hidden with "×" stays hidden).
// `props` are the strip's properties as of its latest render.
runtime::async::Task<void> update_task(Strip strip, std::shared_ptr<const BannersProps> props,
                                       std::function<runtime::async::Task<void>()> pause);
// 4 s after the start, once: the notice meant for this application, if any.
runtime::async::Task<void> notice_task(Strip strip);
// Without `telemetry` nothing; otherwise the start step (the question is
// asked when consent is undecided and nothing blocks), then the sender.
runtime::async::Task<void> statistics_task(Strip strip, bool telemetry);
// Installs `offer` on the blocking pool, showing its stage every 200 ms; on
// success the application's shutdown hook runs and the process ends for the
// swap, on failure the install error shows.
runtime::async::Task<void> install_task(Strip strip, update_check::UpdateInfo offer);

}  // namespace desktop_kit::ui::banners
