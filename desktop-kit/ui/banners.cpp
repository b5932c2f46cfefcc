/*
 * Draws the strip of short messages and runs the tasks behind it. Banners() keeps one Strip of
 * signals across renders and spawns the tasks once; the tasks fill the signals, the banner
 * functions turn them into elements, and the click handlers write back to them. Handlers and tasks
 * hold copies of the Strip, and the copies share their cells. Disk writes go through keep() and
 * nobody waits for them, while an install runs on the blocking pool and is polled from the UI
 * thread.
 */
#include "desktop-kit/ui/banners.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "desktop-kit/app.hpp"
#include "desktop-kit/browser.hpp"
#include "desktop-kit/telemetry.hpp"
#include "runtime/watch.hpp"
#include "runtime/writer.hpp"
#include "webui/render.hpp"

namespace desktop_kit::ui::banners {

namespace {

using namespace std::chrono_literals;
using webui::dom::el;
using webui::dom::Element;
using webui::dom::Event;

// What the strips take from the window, for the page to keep clear: the
// strip under the header and the one at the bottom edge, as the page last
// measured them.
struct Heights {
  webui::Signal<double> top{0.0};
  webui::Signal<double> foot{0.0};
};

// Doubled braces are literal ones for fmt. Heights of 40.5 and 38 give ":root { --kit-banners-h:
// 40.5px; --kit-consent-h: 38px; }".
webui::dom::Element heights_style(const Heights& heights) {
  return el("style").text(
      fmt::format(":root {{ --kit-banners-h: {}px; --kit-consent-h: {}px; }}", heights.top.get(), heights.foot.get()));
}

// Writes only a height that differs from the last one. The height feeds the style that Banners()
// renders, so writing on every resize event could cause renders that change nothing.
webui::dom::Handler measure(webui::Signal<double> height) {
  return [height](webui::dom::Event& e) mutable { height.set_if_changed(e.size.height); };
}

// Both are empty when the application has not registered an identity.
struct Names {
  std::string name;
  std::string version;
};

// What the strip writes (the statistics' files, the dismissed notices) waits
// for the disk: it goes to the document writer, in the order the strip gave
// it, so that an answer to the question lands after the note that it was
// asked. Its failures are silent anyway.
void keep(std::move_only_function<void()> write) { runtime::writer::documents().submit(std::nullopt, std::move(write)); }

// The event is moved into the job, which therefore owns it until the writer gets to it.
void record_event(telemetry::Event event) {
  keep([event = std::move(event)] { telemetry::record(event); });
}

Names names() {
  const app::App* identity = app::app();
  if (!identity) return {};
  return {identity->name, identity->version};
}

// A message of the update banner: a text, the version in bold, a tail.
Element message(std::string first, const std::string& version, std::string tail) {
  return el("span").cls("kit-banner-text").add(webui::dom::text(std::move(first)),
                                                el("strong").text(version), webui::dom::text(std::move(tail)));
}

// A set stage means that an install is running and outranks the rest. Without one, the last
// install's failure is shown before the plain offer, until a new attempt clears it.
Element update_message(const Strip& strip, const update_check::UpdateInfo& offer, const Names& app) {
  const auto stage = strip.stage.get();
  if (!stage) {
    if (auto error = strip.install_error.get()) {
      return message(fmt::format("Couldn't install {} ", app.name), offer.version, fmt::format(": {}.", *error));
    }
    return message(fmt::format("{} ", app.name), offer.version, fmt::format(" is available (you have {}).", app.version));
  }
  // Counts in decimal megabytes with one digit: 12'345'678 bytes read "12.3 MB".
  if (const auto* down = std::get_if<self_update::Downloading>(&*stage)) {
    return message(fmt::format("Downloading {} ", app.name), offer.version,
                   fmt::format("… {:.1f} MB", static_cast<double>(down->bytes) / 1'000'000.0));
  }
  if (std::holds_alternative<self_update::Checking>(*stage)) {
    return message(fmt::format("Checking the download of {} ", app.name), offer.version, "…");
  }
  // Whatever stage is neither downloading nor checking ends up here, so a stage added later needs
  // its own branch above or it will read as installing.
  return message(fmt::format("Installing {} ", app.name), offer.version, ": it restarts in a moment.");
}

// What pressing "Download" or "Install & restart" tells: the application
// when it listens, else the usage statistics when it takes part.
void clicked(const BannersProps& props, const std::string& version) {
  // The callback replaces the statistics event, so a click is not counted twice.
  if (props.on_update_clicked) {
    (*props.on_update_clicked)(version);
  } else if (props.telemetry) {
    record_event(telemetry::UpdateClicked{version});
  }
}

// Takes the strip by value because the handlers below outlive this call and need their own copies
// of the signals. They also copy the offer, so a click acts on the version that was on display.
Element update_banner(Strip strip, const BannersProps& props, runtime::async::Scope& scope, const Names& app) {
  const auto offer = strip.offer.get();
  if (!offer) return webui::dom::empty();
  auto banner = el("div").cls("kit-banner").attr("role", "status");
  banner.child(update_message(strip, *offer, app));
  // During an install the banner is text only: there is no button to start a second one and none
  // to hide the progress.
  if (strip.stage.get()) return banner;
  if (strip.installable.get()) {
    banner.child(el("button")
                     .cls("kit-banner-link")
                     .attr("title", fmt::format("Download {}, check it, install it in place of this version and restart {}",
                                                offer->version, app.name))
                     .on("click",
                         [strip, props, offer = *offer, scope = &scope](Event&) mutable {
                           // A second click before the banner re-rendered starts nothing.
                           if (strip.stage.peek()) return;
                           // The click is reported before the install begins, so it counts whether
                           // or not the install succeeds.
                           clicked(props, offer.version);
                           strip.install_error.set(std::nullopt);
                           // Set here and not left to the task, because the guard above reads it:
                           // a second click must find a stage even if the task has not run yet.
                           strip.stage.set(self_update::Stage(self_update::Downloading{0}));
                           // The handler holds a plain pointer to the component's scope, which
                           // owns the spawned task.
                           scope->spawn(install_task(strip, offer));
                         })
                     .text("Install & restart"));
  } else {
    banner.child(el("button")
                     .cls("kit-banner-link")
                     .on("click",
                         [props, offer = *offer](Event&) {
                           // The address may be the file or the application's page. Whether the
                           // browser opened is ignored, so a failure shows no message.
                           clicked(props, offer.version);
                           (void)browser::open(offer.url);
                         })
                     .text("Download"));
  }
  // Nothing is stored: hiding lasts for this run because update_task remembers the version it
  // offered last, and a new launch starts with an empty strip.
  banner.child(el("button")
                   .cls("kit-banner-close")
                   .attr("title", "Hide until the next launch")
                   .attr("aria-label", "Hide the update notice")
                   .on("click", [strip](Event&) mutable { strip.offer.set(std::nullopt); })
                   .text("×"));
  return banner;
}

// Unlike the update offer, a dismissed notice is recorded on disk under its id.
Element notice_banner(Strip strip) {
  const auto shown = strip.notice.get();
  if (!shown) return webui::dom::empty();
  auto banner = el("div").cls("kit-banner kit-notice").attr("role", "status");
  banner.child(el("span").cls("kit-banner-text").text(shown->text));
  // The link is optional; without a text of its own the button reads "Open".
  if (shown->url) {
    banner.child(el("button")
                     .cls("kit-banner-link")
                     .on("click", [url = *shown->url](Event&) { (void)browser::open(url); })
                     .text(shown->link_text.value_or("Open")));
  }
  banner.child(el("button")
                   .cls("kit-banner-close")
                   .attr("title", "Don't show this message again")
                   .attr("aria-label", "Dismiss the message")
                   .on("click",
                       [strip, id = shown->id](Event&) mutable {
                         // Queued before the signal is cleared, but not awaited: the notice
                         // disappears at once even if the write is slow or fails.
                         keep([id] { notice::dismiss(id); });
                         strip.notice.set(std::nullopt);
                       })
                   .text("×"));
  return banner;
}

Element consent_strip(Strip strip, const Names& app) {
  if (!strip.consent_asked.get()) return webui::dom::empty();
  // Both buttons share this handler and differ only in the flag. Either answer hides the strip
  // immediately, while the consent itself is still queued.
  auto answer = [strip](bool yes) mutable {
    keep([yes] { telemetry::set_consent(yes); });
    strip.consent_asked.set(false);
  };
  return el("div")
      .cls("kit-banner kit-consent")
      .attr("role", "status")
      .add(el("span").cls("kit-banner-text").add(
               el("strong").text(fmt::format("{} shares anonymous usage statistics. ", app.name)),
               webui::dom::text("Whether it is installed and opened, and its version and operating system — never "
                                "your files, data, accounts or anything you type.")),
           el("button").cls("kit-banner-link").on("click", [answer](Event&) mutable { answer(true); }).text("OK"),
           el("button").cls("kit-banner-link").on("click", [answer](Event&) mutable { answer(false); }).text("Turn off"));
}

}  // namespace

// ---- Tasks

runtime::async::Task<void> wait_a_day() { return wait_a_day([] { return std::chrono::system_clock::now(); }); }

// The clock comes in as a parameter so that a caller can supply its own time. It is taken by value
// because the coroutine outlives the call and keeps it in its frame.
runtime::async::Task<void> wait_a_day(WallClock wall_clock) {
  const auto noted = wall_clock();
  for (;;) {
    co_await runtime::async::sleep(3600s);
    const auto now = wall_clock();
    // A clock set backwards cannot say how long it was: the day counts as over.
    if (now < noted) co_return;
    // The cast drops fractions, so 86'399.9 s counts as 86'399 and waits on, while 86'400 s ends
    // the pause. If the wall clock keeps step with the sleeps, that is the 24th wake-up, since 24
    // × 3600 = 86'400.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - noted).count() > 86'399) co_return;
  }
}

// The loop has no exit of its own. A check that finds nothing is followed by the same pause as one
// that does.
runtime::async::Task<void> update_task(Strip strip, std::shared_ptr<const BannersProps> props,
                                       std::function<runtime::async::Task<void>()> pause) {
  co_await runtime::async::sleep(3s);
  std::optional<std::string> offered_last;
  for (;;) {
    auto checking = update_check::check();
    auto found = co_await std::move(checking);
    // An empty offered_last differs from every version, so the first find always passes. Only the
    // latest version is remembered: after 1.1 and then 1.2, a return to 1.1 would be offered
    // again.
    if (found && found->version != offered_last) {
      offered_last = found->version;
      // Read through the shared pointer on each round, so a callback replaced by a later render is
      // the one that gets called.
      if (props->on_update_offered) {
        (*props->on_update_offered)(found->version);
      } else if (props->telemetry) {
        record_event(telemetry::UpdateOffered{found->version});
      }
      // Must come before the next line, which moves the find away. It also means that the banner
      // has the right button by the time the offer appears.
      strip.installable.set(self_update::installable(*found));
      strip.offer.set(std::move(*found));
    }
    auto waiting = pause();
    co_await std::move(waiting);
  }
}

runtime::async::Task<void> notice_task(Strip strip) {
  auto fetching = notice::fetch();
  strip.notice.set(co_await std::move(fetching));
}

// The flag is copied when the strip is mounted, so a later change of the property neither starts
// nor stops this task.
runtime::async::Task<void> statistics_task(Strip strip, bool telemetry) {
  if (!telemetry) co_return;
  auto starting = telemetry::start();
  // The question is only raised here. The task goes on to the sender without waiting for the
  // answer, which the consent strip's buttons store on their own.
  if (co_await std::move(starting)) strip.consent_asked.set(true);
  auto sending = telemetry::flush_forever();
  co_await std::move(sending);
}

runtime::async::Task<void> install_task(Strip strip, update_check::UpdateInfo offer) {
  auto [sender, progress] = runtime::watch::channel(self_update::Stage(self_update::Downloading{0}));
  // Shared because the job and the callback it hands to the installer both hold the sender, and
  // the callback may be copied.
  auto report = std::make_shared<runtime::watch::Sender<self_update::Stage>>(std::move(sender));
  auto job = runtime::async::spawn_blocking([offer = std::move(offer), report]() -> runtime::Result<void> {
    try {
      return self_update::install(offer, [report](const self_update::Stage& stage) { (void)report->send(stage); });
    } catch (const std::exception& e) {
      // Turns an exception into a failed result, so the code below has one kind of failure to
      // show.
      return runtime::fail(e.what());
    }
  });
  while (!job.done()) {
    // Takes whatever stage is current at this moment; one that begins and ends between two polls
    // is never shown. Unchanged stages write nothing.
    strip.stage.set_if_changed(progress.borrow());
    co_await runtime::async::sleep(200ms);
  }
  auto outcome = co_await std::move(job);
  // A swap that waits for this process must not cost the user an edit still
  // waiting to be saved or a running export: the application ends its own
  // work first, then the process ends.
  if (outcome) self_update::quit_for_swap();
  // Reads the error without a test, so it relies on quit_for_swap() not returning after a success.
  strip.install_error.set(outcome.error().message());
  // Cleared after the error is in place, because the banner shows the error as soon as no stage is
  // set, and its buttons return for another try.
  strip.stage.set(std::nullopt);
}

// ---- The strip

Element Banners(const BannersProps& props) {
  using namespace webui::render;
  auto& scope = use_scope();
  // The update task keeps this pointer while each render refreshes what it points to, so the task
  // sees current properties without being restarted.
  auto& current = use_hook<std::shared_ptr<BannersProps>>([&] { return std::make_shared<BannersProps>(props); });
  *current = props;
  auto& strip = use_hook<Strip>([] { return Strip{}; });
  // The initializer runs on the first render only, which is what keeps the tasks from being
  // spawned again; the stored true has no other use.
  use_hook<bool>([&] {
    scope.spawn(update_task(strip, current, [] { return wait_a_day(); }));
    scope.spawn(notice_task(strip));
    scope.spawn(statistics_task(strip, props.telemetry));
    return true;
  });
  // Showing the question counts as having told the user.
  use_effect([asked = strip.consent_asked] {
    // Does nothing while the question is not up, so the note is written neither on a first render
    // without a question nor after the answer.
    if (asked.get()) keep([] { telemetry::mark_informed(); });
  });

  auto& heights = use_hook<Heights>([] { return Heights{}; });

  const Names app = names();
  // The two outer boxes are there even when they hold no banner, so they can still report that
  // their height has gone back to nothing.
  return webui::dom::fragment({
      el("style").text(std::string(stylesheet())),
      heights_style(heights),
      el("div")
          .cls("kit-banners")
          .on("resize", measure(heights.top))
          .add(update_banner(strip, props, scope, app), notice_banner(strip), props.children),
      el("div").cls("kit-banners-foot").on("resize", measure(heights.foot)).child(consent_strip(strip, app)),
  });
}

}  // namespace desktop_kit::ui::banners
