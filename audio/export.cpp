#include "audio/export.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/crc.hpp"
#include "audio/file.hpp"
#include "audio/mp3index.hpp"
#include "audio/source.hpp"
#include "audio/transcode.hpp"
#include "audio/wav.hpp"
#include "core/recording.hpp"
#include "runtime/bytes.hpp"
#include "runtime/fs.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace velmorin_audio::export_ {

namespace {

// A source that fails once its stop is asked for: the encoders keep a whole
// MP3 in memory before writing it, so the output file alone cannot stop them.
class Stopping final : public source::PcmSource {
 public:
  Stopping(source::PcmSource& inner, const runtime::cancel::Stopped& stopped) : inner_(&inner), stopped_(&stopped) {}
  std::size_t channels() const override { return inner_->channels(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  runtime::Result<void> seek(std::uint64_t frame) override { return inner_->seek(frame); }
  runtime::Result<bool> read(std::vector<float>& out) override {
    if (runtime::cancel::now(*stopped_)) return runtime::fail(runtime::cancel::cancelled());
    return inner_->read(out);
  }

 private:
  source::PcmSource* inner_;
  const runtime::cancel::Stopped* stopped_;
};

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

bool has_wav_extension(const std::filesystem::path& path) {
  static constexpr std::string_view kWav[] = {"wav"};
  return velmorin_core::has_extension(path, kWav);
}

runtime::Result<void> copy_wav(int src, const wav::Layout& layout, const ExportJob& job, runtime::fs::OutputFile& out) {
  const std::uint64_t frames = layout.frames();
  const std::uint64_t s = std::min(job.range.first, frames);
  const std::uint64_t e = std::min(job.range.second, frames);
  if (job.range.first >= e) return runtime::fail("empty track");
  const std::uint64_t len = (e - s) * layout.block_align;
  const std::uint64_t pad = len % 2;
  const auto head = wav_header(layout.fmt, len);
  if (!head) return runtime::fail("track is larger than 4 GB, which WAV can't hold");
  if (auto ok = out.write(*head); !ok) return ok;
  if (auto ok = out.copy_from(src, layout.data_start + s * layout.block_align, len); !ok) return ok;
  if (pad == 1) {
    const std::uint8_t zero = 0;
    if (auto ok = out.write({&zero, 1}); !ok) return ok;
  }
  return {};
}

// Which frames a track's MP3 copy takes and what its information frame tells
// a gapless decoder to drop. Two frames before the track's first are copied so
// that the decoder's overlap has settled by the first wanted sample; from the
// fourth frame on, the carry frame in front holds the bit reservoir.
struct Mp3Span {
  std::uint64_t first = 0;  // the first frame copied
  std::uint64_t last = 0;   // the end of the frames copied, inside the file
  std::uint64_t end = 0;    // the frame the track's end rounds up to (may be past the file)
  bool carry = false;
  std::uint64_t delay = 0;   // samples to drop at the start
  std::int64_t padding = 0;  // samples to drop at the end
};

runtime::Result<Mp3Span> mp3_span(const mp3index::Mp3Index& index, velmorin_core::FrameRange range) {
  const std::uint64_t spf = index.samples_per_frame;
  const std::uint64_t n = index.offsets.size();
  const auto [s, e] = range;
  if (s >= n * spf || s >= e) return runtime::fail("empty track");
  Mp3Span span;
  const std::uint64_t f0 = s / spf;
  span.first = f0 >= 2 ? f0 - 2 : 0;
  span.carry = f0 >= 3;
  const std::uint64_t base = span.carry ? (f0 - 3) * spf : 0;
  span.delay = s > base + 529 ? s - base - 529 : 0;
  span.end = (e + spf - 1) / spf;
  span.last = std::min(span.end, n);
  const std::uint64_t decoded = span.last - span.first + (span.carry ? 1 : 0);
  const std::int64_t tail = static_cast<std::int64_t>(e) - static_cast<std::int64_t>(base + span.delay + 529);
  span.padding = std::clamp<std::int64_t>(static_cast<std::int64_t>(decoded * spf) -
                                              static_cast<std::int64_t>(span.delay) - std::max<std::int64_t>(tail, 0),
                                          0, 4095);
  return span;
}

// The silent frame whose last bytes are the reservoir the first copied frame
// reaches back into.
runtime::Result<std::vector<std::uint8_t>> carry_frame(int src, const mp3index::Mp3Index& index, std::uint64_t first,
                                                       std::array<std::uint8_t, 4> head) {
  // main_data_begin has 9 bits in MPEG-1 but only 8 in MPEG-2 and 2.5, so
  // the reservoir a frame can reach back into is 511 or 255 bytes; asking
  // for more would need a carry frame larger than any MPEG-2 bit rate gives.
  const std::size_t reach = index.samples_per_frame == 1152 ? 511 : 255;
  auto reservoir = index.reservoir_before(src, static_cast<std::size_t>(first), reach);
  if (!reservoir) return std::unexpected(reservoir.error());
  auto roomy = roomy_header(head, reach);
  if (!roomy) return std::unexpected(roomy.error());
  std::vector<std::uint8_t> frame(roomy->size, 0);
  std::copy(roomy->header.begin(), roomy->header.end(), frame.begin());
  std::copy(reservoir->begin(), reservoir->end(), frame.end() - static_cast<std::ptrdiff_t>(reach));
  return frame;
}

// The Xing/Info frame with its LAME tag, in front of the body (the carry frame
// and the copied frames), whose frames start at `body_offsets` inside it.
runtime::Result<std::vector<std::uint8_t>> info_frame(const mp3index::Mp3Index& index, const Mp3Span& span,
                                                      std::array<std::uint8_t, 4> head,
                                                      std::span<const std::uint64_t> body_offsets,
                                                      std::span<const std::uint8_t> carry,
                                                      std::span<const std::uint8_t> frames) {
  auto roomy = roomy_header(head, 156);
  if (!roomy) return std::unexpected(roomy.error());
  std::vector<std::uint8_t> info(roomy->size, 0);
  std::copy(roomy->header.begin(), roomy->header.end(), info.begin());
  std::uint8_t* tag = info.data() + 4 + roomy->side;
  const std::uint64_t count = body_offsets.size();
  const std::uint64_t bytes = info.size() + carry.size() + frames.size();
  std::memcpy(tag, index.min_kbps == index.max_kbps ? "Info" : "Xing", 4);
  runtime::bytes::put_be32(tag + 4, 0x0F);
  runtime::bytes::put_be32(tag + 8, static_cast<std::uint32_t>(count));
  runtime::bytes::put_be32(tag + 12, static_cast<std::uint32_t>(bytes));
  for (std::uint64_t i = 0; i < 100; ++i) {
    const std::uint64_t frame = std::min(i * count / 100, count - 1);
    tag[16 + i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (body_offsets[frame] + info.size()) * 256 / bytes));
  }
  std::memcpy(tag + 120, "LAME3.100", 9);
  const auto gapless = (static_cast<std::uint32_t>(std::min<std::uint64_t>(span.delay, 4095)) << 12) |
                       static_cast<std::uint32_t>(span.padding);
  tag[141] = static_cast<std::uint8_t>(gapless >> 16);
  tag[142] = static_cast<std::uint8_t>(gapless >> 8);
  tag[143] = static_cast<std::uint8_t>(gapless);
  runtime::bytes::put_be32(tag + 148, static_cast<std::uint32_t>(bytes));
  const std::uint16_t music = crc::crc16_arc(frames, crc::crc16_arc(carry));
  tag[152] = static_cast<std::uint8_t>(music >> 8);
  tag[153] = static_cast<std::uint8_t>(music);
  const std::uint16_t tag_crc = crc::crc16_arc({info.data(), static_cast<std::size_t>(tag + 154 - info.data())});
  tag[154] = static_cast<std::uint8_t>(tag_crc >> 8);
  tag[155] = static_cast<std::uint8_t>(tag_crc);
  return info;
}

runtime::Result<void> copy_mp3(int src, const mp3index::Mp3Index& index, const ExportJob& job, runtime::fs::OutputFile& out) {
  auto span = mp3_span(index, job.range);
  if (!span) return std::unexpected(span.error());

  const std::uint64_t n = index.offsets.size();
  const std::uint64_t from = index.offsets[span->first];
  const std::uint64_t to = span->end < n ? index.offsets[span->end] : index.end;
  std::vector<std::uint8_t> frames(to - from);
  if (auto ok = file::read_exact_at(src, from, frames); !ok) return ok;
  if (frames.size() < 4) return runtime::fail("unexpected MP3 header");
  const std::array<std::uint8_t, 4> head{frames[0], frames[1], frames[2], frames[3]};

  std::vector<std::uint8_t> carry;
  if (span->carry) {
    auto made = carry_frame(src, index, span->first, head);
    if (!made) return std::unexpected(made.error());
    carry = std::move(*made);
  }
  // Frame offsets inside the body, for the table of contents.
  std::vector<std::uint64_t> body_offsets;
  body_offsets.reserve(span->last - span->first + 1);
  if (span->carry) body_offsets.push_back(0);
  for (std::uint64_t i = span->first; i < span->last; ++i) body_offsets.push_back(carry.size() + index.offsets[i] - from);

  auto info = info_frame(index, *span, head, body_offsets, carry, frames);
  if (!info) return std::unexpected(info.error());
  if (auto ok = out.write(id3v2(job)); !ok) return ok;
  if (auto ok = out.write(*info); !ok) return ok;
  if (auto ok = out.write(carry); !ok) return ok;
  return out.write(frames);
}

}  // namespace

runtime::Result<RoomyHeader> roomy_header(std::array<std::uint8_t, 4> header, std::size_t payload) {
  header[1] |= 0x01;
  header[2] &= static_cast<std::uint8_t>(~0x02);
  const auto parsed = mp3index::parse_header(header);
  if (!parsed) return runtime::fail("unexpected MP3 header");
  const std::size_t side = mp3index::side_info_len(parsed->version, parsed->channels);
  for (std::uint8_t index = 1; index <= 14; ++index) {
    std::array<std::uint8_t, 4> candidate = header;
    candidate[2] = static_cast<std::uint8_t>((candidate[2] & 0x0F) | (index << 4));
    const auto h = mp3index::parse_header(candidate);
    if (h && h->frame_len >= payload + side + 4) return RoomyHeader{h->frame_len, candidate, side};
  }
  return runtime::fail("no MP3 bitrate is large enough");
}

std::size_t default_workers() {
  return std::clamp<std::size_t>(runtime::thread::cores(), 1, kMaxWorkers);
}

namespace {

// What the track writers of one export share. Files are renamed into place in
// the order of their jobs, a finished one waiting closed under its temporary
// name until every earlier one is in place, and none once a stop is asked
// for: whatever stops the export, the folder then holds exactly what writing
// the jobs one after the other would have left.
struct Tracks {
  std::span<const ExportJob> jobs;
  const std::function<void(std::size_t)>* progress = nullptr;
  const runtime::cancel::Stopped* stopped = nullptr;

  std::mutex lock;
  std::size_t next = 0;    // the next job to take
  std::size_t placed = 0;  // jobs renamed into place
  std::vector<std::optional<runtime::fs::OutputFile>> finished;
  std::optional<runtime::Error> failure;  // that of the first failing job
  // The first failing job: the jobs after it are not wanted any more and
  // stop, those before it still finish. Read without the lock while they run.
  std::atomic<std::size_t> failed_at{std::numeric_limits<std::size_t>::max()};

  // Takes the next job, none once everything is handed out or a job failed.
  std::optional<std::size_t> take() {
    std::lock_guard guard(lock);
    if (next == jobs.size() || next > failed_at.load()) return std::nullopt;
    return next++;
  }

  // With the lock held. The finished files from `job` on are dropped at
  // once: on a full disk their space goes to the jobs before it.
  void fail_locked(std::size_t job, runtime::Error error) {
    if (job >= failed_at.load()) return;
    failed_at.store(job);
    failure = std::move(error);
    for (std::size_t later = job; later < finished.size(); ++later) finished[later].reset();
  }

  void fail(std::size_t job, runtime::Error error) {
    std::lock_guard guard(lock);
    fail_locked(job, std::move(error));
  }

  // Files job `job`'s closed file and renames every file whose turn has come.
  void done(std::size_t job, runtime::fs::OutputFile file) {
    std::lock_guard guard(lock);
    if (job > failed_at.load()) return;  // not wanted: dropping it removes it
    finished[job].emplace(std::move(file));
    while (placed < jobs.size() && placed < failed_at.load() && finished[placed]) {
      // One writer would have been stopped writing this one.
      if (runtime::cancel::now(*stopped)) return fail_locked(placed, runtime::cancel::cancelled());
      auto renamed = finished[placed]->rename_into_place();
      finished[placed].reset();
      if (!renamed) return fail_locked(placed, std::move(renamed.error()));
      ++placed;
      if (*progress) (*progress)(placed);
    }
  }

  // Whether the export failed because the disk is full. The tracks written
  // side by side took the space together, later ones possibly before
  // earlier ones that one writer would have fitted.
  bool short_of_space() const {
    if (!failure) return false;
    const auto code = failure->code();
    return code == std::errc::no_space_on_device || code.value() == EDQUOT;
  }

  // Hands the jobs out again from the first one not in place, once every
  // writer has ended and the files not in place are gone.
  void again_from_first_missing() {
    for (auto& file : finished) file.reset();
    failure.reset();
    failed_at.store(std::numeric_limits<std::size_t>::max());
    next = placed;
  }
};

// One track writer: takes jobs in order until none is left, reading the
// recording through its own decoded source (none for a byte copy).
void write_tracks(Tracks& tracks, int fd, source::PcmSource* decoded, const std::optional<wav::Layout>& wav,
                  const scan::Scan& scan, const velmorin_core::export_::Profile& profile, const denoise::NoisePrint* print,
                  velmorin_core::export_::Denoise strength, bool pcm, std::uint32_t pcm_bits, std::size_t threads,
                  const runtime::cancel::Stopped& stopped) {
  while (const auto taken = tracks.take()) {
    const std::size_t i = *taken;
    const ExportJob& job = tracks.jobs[i];
    if (const auto folder = job.path.parent_path(); !folder.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        tracks.fail(i, runtime::Error::from_code(ec).context(fmt::format("creating {}", folder.string())));
        continue;
      }
    }
    // Stops with the caller, and once an earlier job has failed.
    const runtime::cancel::Stopped unwanted = [&tracks, &stopped, i] {
      return tracks.failed_at.load() < i || runtime::cancel::now(stopped);
    };
    std::optional<runtime::fs::OutputFile> out;
    auto written = [&]() -> runtime::Result<void> {
      auto created = runtime::fs::OutputFile::create(job.path, runtime::fs::part_path(job.path));
      if (!created) return std::unexpected(created.error());
      out.emplace(std::move(*created));
      out->stop_when(unwanted);
      // Its writer does not wait for the disk, which would cost more than
      // the copy of its bytes: the export waits once, after the last track.
      out->unforced();
      runtime::Result<void> ok;
      if (decoded) {
        Stopping checked(*decoded, unwanted);
        ok = transcode::encode_track(profile, checked, job.range.first, job.range.second, pcm, job.gain, pcm_bits,
                                     print, strength, job, *out, threads);
      } else if (wav) {
        ok = copy_wav(fd, *wav, job, *out);
      } else {
        ok = copy_mp3(fd, *scan.mp3, job, *out);
      }
      if (!ok) return ok;
      return out->close();
    }();
    if (!written) {
      out.reset();  // removes the temporary file it made, and nothing else
      tracks.fail(i, std::move(written.error()).context(fmt::format("writing {}", job.path.string())));
      continue;
    }
    tracks.done(i, std::move(*out));
  }
}

}  // namespace

runtime::Result<void> export_with(const std::filesystem::path& path, const scan::Scan& scan,
                                  std::span<const ExportJob> jobs, const velmorin_core::export_::Profile& profile,
                                  const denoise::NoisePrint* print, velmorin_core::export_::Denoise strength,
                                  const std::function<void(std::size_t)>& progress,
                                  const runtime::cancel::Stopped& stopped, std::size_t workers) {
  const bool original = profile.kind == velmorin_core::export_::Profile::Kind::Original;
  static constexpr std::string_view refusal = "the audio of this file can't be copied as is; pick another format";
  if (original && !scan.mp3 && !has_wav_extension(path)) return runtime::fail(std::string(refusal));
  // A job that names the recording itself (or whose temporary file would)
  // would overwrite it: refused before anything is written.
  for (const ExportJob& job : jobs) {
    if (same_file(job.path, path) || same_file(runtime::fs::part_path(job.path), path)) {
      return runtime::fail(runtime::Error("that is the recording itself").context(fmt::format("writing {}", job.path.string())));
    }
  }
  // What an export of these tracks that was killed left behind.
  for (const ExportJob& job : jobs) runtime::fs::remove_stale_temps(job.path, "part");

  auto file = file::File::open(path);
  if (!file) return std::unexpected(file.error());

  const std::size_t writers = std::clamp<std::size_t>(workers == 0 ? default_workers() : workers, 1,
                                                      std::max<std::size_t>(jobs.size(), 1));
  // A decoded source keeps its place in the recording, so each writer has
  // its own; the byte copies read at explicit offsets and share the file.
  std::vector<std::unique_ptr<source::PcmSource>> decoded;
  std::optional<wav::Layout> wav;
  if (!original) {
    for (std::size_t w = 0; w < writers; ++w) {
      auto opened = source::open_source(path, scan.mp3);
      if (!opened) return std::unexpected(opened.error());
      decoded.push_back(std::move(*opened));
    }
  } else if (!scan.mp3) {
    auto layout = wav::Layout::read(*file);
    if (!layout) return runtime::fail(std::move(layout.error()).context("reading the WAV structure"));
    if (!layout->copyable()) return runtime::fail(std::string(refusal));
    wav = std::move(*layout);
  }
  bool pcm = false;
  std::uint32_t pcm_bits = 0;
  if (const auto* p = std::get_if<scan::Bitrate::Pcm>(&scan.info.bitrate.value)) {
    pcm = true;
    pcm_bits = p->bits;
  }

  Tracks tracks;
  tracks.jobs = jobs;
  tracks.progress = &progress;
  tracks.stopped = &stopped;
  tracks.finished.resize(jobs.size());
  // The cores are shared out between the writers: a FLAC encoder's own
  // threads come out of its writer's share.
  const std::size_t cores = runtime::thread::cores();
  const std::size_t threads = std::max<std::size_t>(cores / writers, 1);
  auto writer = [&](std::size_t w) {
    write_tracks(tracks, file->fd(), decoded.empty() ? nullptr : decoded[w].get(), wav, scan, profile, print,
                 strength, pcm, pcm_bits, threads, stopped);
  };
  std::vector<std::thread> started;
  for (std::size_t w = 1; w < writers; ++w) {
    auto t = runtime::thread::spawn("velmorin-track", [&writer, w] { writer(w); });
    if (!t) break;  // fewer writers then; this thread is one of them in any case
    started.push_back(std::move(*t));
  }
  writer(0);
  for (auto& t : started) t.join();
  // A full disk costs no more tracks than one writer leaves: the tracks from
  // the first missing one are written once more, one after the other, in the
  // space the unfinished ones had taken.
  if (writers > 1 && tracks.short_of_space() && !runtime::cancel::now(stopped)) {
    tracks.again_from_first_missing();
    write_tracks(tracks, file->fd(), decoded.empty() ? nullptr : decoded[0].get(), wav, scan, profile, print,
                 strength, pcm, pcm_bits, cores, stopped);
  }
  if (tracks.failure) return std::unexpected(std::move(*tracks.failure));
  // The tracks were closed without waiting for the disk; whoever is told that
  // they are written (the cutlist's status "exported") must not outlive them.
  std::vector<std::filesystem::path> folders;
  for (const ExportJob& job : jobs) {
    if (std::find(folders.begin(), folders.end(), job.path.parent_path()) == folders.end())
      folders.push_back(job.path.parent_path());
  }
  for (const auto& folder : folders) {
    if (auto synced = runtime::fs::sync_file_system(folder); !synced) return synced;
  }
  return {};
}

}  // namespace velmorin_audio::export_
