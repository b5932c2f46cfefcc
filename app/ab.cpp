/*
 * Chooses a stretch of the recording, renders it on a worker thread and hands the result to the
 * player for looping. The `App` operations move `ab` from Off through Rendering to Comparing, and
 * `ab_stop` or a failed render returns it to Off. `ab_toggle` both starts a render and, once one
 * is in place, flips sides. `take_ab_result` polls the receiver kept in `ab_result`, so it has to
 * be called again until the answer is there.
 */
#include "app/ab.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/state.hpp"
#include "audio/denoise.hpp"
#include "audio/source.hpp"
#include "audio/transcode.hpp"
#include "runtime/number.hpp"
#include "runtime/thread.hpp"

namespace velmorin::ab {

namespace {
constexpr double kWindowSecs = 12.0;
}  // namespace

// At 48000 Hz the length is 576000 frames. With 1000000 frames and the playhead at 900000,
// `latest` is 424000 and the result is [424000, 1000000); with only 300000 frames `latest` is 0
// and the result is [0, 300000).
velmorin_core::FrameRange window(std::uint32_t rate, std::uint64_t frames, std::uint64_t playhead) {
  const std::uint64_t length = runtime::saturating_cast<std::uint64_t>(double(rate) * kWindowSecs);
  const std::uint64_t latest = frames > length ? frames - length : 0;
  const std::uint64_t start = std::min(playhead, latest);
  // `start` is at most `latest`, which is at most `frames`, so the subtraction cannot wrap below
  // zero.
  return {start, start + std::min(length, frames - start)};
}

AbPreview render(const Order& order) {
  auto failed = [](const runtime::Error& e) { return std::unexpected(fmt::format("{}", e)); };
  auto source = velmorin_audio::source::open_source(order.path, order.scan->mp3);
  if (!source) return failed(source.error());
  // Stays empty when noise reduction is off or the learning step found no print.
  std::optional<velmorin_audio::denoise::NoisePrint> print;
  if (order.denoise != velmorin_core::export_::Denoise::Off) {
    auto learned = velmorin_audio::denoise::noise_print(**source, order.scan->loudness);
    if (!learned) return failed(learned.error());
    print = std::move(*learned);
  }
  // Without a print, a null pointer and `Off` go in together, whatever the order asked for.
  auto samples = velmorin_audio::transcode::preview(
      order.profile, **source, order.start, order.end, order.pcm_bits.has_value(), order.pcm_bits.value_or(0),
      print ? &*print : nullptr, print ? order.denoise : velmorin_core::export_::Denoise::Off);
  if (!samples) return failed(samples.error());
  return Rendered{order.profile, order.start, order.end,
                  std::make_shared<const std::vector<float>>(std::move(*samples))};
}

runtime::Result<runtime::channel::Receiver<AbPreview>> start(Order order) {
  auto [tx, rx] = runtime::channel::bounded<AbPreview>(1);
  // The thread owns the order and the sender; its single message fits the channel's one slot.
  auto started = runtime::thread::spawn_detached("velmorin-ab", [order = std::move(order), tx = std::move(tx)]() mutable {
    (void)tx.send(render(order));
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(rx);
}

}  // namespace velmorin::ab

namespace velmorin::state {

// ---- A/B comparison

void App::ab_toggle() {
  const auto profile = cutlist.with_untracked([](const Cutlist& c) { return c.export_.profile; });
  const std::uint64_t at = playhead.peek();
  const ab::AbState state = ab.peek();
  if (std::holds_alternative<ab::Rendering>(state)) return;
  // A finished B is reused only for the same profile and a playhead within its range, the end
  // frame included.
  if (const auto* c = std::get_if<ab::Comparing>(&state);
      c && c->profile == profile && c->start <= at && at <= c->end) {
    const bool b = !c->playing_b;
    player().use_alt(b);
    ab.set(ab::Comparing{b, c->profile, c->start, c->end});
    return;
  }
  const auto path = selected_path();
  if (path && velmorin_core::is_video(*path)) return show("A/B compares audio formats; a video is exported as MP4 clips.");
  if (profile.kind == velmorin_core::export_::Profile::Kind::Original)
    return show("Pick an export format first: Original is the source itself, so there is nothing to compare.");
  auto scan = current_scan();
  if (!path || !scan) return;
  // Placed after the checks, so a refused toggle leaves a current comparison running.
  ab_stop();
  const auto denoise = cutlist.with_untracked([](const Cutlist& c) { return c.export_.denoise; });
  const auto [start, end] = ab::window(scan->info.sample_rate, scan->info.frames, at);
  std::optional<std::uint32_t> bits;
  if (const auto* pcm = std::get_if<velmorin_audio::scan::Bitrate::Pcm>(&scan->info.bitrate.value)) bits = pcm->bits;
  auto rx = ab::start(ab::Order{*path, scan, profile, denoise, start, end, bits});
  // Without a thread there is nothing to wait for: said like a failed render.
  if (!rx) return show(fmt::format("A/B preview failed: {}", rx.error()));
  ab_result.set(std::move(*rx));
  ab.set(ab::Rendering{profile, start, end});
}

void App::ab_stop() {
  if (ab.with_untracked([](const ab::AbState& s) { return std::holds_alternative<ab::Off>(s); })) return;
  auto p = player();
  p.set_alt(nullptr, 0);
  p.set_loop(std::nullopt);
  ab.set(ab::Off{});
  // Dropping the receiver abandons a render still under way.
  ab_result.set(std::nullopt);
}

void App::take_ab_result() {
  if (!ab_result.with_untracked([](const auto& rx) { return rx.has_value(); })) return;
  auto got = ab_result.update([](auto& rx) -> std::optional<ab::AbPreview> {
    auto m = rx->try_recv();
    if (!m) return std::nullopt;
    return std::move(*m);
  });
  // Nothing received: the receiver stays for the next call.
  if (!got) return;
  ab_result.set(std::nullopt);
  if (!*got) {
    show(fmt::format("A/B preview failed: {}", got->error()));
    ab.set(ab::Off{});
    return;
  }
  const ab::Rendered& b = **got;
  auto p = player();
  p.set_alt(b.samples, b.start);
  p.set_loop(velmorin_audio::player::FrameRange{b.start, b.end});
  p.seek(b.start);
  p.play();
  playhead.set(b.start);
  reveal(b.start, true);
  // `playing_b` starts false, so the next toggle within the range switches to B.
  ab.set(ab::Comparing{false, b.profile, b.start, b.end});
}


}  // namespace velmorin::state
