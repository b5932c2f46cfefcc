#include "audio/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <ebur128.h>
#include <fmt/format.h>

#include "audio/denoise.hpp"
#include "audio/source.hpp"
#include "audio/stretches.hpp"
#include "audio/truepeak.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread.hpp"

namespace velmorin_audio::loudness {

using velmorin_core::loudness::LoudnessMap;

namespace {

constexpr char kCacheKind[] = "loud";
constexpr char kCacheMagic[] = "CRVLLUD1";
constexpr double kReferenceLufs = -18.0;
constexpr double kPeakCeilingDb = -1.0;
// How far below an independent reference (a linear-phase resampler to 384 kHz
// keeping 95 % of the band) the map's meter reads broadband material: white
// noise up to 0.4 dB, clipped noise up to 0.47 dB, since its short interpolator
// rolls off below the top of the band. The ceiling keeps this much room above
// the map's peaks for every track whose gain it decides.
constexpr double kMeterMarginDb = 0.5;
// The finer measure of the edges reads the same material up to 0.28 dB low;
// the rest of its room is for rounding the written samples to integers.
constexpr double kFineMarginDb = 0.3;
// Frames measured at each end of a track: the ringing of a cut has died away
// well within them, and the map holds the rest.
constexpr std::uint64_t kEdgeFrames = 1024;

// The meter's error codes under the names its callers have always printed.
runtime::Error meter_error(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return runtime::Error("NoMem");
    case EBUR128_ERROR_INVALID_MODE: return runtime::Error("InvalidMode");
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return runtime::Error("InvalidChannelIndex");
    case EBUR128_ERROR_NO_CHANGE: return runtime::Error("NoChange");
    default: return runtime::Error(fmt::format("Unknown({})", code));
  }
}

struct MeterFree {
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterFree>;

// Adds one step of frames and appends its energy to the map.
runtime::Result<void> add_step(ebur128_state* meter, const float* samples, std::size_t frames, LoudnessMap& map) {
  if (int rc = ebur128_add_frames_float(meter, samples, frames); rc != EBUR128_SUCCESS)
    return runtime::fail(meter_error(rc));
  double momentary = 0.0;
  if (int rc = ebur128_loudness_momentary(meter, &momentary); rc != EBUR128_SUCCESS)
    return runtime::fail(meter_error(rc));
  map.power.push_back(std::isfinite(momentary) ? static_cast<float>(std::pow(10.0, (momentary + 0.691) / 10.0)) : 0.0f);
  return {};
}

double db_of(float linear) { return 20.0 * std::log10(static_cast<double>(std::max(linear, 1e-10f))); }

// T - L, held below the peak ceiling unless the peak is unknown.
double capped_gain(double target, double loudness, double peak_db) {
  const double room = kPeakCeilingDb - peak_db;
  const double towards = target - loudness;
  return std::isnan(room) ? towards : std::min(towards, room);
}


// Decoded samples travel from the decoding thread to the meter in blocks of about
// a second; a few blocks in flight keep both sides busy without holding much.
constexpr std::size_t kBlockSteps = 10;
constexpr std::size_t kBlocksInFlight = 4;

// What the decoding thread hands over: samples, or the read error that ended it.
using Block = runtime::Result<std::vector<float>>;

// Decodes the whole source into `blocks`, reusing the buffers that come back
// through `spent`. Ends at the end of the stream, at a read error (sent on) or
// when the meter stops listening.
void decode_into(source::PcmSource& src, std::size_t block_samples, runtime::channel::Sender<Block> blocks,
                 runtime::channel::Receiver<std::vector<float>> spent) {
  std::vector<float> buffer;
  for (;;) {
    if (buffer.capacity() == 0) {
      if (auto reused = spent.try_recv()) buffer = std::move(*reused);
      buffer.clear();
      buffer.reserve(block_samples + block_samples / 4);
    }
    auto more = src.read(buffer);
    if (!more) {
      blocks.send(runtime::fail(std::move(more.error())));
      return;
    }
    if (!*more || buffer.size() >= block_samples) {
      if (!buffer.empty() && !blocks.send(std::move(buffer))) return;
      buffer = {};
      if (!*more) return;
    }
  }
}

// An MP3's decoding on several threads. The true-peak meter, not the decoding,
// sets the pace here (it takes about twice a decoder's time), so two decoders
// keep it busy; more would only hold more stretches waiting, each of which waits
// whole for its turn at the meter and is kept to a second and a half for that.
constexpr unsigned kDecoders = 2;
constexpr std::size_t kStretchFrames = 64;

// A stretch's samples, gathered on its worker for the meter.
struct Gathered final : stretches::Part {
  void add(std::span<const float> block) override { samples.insert(samples.end(), block.begin(), block.end()); }
  std::vector<float> samples;
};

// Decodes an MP3 into `blocks` in stretches on several threads, one block per
// stretch in order; a read error is sent on after the samples before it. Ends
// too when the meter stops listening.
void decode_stretches_into(const std::filesystem::path& path, const std::shared_ptr<const mp3index::Mp3Index>& index,
                           unsigned threads, std::size_t stretch, runtime::channel::Sender<Block> blocks) {
  const std::size_t frame_samples = static_cast<std::size_t>(index->samples_per_frame) * std::max<std::size_t>(index->channels, 1);
  stretches::Work work;
  work.start = [&](const stretches::Stretch& st) -> std::unique_ptr<stretches::Part> {
    auto part = std::make_unique<Gathered>();
    part->samples.reserve((st.last - st.first) * frame_samples);
    return part;
  };
  work.join = [&](stretches::Done done) -> runtime::Result<bool> {
    auto& samples = static_cast<Gathered&>(*done.part).samples;
    if (!samples.empty() && !blocks.send(std::move(samples))) return false;
    if (done.error) {
      blocks.send(runtime::fail(std::move(*done.error)));
      return false;
    }
    return true;
  };
  if (auto ok = stretches::decode(path, index, threads, stretch, work); !ok) blocks.send(runtime::fail(std::move(ok.error())));
}

// Fills the block channel from the decoding thread; the spent buffers come back
// for reuse.
using Feed = std::move_only_function<void(runtime::channel::Sender<Block>, runtime::channel::Receiver<std::vector<float>>)>;

// The meter's pass over a recording: decoding (`feed`), the loudness meter and
// the true-peak meter each on a thread of their own, blocks passing from one to
// the next, so that the three overlap; the steps and their values are exactly
// those of one sequential pass.
runtime::Result<LoudnessMap> measure(std::size_t channels, std::uint32_t rate, Feed feed, std::uint64_t frames_hint,
                                     const Progress& progress, const runtime::cancel::Stopped& stopped) {
  Meter meter(ebur128_init(static_cast<unsigned>(channels), rate, EBUR128_MODE_M));
  if (!meter) return runtime::fail(meter_error(EBUR128_ERROR_NOMEM));

  LoudnessMap map;
  map.hop = hop_for(rate);
  const std::size_t step = static_cast<std::size_t>(map.hop);
  const std::size_t chunk = step * channels;
  const std::uint64_t total = std::max<std::uint64_t>(frames_hint, 1);
  map.power.reserve(frames_hint / map.hop + 2);
  std::vector<float> peaks;
  peaks.reserve(frames_hint / map.hop + 2);

  auto [block_tx, block_rx] = runtime::channel::bounded<Block>(kBlocksInFlight);
  auto [peak_tx, peak_rx] = runtime::channel::bounded<std::vector<float>>(kBlocksInFlight);
  auto [spent_tx, spent_rx] = runtime::channel::unbounded<std::vector<float>>();
  auto decoder = runtime::thread::spawn(
      "velmorin-decode", [&feed, tx = std::move(block_tx), rx = std::move(spent_rx)]() mutable {
        feed(std::move(tx), std::move(rx));
      });
  if (!decoder) return runtime::fail(std::move(decoder.error()));
  std::optional<runtime::channel::Receiver<Block>> blocks(std::move(block_rx));
  std::optional<runtime::channel::Sender<std::vector<float>>> to_peaks(std::move(peak_tx));

  // The true-peak meter measures each block after the loudness meter, then
  // hands the buffer back to the decoding thread. It sees the end of the stream
  // when its channel closes.
  auto peaker = runtime::thread::spawn(
      "velmorin-peak", [&peaks, channels, rate, hop = map.hop, rx = std::move(peak_rx), spent = std::move(spent_tx)]() mutable {
        truepeak::TruePeak meter(channels, rate, hop);
        while (auto block = rx.recv()) {
          meter.push(*block, peaks);
          spent.send(std::move(*block));
        }
        meter.finish(peaks);
      });
  // Always stop and join the other threads before `feed` and `peaks` go away:
  // closing the block channel makes the decoder's next send fail, closing the
  // peak channel ends the true-peak meter.
  struct Join {
    std::optional<runtime::channel::Receiver<Block>>& blocks;
    std::optional<runtime::channel::Sender<std::vector<float>>>& to_peaks;
    std::thread& decoder;
    std::thread* peaker;
    ~Join() {
      blocks.reset();
      to_peaks.reset();
      decoder.join();
      if (peaker) peaker->join();
    }
  };
  Join join{blocks, to_peaks, *decoder, peaker ? &*peaker : nullptr};
  if (!peaker) return runtime::fail(std::move(peaker.error()));

  std::vector<float> pending;
  pending.reserve(chunk * (kBlockSteps + 1));
  std::uint64_t reported = 0;
  while (auto received = blocks->recv()) {
    if (!*received) return runtime::fail(std::move(received->error()));
    if (runtime::cancel::now(stopped)) return runtime::fail(runtime::cancel::cancelled());
    std::vector<float>& block = **received;
    const float* data = block.data();
    std::size_t size = block.size();
    // Complete a step begun in the previous block first.
    if (!pending.empty()) {
      const std::size_t take = std::min(chunk - pending.size(), size);
      pending.insert(pending.end(), data, data + take);
      data += take;
      size -= take;
      if (pending.size() == chunk) {
        if (auto added = add_step(meter.get(), pending.data(), step, map); !added)
          return runtime::fail(std::move(added.error()));
        pending.clear();
      }
    }
    for (; size >= chunk; data += chunk, size -= chunk) {
      if (auto added = add_step(meter.get(), data, step, map); !added) return runtime::fail(std::move(added.error()));
    }
    pending.insert(pending.end(), data, data + size);
    to_peaks->send(std::move(block));

    const std::uint64_t percent = static_cast<std::uint64_t>(map.power.size()) * map.hop * 100 / total;
    if (percent > reported) {
      reported = percent;
      if (progress) progress(static_cast<float>(percent) / 100.0f);
    }
  }
  if (const std::size_t rest = pending.size() / channels; rest > 0) {
    if (auto added = add_step(meter.get(), pending.data(), rest, map); !added)
      return runtime::fail(std::move(added.error()));
  }
  to_peaks.reset();
  peaker->join();
  join.peaker = nullptr;
  map.peak = std::move(peaks);
  return map;
}
}  // namespace

std::uint64_t hop_for(std::uint32_t sample_rate) { return std::max<std::uint64_t>(sample_rate / 10, 1); }

runtime::Result<LoudnessMap> analyze(const std::filesystem::path& path, const scan::Scan& scan,
                                     const Progress& progress, const runtime::cancel::Stopped& stopped,
                                     const stretches::Parallel& parallel) {
  const scan::SourceInfo& info = scan.info;
  if (info.no_sound) return LoudnessMap{hop_for(info.sample_rate), {}, {}};

  auto opened = source::open_source(path, scan.mp3);
  if (!opened) return runtime::fail(std::move(opened.error()));
  std::shared_ptr<source::PcmSource> src = std::move(*opened);
  const std::size_t channels = src->channels();
  const std::uint32_t rate = src->sample_rate();
  const unsigned threads = std::min(stretches::threads_for(parallel.threads), kDecoders);
  if (scan.mp3 && threads > 1) {
    src.reset();  // opened only for the errors a single pass would give
    const std::size_t stretch = parallel.stretch != 0 ? parallel.stretch : kStretchFrames;
    Feed feed = [&path, index = scan.mp3, threads, stretch](runtime::channel::Sender<Block> tx,
                                                           runtime::channel::Receiver<std::vector<float>> spent) {
      // The stretches' buffers are not reused: with nobody listening for them
      // the true-peak meter's hand-back fails and frees each at once, where a
      // live receiver would keep every one of them queued to the end.
      { auto unheard = std::move(spent); }
      decode_stretches_into(path, index, threads, stretch, std::move(tx));
    };
    return measure(channels, rate, std::move(feed), info.frames, progress, stopped);
  }
  const std::size_t block_samples = hop_for(rate) * channels * kBlockSteps;
  Feed feed = [src, block_samples](runtime::channel::Sender<Block> tx, runtime::channel::Receiver<std::vector<float>> rx) {
    decode_into(*src, block_samples, std::move(tx), std::move(rx));
  };
  return measure(channels, rate, std::move(feed), info.frames, progress, stopped);
}

runtime::Result<LoudnessMap> load_or_analyze(const std::filesystem::path& path, const scan::Scan& scan,
                                             const Progress& progress, const runtime::cancel::Stopped& stopped,
                                             const stretches::Parallel& parallel) {
  auto key = scan::CacheKey::of(path);
  if (!key) return runtime::fail(std::move(key.error()));
  if (auto cached = scan::read_cached<LoudnessMap>(path, kCacheKind, kCacheMagic, *key)) return std::move(*cached);

  auto map = analyze(path, scan, progress, stopped, parallel);
  if (!map) return map;
  if (auto written = scan::write_cached(path, kCacheKind, kCacheMagic, *key, *map); !written)
    std::fputs(fmt::format("velmorin: could not cache loudness for {}: {}\n", path.string(), written.error()).c_str(),
               stderr);
  return map;
}

runtime::Result<std::vector<float>> edge_peaks(const std::filesystem::path& path, const scan::Scan& scan,
                                               std::span<const export_::ExportJob> jobs,
                                               const denoise::NoisePrint* print,
                                               velmorin_core::export_::Denoise strength) {
  std::vector<float> peaks(jobs.size(), 0.0f);
  if (scan.info.no_sound || jobs.empty()) return peaks;
  auto opened = source::open_source(path, scan.mp3);
  if (!opened) return runtime::fail(std::move(opened.error()));
  // The same chain as the encoders read, up to the gain.
  source::PcmSource* chain = opened->get();
  std::optional<denoise::Denoising> denoised;
  if (strength != velmorin_core::export_::Denoise::Off && print != nullptr) {
    denoised.emplace(*chain, *print, strength);
    chain = &*denoised;
  }
  const std::size_t channels = chain->channels();
  const std::uint32_t rate = chain->sample_rate();
  std::vector<float> window;
  // Frames [first, end) with silence around them; the peak of [from, to) of them.
  auto measure = [&](std::uint64_t first, std::uint64_t end, std::size_t from,
                     std::size_t to) -> runtime::Result<float> {
    window.clear();
    auto read = source::read_range(*chain, first, end, [&](std::span<const float> block) -> runtime::Result<void> {
      window.insert(window.end(), block.begin(), block.end());
      return {};
    });
    if (!read) return runtime::fail(std::move(read.error()));
    return truepeak::fine_peak(window, channels, rate, from, to);
  };
  constexpr std::uint64_t reach = truepeak::kFineReach;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto [start, end] = jobs[i].range;
    if (end <= start) continue;
    const std::uint64_t length = end - start;
    if (length <= 2 * (kEdgeFrames + reach)) {
      auto whole = measure(start, end, 0, static_cast<std::size_t>(length));
      if (!whole) return runtime::fail(std::move(whole.error()));
      peaks[i] = *whole;
      continue;
    }
    // The first frames with what follows them, the last with what leads into them.
    auto head = measure(start, start + kEdgeFrames + reach, 0, kEdgeFrames);
    if (!head) return runtime::fail(std::move(head.error()));
    auto tail = measure(end - kEdgeFrames - reach, end, reach, reach + kEdgeFrames);
    if (!tail) return runtime::fail(std::move(tail.error()));
    peaks[i] = std::max(*head, *tail);
  }
  return peaks;
}

void apply_to_jobs(std::vector<export_::ExportJob>& jobs, const LoudnessMap& map,
                   const velmorin_core::export_::Normalize& normalize, bool encoded, std::span<const float> edges) {
  using Kind = velmorin_core::export_::Normalize::Kind;
  const Kind mode = normalize.kind;
  const double target = static_cast<double>(normalize.target);
  const auto edge_db = [&](std::size_t i) { return i < edges.size() ? db_of(edges[i]) : -200.0; };

  std::vector<velmorin_core::loudness::FrameRange> all;
  all.reserve(jobs.size());
  for (const export_::ExportJob& job : jobs) all.push_back(job.range);
  const velmorin_core::loudness::Level album = map.ranges(all);
  const std::optional<double>& album_loudness = album.lufs;
  // The peak as measured, which the ReplayGain values tell, and the bound the
  // ceiling holds, with the room each measure needs.
  double album_peak = album.peak_db;
  double album_bound = album.peak_db + kMeterMarginDb;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    album_peak = std::max(album_peak, edge_db(i));
    album_bound = std::max(album_bound, edge_db(i) + kFineMarginDb);
  }

  const double album_gain = (mode == Kind::Album && encoded && album_loudness)
                                ? capped_gain(target, *album_loudness, album_bound)
                                : 0.0;

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    export_::ExportJob& job = jobs[i];
    const velmorin_core::loudness::Level track = map.range(job.range.first, job.range.second);
    const std::optional<double>& loudness = track.lufs;
    const double peak = std::max(track.peak_db, edge_db(i));
    const double bound = std::max(track.peak_db + kMeterMarginDb, edge_db(i) + kFineMarginDb);
    double gain = 0.0;
    if (encoded && mode == Kind::Track)
      gain = loudness ? capped_gain(target, *loudness, bound) : 0.0;
    else if (encoded && mode == Kind::Album)
      gain = album_gain;
    job.gain = gain;

    if (!loudness) {
      job.replay_gain.reset();
      continue;
    }
    export_::ReplayGain rg;
    rg.track_gain = kReferenceLufs - (*loudness + gain);
    rg.track_peak = std::pow(10.0, (peak + gain) / 20.0);
    if (album_loudness && mode != Kind::Track)
      rg.album = std::pair{kReferenceLufs - (*album_loudness + gain), std::pow(10.0, (album_peak + gain) / 20.0)};
    job.replay_gain = rg;
  }
}

}  // namespace velmorin_audio::loudness
