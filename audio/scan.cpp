/*
 * Analyses a recording into a Scan (stream information, waveform peaks, loudness and, for an MP3,
 * its frame index) and keeps the result in the user's cache folder. load_or_scan() takes a key
 * from the file's path, size and modification time, tries the cached record, and on a miss runs
 * scan() and stores what it found. scan() decodes either through one Reader or, for an MP3 with
 * several threads, in stretches that are joined again. A cache file holds a magic, the key and the
 * record, so each encoder and its decoder must agree on the order of fields.
 */
#include "audio/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "audio/mp4.hpp"
#include "audio/source.hpp"
#include "audio/wav.hpp"
#include "core/recording.hpp"
#include "runtime/fs.hpp"
#include "runtime/number.hpp"
#include "runtime/user_dirs.hpp"

namespace velmorin_audio::scan {

namespace {

bool is_mp3_name(const std::filesystem::path& path) {
  static constexpr std::string_view kMp3[] = {"mp3"};
  return velmorin_core::has_extension(path, kMp3);
}

bool is_wav_name(const std::filesystem::path& path) {
  static constexpr std::string_view kWav[] = {"wav"};
  return velmorin_core::has_extension(path, kWav);
}

// `Scan::copyable` of the recording at `path` analysed as `s`.
bool byte_copyable(const std::filesystem::path& path, const Scan& s) {
  if (s.mp3) return true;
  if (!is_wav_name(path)) return false;
  // A file that cannot be opened, or whose layout cannot be read, counts as not copyable; the scan
  // itself does not fail for it.
  auto f = file::File::open(path);
  if (!f) return false;
  auto layout = wav::Layout::read(*f);
  return layout && layout->copyable();
}

std::string ascii_upper(std::string s) {
  // The unsigned char parameter keeps bytes above 127 from reaching toupper as negative values,
  // for which its behaviour is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A streaming SipHash with one round per word and three at the end. Bytes collect in tail_, lowest
// first, until eight form a word, so the result depends on the bytes written and not on how the
// calls divide them. The hash names the cache files, so a change here would leave the existing
// ones unfound.
class SipHasher13 {
 public:
  void write(const std::uint8_t* p, std::size_t n) {
    length_ += n;
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * ntail_);
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    // The last word has the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
    // it, which cannot overlap. After 11 bytes it holds 0x0B on top and three bytes at the bottom.
    const std::uint64_t b = ((length_ & 0xFF) << 56) | tail_;
    compress(b);
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  // The word enters v3_ before the round and v0_ after it; both halves are needed for the standard
  // result.
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  // The initial state for both keys 0.
  std::uint64_t v0_ = 0x736f6d6570736575ull;
  std::uint64_t v1_ = 0x646f72616e646f6dull;
  std::uint64_t v2_ = 0x6c7967656e657261ull;
  std::uint64_t v3_ = 0x7465646279746573ull;
  std::uint64_t tail_ = 0;
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

std::optional<std::filesystem::path> cache_home() { return runtime::user_dirs::base(runtime::user_dirs::Base::Cache); }

// The field order is the stored format and must match decode_index(): the offset count and offsets
// first, then the fixed fields.
void encode_index(record::Writer& w, const mp3index::Mp3Index& m) {
  w.u64(m.offsets.size());
  for (std::uint64_t o : m.offsets) w.u64(o);
  w.u32(m.samples_per_frame);
  w.u32(m.sample_rate);
  w.u16(m.channels);
  w.u32(m.min_kbps);
  w.u32(m.max_kbps);
  w.u32(m.avg_kbps);
  w.u64(m.end);
}

std::optional<mp3index::Mp3Index> decode_index(record::Reader& r) {
  mp3index::Mp3Index m;
  // An offset takes 8 bytes, so a count the input could not hold is refused here and n becomes 0
  // before the resize.
  const std::size_t n = r.count(8);
  m.offsets.resize(n);
  for (std::size_t i = 0; i < n; ++i) m.offsets[i] = r.u64();
  m.samples_per_frame = r.u32();
  m.sample_rate = r.u32();
  m.channels = r.u16();
  m.min_kbps = r.u32();
  m.max_kbps = r.u32();
  m.avg_kbps = r.u32();
  m.end = r.u64();
  // One check covers all the reads above, since a failed reader keeps returning zeros until it is
  // asked.
  if (!r.ok()) return std::nullopt;
  return m;
}

}  // namespace

bool operator==(const Scan& a, const Scan& b) {
  // Indexes are compared by content, because a scan read from the cache owns a separate copy. The
  // copyable flag takes no part in the comparison.
  const bool same_index = (!a.mp3 && !b.mp3) || (a.mp3 && b.mp3 && *a.mp3 == *b.mp3);
  return a.info == b.info && same_index && a.peaks == b.peaks && a.loudness == b.loudness;
}

// ---- the pass ----

namespace {

// A video without a sound track is as long as its picture and silent throughout.
Scan silent_video(double secs, std::uint64_t bytes) {
  Scan s;
  // There is no stream to take a format from, so 48000 Hz mono stands in and the length in seconds
  // is converted to frames. The loudness hop of 2400 frames is 50 ms at that rate.
  s.info = SourceInfo{"No sound", 48000, 1, source::silence_frames(secs), bytes, Bitrate{Bitrate::NoSound{}}, true};
  s.loudness.hop = 2400;
  return s;
}

// The frame index of a file named .mp3; nothing for any other file.
runtime::Result<std::shared_ptr<const mp3index::Mp3Index>> index_if_mp3(const std::filesystem::path& path) {
  // A null pointer is a success here and means that the file is not named as an MP3. For one that
  // is, a failure to build the index fails the whole scan.
  if (!is_mp3_name(path)) return nullptr;
  auto built = mp3index::Mp3Index::build(path);
  if (!built) return runtime::fail(built.error());
  return std::make_shared<const mp3index::Mp3Index>(std::move(*built));
}

// What the pass reads the audio through. An MP3 is read the way playback and
// export read it, through its index, so that every part of the program counts
// the same frames; anything else through the decoding library's own reader.
struct Reader {
  // Set together with mp3; otherwise decoding is set. read() depends on this, as it uses decoding
  // without a check whenever mp3 is null.
  std::shared_ptr<const mp3index::Mp3Index> index;
  std::unique_ptr<source::Mp3Source> mp3;
  std::optional<source::Decoding> decoding;
  source::TrackParams track;

  runtime::Result<bool> read(std::vector<float>& buf) { return mp3 ? mp3->read(buf) : decoding->read(buf); }
  // The frames the file says it holds; 0 when it does not say.
  std::uint64_t expected_frames() const {
    // Whole MPEG frames times their samples: 1000 frames of 1152 give 1,152,000.
    if (index) return static_cast<std::uint64_t>(index->offsets.size()) * index->samples_per_frame;
    return track.frames.value_or(0);
  }
};

// `index` is the recording's frame index when it is an MP3.
runtime::Result<Reader> open_reader(const std::filesystem::path& path, std::shared_ptr<const mp3index::Mp3Index> index) {
  Reader r;
  r.index = std::move(index);
  if (r.index) {
    auto opened = source::Mp3Source::create(path, r.index);
    if (!opened) return runtime::fail(opened.error());
    r.mp3 = std::move(*opened);
    // Only the rate and channel count are needed from the index here; describe_codec() looks at
    // the index before it looks at the track's codec fields.
    r.track.sample_rate = r.index->sample_rate;
    r.track.channels = r.index->channels;
  } else {
    auto probed = source::Decoding::probe(path);
    if (!probed) return runtime::fail(probed.error());
    r.decoding.emplace(std::move(*probed));
    r.track = r.decoding->track();
  }
  return r;
}

// What either way of decoding returns. The frame count is what was really decoded, which can
// differ from what the file announced.
struct Decoded {
  peaks::Peaks peaks;
  peaks::Loudness loudness;
  std::uint64_t frames = 0;
};

// Reads the whole recording into its analysis, reporting progress from 0.02
// to 1 in steps of at least 0.01 when the length is known.
runtime::Result<Decoded> decode_all(Reader& reader, std::size_t channels, std::uint32_t rate, const Progress& progress,
                                    const runtime::cancel::Stopped& stopped) {
  const std::uint64_t expected = reader.expected_frames();
  peaks::AnalysisBuilder builder(channels, peaks::hop_for(rate));
  std::vector<float> buf;
  buf.reserve(8192);
  std::uint64_t decoded = 0;
  float reported = 0.0f;
  for (;;) {
    // Asked once per block, so a cancelled scan stops after at most one more read.
    if (runtime::cancel::now(stopped)) return runtime::fail(runtime::cancel::cancelled());
    buf.clear();
    auto more = reader.read(buf);
    if (!more) {
      // An error before the first frame leaves nothing to show and is passed on.
      if (decoded == 0) return runtime::fail(more.error());
      break;  // a damaged tail shortens the recording instead of failing it
    }
    if (!*more) break;
    builder.push(buf);
    // The block is interleaved, so its sample count is divided by the channels to give frames.
    decoded += buf.size() / channels;
    if (expected != 0 && progress) {
      // Half of the expected frames gives 0.02 + 0.49 = 0.51. The ratio is capped at 1 because a
      // file may hold more than it announced.
      const float p = 0.02f + 0.98f * static_cast<float>(std::min(static_cast<double>(decoded) / static_cast<double>(expected), 1.0));
      if (p - reported >= 0.01f) {
        progress(p);
        reported = p;
      }
    }
  }
  auto [pk, loud] = builder.finish();
  return Decoded{std::move(pk), std::move(loud), decoded};
}

// MPEG frames per stretch of the pass: long enough that the pre-roll of each
// (two frames and the reservoir's) costs under 1 % of the decoding, short
// enough that an hour makes hundreds to share out.
constexpr std::size_t kStretchFrames = 512;

// A stretch of the pass folded on its worker.
struct Folded final : stretches::Part {
  // All builders of a pass get the same channels and hop, and each gets the frame its stretch
  // begins at, so that they can be appended to one another.
  Folded(std::size_t channels, std::uint64_t hop, std::uint64_t first) : builder(channels, hop, first) {}
  void add(std::span<const float> samples) override { builder.push(samples); }
  peaks::AnalysisBuilder builder;
};

// The pass over an MP3 on several threads: each stretch is folded into a
// builder of its own on its worker, and the builders are joined in order, which
// gives the one-pass builder's values exactly (see `AnalysisBuilder::append`).
// Progress and a read error behave as in `decode_all`, stretch by stretch.
runtime::Result<Decoded> decode_stretches(const std::filesystem::path& path, const Reader& reader, std::size_t channels,
                                          std::uint32_t rate, const stretches::Parallel& parallel, unsigned threads,
                                          const Progress& progress, const runtime::cancel::Stopped& stopped) {
  const std::uint64_t expected = reader.expected_frames();
  const std::uint64_t hop = peaks::hop_for(rate);
  const std::uint64_t spf = reader.index->samples_per_frame;
  peaks::AnalysisBuilder whole(channels, hop);
  float reported = 0.0f;
  stretches::Work work;
  work.start = [&](const stretches::Stretch& st) -> std::unique_ptr<stretches::Part> {
    // The stretch counts MPEG frames and the builder counts sample frames: a stretch from MPEG
    // frame 512 at 1152 samples each begins at 589,824.
    return std::make_unique<Folded>(channels, hop, st.first * spf);
  };
  // Takes over one finished stretch and answers whether the pass should go on. The captured
  // builder and progress value are changed here, while the workers fill only their own parts.
  work.join = [&](stretches::Done done) -> runtime::Result<bool> {
    // The cast holds because work.start makes no other kind of part.
    auto& folded = static_cast<Folded&>(*done.part);
    if (done.error && folded.builder.end_frame() == 0) return runtime::fail(std::move(*done.error));
    // Appended even when the stretch ended in an error, so the frames decoded before the damage
    // are kept.
    whole.append(std::move(folded.builder));
    const std::uint64_t decoded = whole.end_frame();
    if (expected != 0 && progress) {
      const float p = 0.02f + 0.98f * static_cast<float>(std::min(static_cast<double>(decoded) / static_cast<double>(expected), 1.0));
      if (p - reported >= 0.01f) {
        progress(p);
        reported = p;
      }
    }
    return !done.error;  // a damaged tail shortens the recording instead of failing it
  };
  // A stretch length of 0 selects the default.
  const std::size_t stretch = parallel.stretch != 0 ? parallel.stretch : kStretchFrames;
  if (auto ok = stretches::decode(path, reader.index, threads, stretch, work, stopped); !ok)
    return runtime::fail(std::move(ok.error()));
  const std::uint64_t decoded = whole.end_frame();
  auto [pk, loud] = whole.finish();
  return Decoded{std::move(pk), std::move(loud), decoded};
}

// The codec and bit rate of the information line, once `info` holds the
// sample rate and the frames decoded.
void describe_codec(const Reader& reader, std::size_t channels, SourceInfo& info) {
  const std::uint32_t rate = info.sample_rate;
  if (const auto& index = reader.index) {
    info.codec = "MP3";
    // Equal lowest and highest rates mean a constant bit rate; otherwise all three figures are
    // kept.
    if (index->min_kbps == index->max_kbps) info.bitrate.value = Bitrate::Cbr{index->avg_kbps};
    else info.bitrate.value = Bitrate::Vbr{index->min_kbps, index->avg_kbps, index->max_kbps};
  } else if (reader.track.bits_per_sample) {
    const std::uint32_t b = *reader.track.bits_per_sample;
    info.codec = fmt::format("PCM {}-bit", b);
    // For 44100 Hz, two channels and 16 bits this is 1,411,200 / 1000 = 1411 kbps. It is computed
    // in 64 bits and capped below, so a large rate or channel count does not wrap.
    const std::uint64_t kbps = static_cast<std::uint64_t>(rate) * channels * b / 1000;
    info.bitrate.value = Bitrate::Pcm{b, static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, UINT32_MAX))};
  } else {
    info.codec = reader.track.codec_short_name ? ascii_upper(*reader.track.codec_short_name) : "Unknown codec";
    info.bitrate.value = Bitrate::Unknown{};
    // The division needs a rate other than 0, which scan() has checked. A recording of no frames
    // gives 0 seconds and keeps the unknown bit rate.
    const double d = static_cast<double>(info.frames) / static_cast<double>(rate);
    if (d > 0) {
      // An average over the bytes read: 4,800,000 bytes in 300 seconds are 128 kbps. A result that
      // rounds to 0 is not stored, so the bit rate stays unknown.
      const double kbps = std::round(static_cast<double>(reader.decoding->bytes_read()) * 8.0 / 1000.0 / d);
      const std::uint32_t k = runtime::saturating_cast<std::uint32_t>(kbps);
      if (k >= 1) info.bitrate.value = Bitrate::Average{k};
    }
  }
}

}  // namespace

// Runs a complete analysis without touching the cache. The checks go from the file itself to its
// sound: size first, then the video without a sound track, which has nothing for a reader to open,
// then the index, the reader and the decoding.
runtime::Result<Scan> scan(const std::filesystem::path& path, const Progress& progress,
                           const runtime::cancel::Stopped& stopped, const stretches::Parallel& parallel) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return runtime::fail(runtime::Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
  const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
  if (auto secs = mp4::silent_video_secs(path)) return silent_video(*secs, bytes);

  auto index = index_if_mp3(path);
  if (!index) return runtime::fail(index.error());
  // Building the index counts as the first 2 %; the decoding reports the rest from there.
  if (progress) progress(0.02f);
  auto reader = open_reader(path, std::move(*index));
  if (!reader) return runtime::fail(reader.error());
  if (reader->track.sample_rate == 0) return runtime::fail("unknown sample rate");
  const std::uint32_t rate = reader->track.sample_rate;
  // A track that states no channels is treated as mono, since the frame counts are found by
  // dividing by this number.
  const std::size_t channels = std::max<std::size_t>(reader->track.channels, 1);

  const unsigned threads = stretches::threads_for(parallel.threads);
  // Stretches are cut by the frame index, so a recording without one is read in a single pass. In
  // the threaded case the reader opened above supplies only the index and the expected length.
  auto decoded = reader->index && threads > 1
                     ? decode_stretches(path, *reader, channels, rate, parallel, threads, progress, stopped)
                     : decode_all(*reader, channels, rate, progress, stopped);
  if (!decoded) return runtime::fail(decoded.error());

  Scan s;
  s.info.sample_rate = rate;
  // The cast saturates, so a channel count too large for 16 bits becomes the largest value and
  // does not wrap to a small one.
  s.info.channels = runtime::saturating_cast<std::uint16_t>(static_cast<double>(channels));
  s.info.frames = decoded->frames;
  s.info.bytes = bytes;
  describe_codec(*reader, channels, s.info);
  s.info.no_sound = false;
  // Moved out only now, because describe_codec() above still reads the index from the reader.
  s.mp3 = std::move(reader->index);
  s.peaks = std::move(decoded->peaks);
  s.loudness = std::move(decoded->loudness);
  // Needs s.mp3 in place, as an index alone decides the answer for an MP3.
  s.copyable = byte_copyable(path, s);
  return s;
}

// ---- the cache ----

namespace {

// The path without its "." pieces and empty ones (a repeated or trailing "/"),
// which name the same file: "/x/./A.wav" and "/x/A.wav" share one cache entry.
// ".." stays, since a symbolic link before it makes it name another folder.
std::filesystem::path key_path(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& piece : path) {
    if (piece.empty() || piece == ".") continue;
    out /= piece;
  }
  // A path made only of dropped pieces, such as ".", would become empty and is kept as given.
  return out.empty() ? path : out;
}

}  // namespace

// Identifies one state of a file. An edit that changes the size or the modification time gives
// another key, so the old record no longer matches and is replaced by the next write.
runtime::Result<CacheKey> CacheKey::of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return runtime::fail(runtime::Error::from_errno(errno).context(fmt::format("opening {}", path.string())));
  CacheKey k;
  k.path = key_path(path);
  k.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is negative and would wrap in the unsigned type, so it is not converted.
  // With 128 bits the seconds times 1,000,000,000 cannot overflow.
  if (st.st_mtim.tv_sec >= 0)
    k.mtime_ns = static_cast<record::u128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<record::u128>(st.st_mtim.tv_nsec);
  return k;
}

// Hashes the pieces between the separators, not the separators, so "/x//A.wav" and "/x/A.wav"
// agree. Different paths may also share a hash, "/a" and "a" for instance; the path stored in the
// cache file tells them apart.
std::uint64_t path_hash(std::string_view path) {
  SipHasher13 h;
  const auto* b = reinterpret_cast<const std::uint8_t*>(path.data());
  const std::size_t n = path.size();
  std::uint64_t count = 0;
  auto feed = [&](std::size_t from, std::size_t to) {
    h.write(b + from, to - from);
    const std::uint64_t c = count + (to - from);
    // Adds the piece's length and rotates right by two bits, so the division into pieces counts:
    // "a/bc" and "ab/c" feed the same three bytes but end with different values. A first piece of
    // length 1 leaves 2^62.
    count = (c >> 2) | (c << 62);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != '/') continue;
    // Two separators in a row, or one at the very start, leave an empty piece, which is not fed.
    if (i > start) feed(start, i);
    start = i + 1;
    // A "." piece right after a separator names the same folder and is passed over.
    if (start < n && b[start] == '.' && (start + 1 == n || b[start + 1] == '/')) start += 1;
  }
  if (start < n) feed(start, n);
  std::uint8_t le[8];
  // Written out lowest byte first, so that the file name does not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(count >> (8 * i));
  h.write(le, 8);
  return h.finish();
}

std::optional<std::filesystem::path> cache_file(const std::filesystem::path& path, std::string_view kind) {
  auto home = cache_home();
  if (!home) return std::nullopt;
  // The name is 16 hexadecimal digits and the kind, so records of different kinds for one
  // recording lie side by side. Readers and writers both come through here and reach the same
  // file.
  return *home / "velmorin" / fmt::format("{:016x}.{}", path_hash(key_path(path).native()), kind);
}

// Returns the record behind the header when magic and key both match, and nothing for a short,
// foreign or outdated file. The view points into the given bytes and is valid only as long as they
// are.
std::optional<std::string_view> cached_record(std::string_view file, std::string_view magic, const CacheKey& key) {
  record::Reader r(file);
  if (r.raw(magic.size()) != magic) return std::nullopt;
  const std::string stored_path = r.text();
  const std::uint64_t size = r.u64();
  const record::u128 mtime = r.u128();
  if (!r.ok() || size != key.size || mtime != key.mtime_ns || std::filesystem::path(stored_path) != key.path)
    return std::nullopt;
  // The record is whatever the header did not use: with 100 bytes in the file and 60 left, it
  // begins at byte 40.
  return file.substr(file.size() - r.left());
}

std::optional<CacheFile> read_cache_file(const std::filesystem::path& path, std::string_view kind,
                                         std::string_view magic, const CacheKey& key, std::uint64_t max_bytes) {
  auto file = cache_file(path, kind);
  if (!file) return std::nullopt;
  auto bytes = runtime::fs::read_file(*file, max_bytes);
  if (!bytes) return std::nullopt;
  const auto record = cached_record(*bytes, magic, key);
  if (!record) return std::nullopt;
  // Kept as an offset, because moving a string may move its bytes and would leave the view
  // dangling. It must be computed before the move below.
  const std::size_t at = static_cast<std::size_t>(record->data() - bytes->data());
  return CacheFile{std::move(*bytes), at};
}

std::optional<std::string> read_cached_bytes(const std::filesystem::path& path, std::string_view kind,
                                             std::string_view magic, const CacheKey& key, std::uint64_t max_bytes) {
  auto file = read_cache_file(path, kind, magic, key, max_bytes);
  if (!file) return std::nullopt;
  // Copies the record without its header, so the result does not depend on the file's buffer.
  return std::string(file->record_bytes());
}

runtime::Result<void> write_cached_bytes(const std::filesystem::path& path, std::string_view kind, std::string_view magic,
                                         const CacheKey& key, std::string_view record) {
  auto file = cache_file(path, kind);
  if (!file || !file->has_parent_path()) return runtime::fail("no cache dir");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return runtime::fail(runtime::Error::from_code(ec).context(fmt::format("creating {}", file->parent_path().string())));
  // The header is written in the order in which cached_record() reads it: magic, path, size, time.
  record::Writer w;
  w.raw(magic);
  w.text(key.path.native());
  // Refused before anything is written, since the reader rejects such a text and the entry could
  // never be used.
  if (!w.valid_utf8()) return runtime::fail("path contains invalid UTF-8 characters");
  w.u64(key.size);
  w.u128(key.mtime_ns);
  w.raw(record);
  // Every write has a temporary name of its own: the scanner and an export worker
  // may cache the same recording at the same moment.
  return runtime::fs::write_atomic(*file, w.bytes());
}

// The order of these writes is the stored format, and decode() must read in the same order. A
// changed layout needs a new magic in load_or_scan(), or old files would be read by the wrong
// rules. The copyable flag is not stored.
void Codec<Scan>::encode(record::Writer& w, const Scan& s) {
  const SourceInfo& i = s.info;
  w.text(i.codec);
  w.u32(i.sample_rate);
  w.u16(i.channels);
  w.u64(i.frames);
  w.u64(i.bytes);
  // The position of the alternative in the variant is what gets stored, and decode() spells out
  // the numbers 0 to 5. Reordering the alternatives would change the meaning of existing files.
  // Alternatives without numbers of their own write nothing more.
  w.u32(static_cast<std::uint32_t>(i.bitrate.value.index()));
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Bitrate::Cbr> || std::is_same_v<B, Bitrate::Average>) {
          w.u32(b.kbps);
        } else if constexpr (std::is_same_v<B, Bitrate::Vbr>) {
          w.u32(b.min);
          w.u32(b.avg);
          w.u32(b.max);
        } else if constexpr (std::is_same_v<B, Bitrate::Pcm>) {
          w.u32(b.bits);
          w.u32(b.kbps);
        }
      },
      i.bitrate.value);
  w.boolean(i.no_sound);
  // Tells decode() whether an index follows at all.
  w.boolean(s.mp3 != nullptr);
  if (s.mp3) encode_index(w, *s.mp3);
  w.u64(s.peaks.levels.size());
  for (const auto& level : s.peaks.levels) {
    w.u64(level.size());
    for (const auto& [mn, mx] : level) {
      w.i16(mn);
      w.i16(mx);
    }
  }
  w.u64(s.loudness.hop);
  w.u64(s.loudness.db.size());
  for (float v : s.loudness.db) w.f32(v);
}

std::optional<Scan> Codec<Scan>::decode(record::Reader& r) {
  Scan s;
  SourceInfo& i = s.info;
  i.codec = r.text();
  i.sample_rate = r.u32();
  i.channels = r.u16();
  i.frames = r.u64();
  i.bytes = r.u64();
  switch (r.u32()) {
    case 0: i.bitrate.value = Bitrate::Cbr{r.u32()}; break;
    case 1: {
      Bitrate::Vbr v;
      v.min = r.u32();
      v.avg = r.u32();
      v.max = r.u32();
      i.bitrate.value = v;
      break;
    }
    case 2: {
      Bitrate::Pcm p;
      p.bits = r.u32();
      p.kbps = r.u32();
      i.bitrate.value = p;
      break;
    }
    case 3: i.bitrate.value = Bitrate::Unknown{}; break;
    case 4: i.bitrate.value = Bitrate::Average{r.u32()}; break;
    case 5: i.bitrate.value = Bitrate::NoSound{}; break;
    // An unknown variant leaves the length of what follows unknown, so the reader is failed; later
    // reads give zeros and the decoding ends without a result.
    default: r.fail();
  }
  i.no_sound = r.flag();
  if (r.flag()) {
    auto idx = decode_index(r);
    if (!idx) return std::nullopt;
    s.mp3 = std::make_shared<const mp3index::Mp3Index>(std::move(*idx));
  }
  // Even an empty level takes the 8 bytes of its own count, which bounds how many levels the input
  // can hold.
  const std::size_t levels = r.count(8);
  s.peaks.levels.resize(levels);
  for (auto& level : s.peaks.levels) {
    // A pair is two 16-bit values, 4 bytes. The checked count also keeps n * 4 below from
    // overflowing.
    const std::size_t n = r.count(4);
    std::string_view raw = r.raw(n * 4);
    if (!r.ok()) return std::nullopt;
    level.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + 4 * k);
      // Joined lowest byte first whatever the machine's order: the bytes 0x00 and 0x80 make
      // 0x8000, which is -32768.
      level[k] = {static_cast<std::int16_t>(p[0] | (p[1] << 8)), static_cast<std::int16_t>(p[2] | (p[3] << 8))};
    }
  }
  s.loudness.hop = r.u64();
  const std::size_t n = r.count(4);
  s.loudness.db.resize(n);
  for (std::size_t k = 0; k < n; ++k) s.loudness.db[k] = r.f32();
  // Covers the loudness values too, so a record cut short is never returned half filled.
  if (!r.ok()) return std::nullopt;
  return s;
}

void Codec<velmorin_core::loudness::LoudnessMap>::encode(record::Writer& w,
                                                         const velmorin_core::loudness::LoudnessMap& m) {
  std::string bytes;
  m.encode(bytes);
  w.raw(bytes);
}

std::optional<velmorin_core::loudness::LoudnessMap> Codec<velmorin_core::loudness::LoudnessMap>::decode(
    record::Reader& r) {
  // The map decodes from a plain view and shortens it by what it used, so the reader does not
  // notice by itself.
  std::string_view rest = r.rest();
  const std::size_t before = rest.size();
  auto m = velmorin_core::loudness::LoudnessMap::decode(rest);
  if (!m) return std::nullopt;
  // Moves the reader on by the bytes the map used: 500 before and 200 after means 300 are skipped.
  // Later reads then begin behind the map.
  r.raw(before - rest.size());
  return m;
}

runtime::Result<Scan> load_or_scan(const std::filesystem::path& path, const Progress& progress,
                                   const runtime::cancel::Stopped& stopped, const stretches::Parallel& parallel) {
  // Taken before the scan: if the file changes while it is read, the result is stored under the
  // old size and time and will not match the changed file.
  auto key = CacheKey::of(path);
  if (!key) return runtime::fail(key.error());
  if (auto cached = read_cached<Scan>(path, "idx", "CRVLIDX2", *key)) {
    // Worked out again from the file, because the record does not carry it.
    cached->copyable = byte_copyable(path, *cached);
    return std::move(*cached);
  }
  auto fresh = scan(path, progress, stopped, parallel);
  if (!fresh) return fresh;
  // A failed write costs only the next start's time, so it is reported on stderr and the fresh
  // scan is still returned.
  if (auto w = write_cached(path, "idx", "CRVLIDX2", *key, *fresh); !w)
    std::fprintf(stderr, "%s", fmt::format("velmorin: could not cache scan for {}: {}\n", path.string(), w.error()).c_str());
  return fresh;
}

}  // namespace velmorin_audio::scan
