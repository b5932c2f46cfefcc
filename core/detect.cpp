/*
 * Turns a series of window levels into runs of quiet windows, and those into silences or split
 * points measured in frames. `tag` and `suggest` both start from `silences`, so they see the same
 * runs, and each multiplies window indices by `hop` to get frames. `snap` works on the levels
 * directly. Nothing is kept between calls, and a `hop` of zero counts as one throughout.
 */
#include "core/detect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/number.hpp"

namespace velmorin_core::detect {
namespace {

// Frame arithmetic sticks at this ceiling, or at zero below, since a wrapped position would land
// somewhere unrelated in the recording.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::vector<Run> silences(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate,
                          const edit::DetectParams& params) {
  hop = std::max<std::uint64_t>(hop, 1);
  const double windows = std::ceil(static_cast<double>(rate) * static_cast<double>(params.min_silence_secs) /
                                   static_cast<double>(hop));
  // Rounded up, so a run is never shorter than asked: 2 s at rate 48000 and hop 1024 is 93.75
  // windows, hence 94. `fmax` also turns a not-a-number count into 1.
  const auto min_run = runtime::saturating_cast<std::uint64_t>(std::fmax(windows, 1.0));

  std::vector<Run> out;
  std::uint64_t start = 0;
  bool in_run = false;
  // One extra window that is never quiet closes a run reaching the end.
  for (std::uint64_t w = 0; w <= levels.size(); ++w) {
    // Infinity fails the strict comparison below even when the threshold is infinite.
    const float level = w < levels.size() ? levels[w] : std::numeric_limits<float>::infinity();
    const bool quiet = params.threshold_db > level;
    if (quiet && !in_run) {
      start = w;
      in_run = true;
    } else if (!quiet && in_run) {
      if (w - start >= min_run) out.push_back(Run{start, w});
      in_run = false;
    }
  }
  return out;
}

std::vector<edit::Silence> tag(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate,
                               const edit::DetectParams& params) {
  hop = std::max<std::uint64_t>(hop, 1);
  const auto shrink = runtime::saturating_cast<std::uint64_t>(static_cast<double>(rate) * 0.25);
  std::vector<edit::Silence> out;
  for (const Run& run : silences(levels, hop, rate, params)) {
    const std::uint64_t start = run.start == 0 ? 0 : add_sat(mul_sat(run.start, hop), shrink);
    const std::uint64_t end = run.end == levels.size() ? edit::kToTheEnd : sub_sat(mul_sat(run.end, hop), shrink);
    // Shrinking can use up a short inner run. At rate 48000 and hop 4800, windows 10 to 14 give
    // 60000 and 55200, so it is dropped; 10 to 20 give 60000 to 84000.
    if (start < end) out.push_back(edit::Silence{start, end, false});
  }
  return out;
}

std::vector<edit::Split> suggest(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate,
                                 const edit::DetectParams& params) {
  hop = std::max<std::uint64_t>(hop, 1);
  const auto min_track =
      runtime::saturating_cast<std::uint64_t>(static_cast<double>(params.min_track_secs) * static_cast<double>(rate));
  struct Suggestion {
    std::uint64_t at;
    std::uint64_t windows;
    float silence_secs;
  };
  std::vector<Suggestion> found;
  for (const Run& run : silences(levels, hop, rate, params)) {
    if (run.start == 0 || run.end == levels.size()) continue;  // touches the start or the end
    // The sum is multiplied before halving, so an odd sum keeps its half window: 10 to 15 at hop
    // 1000 gives 12500. 128 bits keep the product from overflowing.
    const auto middle = static_cast<std::uint64_t>(
        (static_cast<unsigned __int128>(run.start + run.end) * hop) / 2);
    const std::uint64_t windows = run.end - run.start;
    const auto secs = static_cast<float>(static_cast<double>(windows) * static_cast<double>(hop) / static_cast<double>(rate));
    if (!found.empty() && sub_sat(middle, found.back().at) < min_track) {
      // Replacing moves the split later, so its distance to the one before only grows, and later
      // runs are measured from the new place.
      if (windows > found.back().windows) found.back() = Suggestion{middle, windows, secs};
      continue;
    }
    found.push_back(Suggestion{middle, windows, secs});
  }
  std::vector<edit::Split> out;
  out.reserve(found.size());
  for (const auto& s : found) out.push_back(edit::Split{s.at, edit::SplitState::Suggested, s.silence_secs, {}});
  return out;
}

std::uint64_t snap(std::span<const float> levels, std::uint64_t hop, std::uint32_t rate, std::uint64_t frame,
                   double radius_secs) {
  if (levels.empty()) return frame;
  hop = std::max<std::uint64_t>(hop, 1);
  const auto radius = runtime::saturating_cast<std::uint64_t>(
      std::ceil(radius_secs * static_cast<double>(rate) / static_cast<double>(hop)));
  const std::uint64_t last = levels.size() - 1;
  // A frame past the last window is treated as lying in it.
  const std::uint64_t own = std::min(frame / hop, last);
  const std::uint64_t lo = sub_sat(own, radius);
  const std::uint64_t hi = std::min(add_sat(own, radius), last);

  auto distance = [&](std::uint64_t w) { return w > own ? w - own : own - w; };
  std::uint64_t best = lo;
  for (std::uint64_t w = lo + 1; w <= hi; ++w) {
    const float a = levels[w];
    const float b = levels[best];
    // Lower level first; a level that is not a number ties with any; then
    // nearness to the frame's own window; then the earlier window.
    if (a < b || (!(b < a) && distance(w) < distance(best))) best = w;
  }
  // Strictly quieter, so on equal levels, or when its own level is not a number, the frame stays
  // put.
  if (levels[best] < levels[own]) return add_sat(mul_sat(best, hop), hop / 2);
  return frame;
}

}  // namespace velmorin_core::detect
