#include "audio/peaks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/number.hpp"

namespace velmorin_audio::peaks {

namespace {

std::int16_t to_i16(float v) { return runtime::saturating_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f); }

}  // namespace

std::uint64_t hop_for(std::uint32_t sample_rate) { return std::max<std::uint64_t>(sample_rate / 20, 1); }

AnalysisBuilder::AnalysisBuilder(std::size_t channels, std::uint64_t hop, std::uint64_t first_frame)
    : channels_(std::max<std::size_t>(channels, 1)),
      pair_frames_(first_frame % kBaseFrames),
      min_(std::numeric_limits<float>::max()),
      max_(-std::numeric_limits<float>::max()),
      hop_(std::max<std::uint64_t>(hop, 1)),
      window_frames_(first_frame % hop_),
      end_frame_(first_frame),
      head_pair_open_(pair_frames_ != 0),
      head_min_(min_),
      head_max_(max_),
      head_window_open_(window_frames_ != 0) {}

void AnalysisBuilder::close_pair() {
  base_.emplace_back(to_i16(min_), to_i16(max_));
  min_ = std::numeric_limits<float>::max();
  max_ = -std::numeric_limits<float>::max();
  pair_frames_ = 0;
}

void AnalysisBuilder::close_window(std::uint64_t frames) {
  // fmax keeps the floor when the sum is NaN: a window with a NaN sample reads as
  // the floor rather than poisoning detection.
  const double rms = std::fmax(std::sqrt(energy_ / static_cast<double>(frames)), 1e-9);
  db_.push_back(static_cast<float>(20.0 * std::log10(rms)));
  energy_ = 0.0;
  window_frames_ = 0;
}

void AnalysisBuilder::push(std::span<const float> samples) {
  const std::size_t ch = channels_;
  std::size_t frames = samples.size() / ch;
  const float* p = samples.data();
  const double inv_ch = 1.0 / static_cast<double>(ch);
  while (frames > 0) {
    // Runs up to the next pair or window boundary go through a tight loop.
    const std::uint64_t run = std::min<std::uint64_t>(
        {frames, kBaseFrames - pair_frames_, hop_ - window_frames_});
    float mn = min_, mx = max_;
    double energy = 0.0;
    const std::size_t n = static_cast<std::size_t>(run);
    if (ch == 2) {
      for (std::size_t i = 0; i < n; ++i) {
        const float a = p[2 * i], b = p[2 * i + 1];
        mn = a < mn ? a : mn;
        mx = a > mx ? a : mx;
        mn = b < mn ? b : mn;
        mx = b > mx ? b : mx;
        energy += static_cast<double>(a * a + b * b);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        float sq = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) {
          const float v = p[i * ch + c];
          mn = v < mn ? v : mn;
          mx = v > mx ? v : mx;
          sq += v * v;
        }
        energy += static_cast<double>(sq);
      }
    }
    min_ = mn;
    max_ = mx;
    if (head_window_open_) head_runs_.push_back(energy * inv_ch);
    else energy_ += energy * inv_ch;
    pair_frames_ += run;
    window_frames_ += run;
    end_frame_ += run;
    p += n * ch;
    frames -= n;
    if (pair_frames_ == kBaseFrames) {
      if (head_pair_open_) {
        head_min_ = min_;
        head_max_ = max_;
        head_pair_open_ = false;
        head_pair_closed_ = true;
        min_ = std::numeric_limits<float>::max();
        max_ = -std::numeric_limits<float>::max();
        pair_frames_ = 0;
      } else {
        close_pair();
      }
    }
    if (window_frames_ == hop_) {
      if (head_window_open_) {
        head_window_open_ = false;
        head_window_closed_ = true;
        energy_ = 0.0;
        window_frames_ = 0;
      } else {
        close_window(hop_);
      }
    }
  }
}

void AnalysisBuilder::append(AnalysisBuilder&& next) {
  // The head of `next` finishes the pair this builder holds open. Taking the
  // smaller of two running minima is what folding the samples one by one would
  // give: the first of equal values stays.
  if (next.head_pair_open_ || next.head_pair_closed_) {
    const float mn = next.head_pair_closed_ ? next.head_min_ : next.min_;
    const float mx = next.head_pair_closed_ ? next.head_max_ : next.max_;
    min_ = mn < min_ ? mn : min_;
    max_ = mx > max_ ? mx : max_;
    if (next.head_pair_closed_) close_pair();
    else pair_frames_ = next.pair_frames_;
  }
  if (!next.head_pair_open_) {
    base_.insert(base_.end(), next.base_.begin(), next.base_.end());
    min_ = next.min_;
    max_ = next.max_;
    pair_frames_ = next.pair_frames_;
  }
  // The head window's energies are added one run at a time, as this builder
  // would have added them itself.
  if (next.head_window_open_ || next.head_window_closed_) {
    for (double e : next.head_runs_) energy_ += e;
    if (next.head_window_closed_) close_window(hop_);
    else window_frames_ = next.window_frames_;
  }
  if (!next.head_window_open_) {
    db_.insert(db_.end(), next.db_.begin(), next.db_.end());
    energy_ = next.energy_;
    window_frames_ = next.window_frames_;
  }
  end_frame_ = next.end_frame_;
}

std::pair<Peaks, Loudness> AnalysisBuilder::finish() {
  if (pair_frames_ > 0) close_pair();
  if (window_frames_ > 0) close_window(window_frames_);
  Peaks peaks;
  peaks.levels.reserve(kLevels);
  peaks.levels.push_back(std::move(base_));
  for (std::size_t k = 1; k < kLevels; ++k) {
    const std::vector<Pair>& prev = peaks.levels.back();
    std::vector<Pair> next;
    next.reserve((prev.size() + 3) / 4);
    for (std::size_t i = 0; i < prev.size(); i += 4) {
      Pair p = prev[i];
      for (std::size_t j = i + 1; j < std::min(i + 4, prev.size()); ++j) {
        p.first = std::min(p.first, prev[j].first);
        p.second = std::max(p.second, prev[j].second);
      }
      next.push_back(p);
    }
    peaks.levels.push_back(std::move(next));
  }
  Loudness loudness{hop_, std::move(db_)};
  return {std::move(peaks), std::move(loudness)};
}

std::vector<std::pair<float, float>> Peaks::columns(std::uint64_t start, std::uint64_t end, std::size_t n) const {
  std::vector<std::pair<float, float>> out(n, {0.0f, 0.0f});
  if (start >= end || n == 0 || levels.empty()) return out;
  const double c = static_cast<double>(end - start) / static_cast<double>(n);
  std::size_t level = 0;
  for (std::size_t k = levels.size(); k-- > 0;) {
    if (static_cast<double>(kBaseFrames << (2 * k)) <= c) {
      level = k;
      break;
    }
  }
  const std::vector<Pair>& pairs = levels[level];
  const double f = static_cast<double>(kBaseFrames << (2 * level));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t first =
        runtime::saturating_cast<std::size_t>(std::floor((static_cast<double>(start) + static_cast<double>(i) * c) / f));
    std::size_t last = runtime::saturating_cast<std::size_t>(
        std::ceil((static_cast<double>(start) + static_cast<double>(i + 1) * c) / f));
    last = std::min(std::max(last, first + 1), pairs.size());
    if (first >= pairs.size()) continue;
    std::int16_t mn = pairs[first].first, mx = pairs[first].second;
    for (std::size_t j = first + 1; j < last; ++j) {
      mn = std::min(mn, pairs[j].first);
      mx = std::max(mx, pairs[j].second);
    }
    out[i] = {static_cast<float>(mn) / 32767.0f, static_cast<float>(mx) / 32767.0f};
  }
  return out;
}

}  // namespace velmorin_audio::peaks
