#include "app/ab.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "audio/denoise.hpp"
#include "audio/source.hpp"
#include "audio/transcode.hpp"
#include "runtime/number.hpp"
#include "runtime/thread.hpp"

namespace velmorin::ab {

namespace {
constexpr double kWindowSecs = 12.0;
}  // namespace

velmorin_core::FrameRange window(std::uint32_t rate, std::uint64_t frames, std::uint64_t playhead) {
  const std::uint64_t length = runtime::saturating_cast<std::uint64_t>(double(rate) * kWindowSecs);
  const std::uint64_t latest = frames > length ? frames - length : 0;
  const std::uint64_t start = std::min(playhead, latest);
  return {start, start + std::min(length, frames - start)};
}

AbPreview render(const Order& order) {
  auto failed = [](const runtime::Error& e) { return std::unexpected(fmt::format("{:#}", e)); };
  auto source = velmorin_audio::source::open_source(order.path, order.scan->mp3);
  if (!source) return failed(source.error());
  std::optional<velmorin_audio::denoise::NoisePrint> print;
  if (order.denoise != velmorin_core::export_::Denoise::Off) {
    auto learned = velmorin_audio::denoise::noise_print(**source, order.scan->loudness);
    if (!learned) return failed(learned.error());
    print = std::move(*learned);
  }
  auto samples = velmorin_audio::transcode::preview(
      order.profile, **source, order.start, order.end, order.pcm_bits.has_value(), order.pcm_bits.value_or(0),
      print ? &*print : nullptr, print ? order.denoise : velmorin_core::export_::Denoise::Off);
  if (!samples) return failed(samples.error());
  return Rendered{order.profile, order.start, order.end,
                  std::make_shared<const std::vector<float>>(std::move(*samples))};
}

runtime::Result<runtime::channel::Receiver<AbPreview>> start(Order order) {
  auto [tx, rx] = runtime::channel::bounded<AbPreview>(1);
  auto started = runtime::thread::spawn_detached("velmorin-ab", [order = std::move(order), tx = std::move(tx)]() mutable {
    (void)tx.send(render(order));
  });
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(rx);
}

}  // namespace velmorin::ab
