// Decoded audio behind one small interface: every consumer (analysis, loudness,
// playback, export, transcoding, noise learning, the A/B preview) reads a recording
// as interleaved 32-bit float frames counted from the first decoded frame of the
// file, with no gapless trimming, so frame numbers agree everywhere.
// A source has one owner and is used from one thread at a time; it may move to
// another thread with its owner. Index and in-memory samples are shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/file.hpp"
#include "audio/mp3index.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::source {

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  virtual std::size_t channels() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  // Positions the stream so that the next `read` starts at `frame`.
  virtual runtime::Result<void> seek(std::uint64_t frame) = 0;
  // Appends the next block of interleaved samples to `out`; false (nothing
  // appended) once the stream has ended, and again on every later call.
  virtual runtime::Result<bool> read(std::vector<float>& out) = 0;
};

// Reads frames [start, end) of a source: seeks to `start`, then hands `each`
// the blocks in turn, the last one cut where the range ends. Stops at the first
// failure of the seek, a read or `each`, and fails with "the recording ended {}
// samples early" (the frames still missing) when the source ends first.
using OnBlock = std::function<runtime::Result<void>(std::span<const float> samples)>;
runtime::Result<void> read_range(PcmSource& source, std::uint64_t start, std::uint64_t end, const OnBlock& each);

// Keeps the decoding library from writing to standard error. Called by every
// decoder set-up; other users of the library in the program call it too.
void quiet_decoder_log();

// A byte window of a file that behaves as a file beginning at `start` and `len`
// bytes long.
class FileSlice {
 public:
  FileSlice(file::File file, std::uint64_t start, std::uint64_t len)
      : file_(std::move(file)), start_(start), len_(len) {}

  // Reads at most min(buf.size(), len - pos) bytes; 0 at or beyond the end.
  runtime::Result<std::size_t> read(std::span<std::uint8_t> buf);
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END. A negative result is refused with
  // "seek before start"; positions beyond the end are kept and read as the end.
  runtime::Result<std::uint64_t> seek(std::int64_t offset, int whence);

  std::uint64_t len() const { return len_; }
  std::uint64_t pos() const { return pos_; }
  const file::File& file() const { return file_; }

 private:
  file::File file_;
  std::uint64_t start_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
};

// Seconds per timestamp tick of a track.
struct TimeBase {
  std::uint32_t num = 0;
  std::uint32_t den = 1;
};

// What the container states about the chosen audio track.
struct TrackParams {
  std::uint32_t sample_rate = 0;
  std::size_t channels = 1;                       // at least 1
  std::optional<std::uint64_t> frames;            // stated length
  std::optional<std::uint32_t> bits_per_sample;   // stated for uncompressed PCM
  std::optional<std::string> codec_short_name;    // the decoding library's short codec name
  std::optional<TimeBase> time_base;
};

// One open audio track of a media file: the format reader and the decoder.
class Decoding {
 public:
  Decoding(Decoding&&) noexcept;
  Decoding& operator=(Decoding&&) noexcept;
  ~Decoding();

  // Opens and probes a file (format hint from its extension) and picks its first
  // audio track with a known sample rate. Errors: "opening {}" with the OS reason,
  // "unsupported or corrupt audio file", "no audio track", "unsupported codec".
  static runtime::Result<Decoding> probe(const std::filesystem::path& path);

  // Appends the next decoded packet's samples (after discarding `skip` frames);
  // false at the end of the stream. Damaged packets are skipped.
  runtime::Result<bool> read(std::vector<float>& out);

  const TrackParams& track() const;
  std::uint64_t bytes_read() const;

  std::uint64_t skip = 0;  // frames still to discard from the front of what is decoded next

  struct State;  // the decoding library's objects, kept out of this header
  explicit Decoding(std::unique_ptr<State> s);

 private:
  friend class GenericSource;
  std::unique_ptr<State> s_;
};

// Any file the decoding library opens, positioned by container seeking.
class GenericSource final : public PcmSource {
 public:
  // "unknown sample rate" besides the errors of `Decoding::probe`.
  static runtime::Result<std::unique_ptr<GenericSource>> open(const std::filesystem::path& path);

  std::size_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  runtime::Result<void> seek(std::uint64_t frame) override;
  runtime::Result<bool> read(std::vector<float>& out) override { return decoding_.read(out); }
  // What the container states about the chosen track (its length, when stated).
  const TrackParams& track() const { return decoding_.track(); }

 private:
  GenericSource(Decoding d, std::size_t channels, std::uint32_t rate, std::optional<TimeBase> tb)
      : decoding_(std::move(d)), channels_(channels), rate_(rate), time_base_(tb) {}
  Decoding decoding_;
  std::size_t channels_;
  std::uint32_t rate_;
  std::optional<TimeBase> time_base_;
};

// An MP3 file with its frame index, positioned exactly to the frame with the bit
// reservoir and the decoder's overlap primed. The index's frames are the
// recording's frames: each indexed frame delivers exactly `samples_per_frame`
// frames, silence when the decoder refuses it, and bytes outside the indexed
// frames (a truncated tail, damage without a header) deliver nothing.
class Mp3Source final : public PcmSource {
 public:
  static runtime::Result<std::unique_ptr<Mp3Source>> create(std::filesystem::path path,
                                                            std::shared_ptr<const mp3index::Mp3Index> index);
  ~Mp3Source() override;

  std::size_t channels() const override { return index_->channels; }
  std::uint32_t sample_rate() const override { return index_->sample_rate; }
  runtime::Result<void> seek(std::uint64_t frame) override;
  runtime::Result<bool> read(std::vector<float>& out) override;

 private:
  Mp3Source(std::filesystem::path path, std::shared_ptr<const mp3index::Mp3Index> index);
  std::filesystem::path path_;
  std::shared_ptr<const mp3index::Mp3Index> index_;
  struct Stream;  // the open file and the decoder, kept out of this header
  std::unique_ptr<Stream> stream_;  // absent: positioned past the last frame
};

// The sound of a video without a sound track: mono 48000 Hz zeros.
class Silence final : public PcmSource {
 public:
  explicit Silence(std::uint64_t frames) : frames_(frames) {}
  std::size_t channels() const override { return 1; }
  std::uint32_t sample_rate() const override { return 48000; }
  runtime::Result<void> seek(std::uint64_t frame) override;
  runtime::Result<bool> read(std::vector<float>& out) override;

 private:
  std::uint64_t frames_;
  std::uint64_t pos_ = 0;
};

// Samples already in memory that begin at frame `start`; before it the source
// plays silence.
class MemPcm final : public PcmSource {
 public:
  MemPcm(std::shared_ptr<const std::vector<float>> samples, std::size_t channels, std::uint64_t start,
         std::uint32_t rate)
      : samples_(std::move(samples)), channels_(channels == 0 ? 1 : channels), start_(start), pos_(start), rate_(rate) {}
  std::size_t channels() const override { return channels_; }
  std::uint32_t sample_rate() const override { return rate_; }
  runtime::Result<void> seek(std::uint64_t frame) override;
  runtime::Result<bool> read(std::vector<float>& out) override;

 private:
  std::shared_ptr<const std::vector<float>> samples_;
  std::size_t channels_;
  std::uint64_t start_;
  std::uint64_t pos_;
  std::uint32_t rate_;
};

// Frames of a silent video of `secs` seconds at 48000 Hz (rounded, saturating).
std::uint64_t silence_frames(double secs);

// The source for a recording: an `Mp3Source` when an index is given, silence for a
// video without sound, else a `GenericSource`.
runtime::Result<std::unique_ptr<PcmSource>> open_source(const std::filesystem::path& path,
                                                        std::shared_ptr<const mp3index::Mp3Index> index);

}  // namespace velmorin_audio::source
