// The analysis of a recording: one decode that yields its audio facts, the MP3
// frame index, the waveform pyramid and the level series, kept on disk per
// recording so that a reopened recording comes back at once. The pass and the
// cache run on the calling thread (the scanner thread or an export worker), an
// MP3's decoding on worker threads of its own (`stretches`) that end before the
// pass returns; a
// finished `Scan` is immutable and shared read-only between threads. Cache readers
// and writers may run on several threads at once: a cache file only ever appears
// by renaming a complete file written under a name of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/mp3index.hpp"
#include "audio/peaks.hpp"
#include "audio/record.hpp"
#include "audio/stretches.hpp"
#include "core/loudness.hpp"
#include "runtime/cancel.hpp"
#include "runtime/error.hpp"
#include "runtime/progress.hpp"

namespace velmorin_audio::scan {

struct Bitrate {
  struct Cbr {
    std::uint32_t kbps = 0;
    friend bool operator==(const Cbr&, const Cbr&) = default;
  };
  struct Vbr {
    std::uint32_t min = 0, avg = 0, max = 0;
    friend bool operator==(const Vbr&, const Vbr&) = default;
  };
  struct Pcm {
    std::uint32_t bits = 0, kbps = 0;
    friend bool operator==(const Pcm&, const Pcm&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Average {
    std::uint32_t kbps = 0;
    friend bool operator==(const Average&, const Average&) = default;
  };
  struct NoSound {
    friend bool operator==(const NoSound&, const NoSound&) = default;
  };
  // The alternative's index is the variant index stored in the cache.
  std::variant<Cbr, Vbr, Pcm, Unknown, Average, NoSound> value = Unknown{};

  friend bool operator==(const Bitrate&, const Bitrate&) = default;
};

struct SourceInfo {
  std::string codec;  // for the information line: "MP3", "PCM 16-bit", "AAC", "No sound"
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  std::uint64_t frames = 0;  // frames actually decoded: the recording's length
  std::uint64_t bytes = 0;   // file size when the pass started
  Bitrate bitrate;
  bool no_sound = false;  // a video without a sound track

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

struct Scan {
  SourceInfo info;
  std::shared_ptr<const mp3index::Mp3Index> mp3;  // exactly for files named .mp3
  peaks::Peaks peaks;
  peaks::Loudness loudness;
  // Whether its tracks can be byte-copied: an MP3 with its frame index, or a
  // ".wav" whose samples are stored uncompressed. Read from the file's header
  // where the analysis is made or taken from its cache (which does not hold
  // it), so that whoever holds the analysis, a render among them, never opens
  // the file to know.
  bool copyable = false;
};

// Whether two analyses hold the same: what the cache keeps, without
// `copyable`, which the file's header tells.
bool operator==(const Scan& a, const Scan& b);

// Called with the fraction done, on the thread running the pass.
using runtime::Progress;

// Decodes the whole recording once. Progress goes from 0.02 to 1 in steps of at
// least 0.01. Errors: the metadata error, the index errors of an MP3, the
// decoder's set-up errors, "unknown sample rate", a read error before the first
// frame, `runtime::cancel::cancelled()` once `stopped` says so. A read error
// later ends the recording there. An MP3 is decoded in stretches on `parallel`'s
// threads, with the same result to the bit as one sequential pass.
runtime::Result<Scan> scan(const std::filesystem::path& path, const Progress& progress,
                           const runtime::cancel::Stopped& stopped = {}, const stretches::Parallel& parallel = {});

// Which file a cached record was made from.
struct CacheKey {
  std::filesystem::path path;  // as passed in, without "." pieces
  std::uint64_t size = 0;
  record::u128 mtime_ns = 0;  // since the Unix epoch; 0 before it

  // The key of the file as it is now (symbolic links followed).
  static runtime::Result<CacheKey> of(const std::filesystem::path& path);

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// SipHash-1-3 with zero keys over the path's components, the hash that names a
// recording's cache files.
std::uint64_t path_hash(std::string_view path);

// "{hash:016x}.{kind}" in the folder "velmorin" of the user's cache folder, or
// nothing when the user has none.
std::optional<std::filesystem::path> cache_file(const std::filesystem::path& path, std::string_view kind);

// The recording's analysis from its "idx" cache when that was made from the file
// as it is now, else from a new pass, which is then cached. A cache that cannot be
// written costs one "velmorin: " line on standard error, never the result. A
// stopped pass caches nothing.
runtime::Result<Scan> load_or_scan(const std::filesystem::path& path, const Progress& progress = {},
                                   const runtime::cancel::Stopped& stopped = {},
                                   const stretches::Parallel& parallel = {});

// How a record type is stored in a cache file.
template <class T>
struct Codec;

// Each codec's `kMaxFileBytes` is the most a cache file of its kind is read
// to; a larger file is a miss, so the analysis is made again and the file
// replaced.
template <>
struct Codec<Scan> {
  // A waveform of about 5.3 bytes per 256 frames, an MP3 index of 8 bytes per
  // MPEG frame and 80 bytes of levels a second: about 100 hours of 48 kHz.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{512} << 20;
  static void encode(record::Writer& w, const Scan& s);
  static std::optional<Scan> decode(record::Reader& r);
};

// The "loud" record: the map's own cache encoding.
template <>
struct Codec<velmorin_core::loudness::LoudnessMap> {
  // 8 bytes a tenth of a second: over 200 hours.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 20;
  static void encode(record::Writer& w, const velmorin_core::loudness::LoudnessMap& m);
  static std::optional<velmorin_core::loudness::LoudnessMap> decode(record::Reader& r);
};

// The record in the bytes of a cache file (`file`) behind `magic` and the key, a
// view into `file`; nothing when it was made from another file or is damaged in
// any way. The one reader of a cache file's head, whether the bytes come from
// the file or from memory.
std::optional<std::string_view> cached_record(std::string_view file, std::string_view magic, const CacheKey& key);

// A cache file read whole, and where its record begins after the magic and the key.
struct CacheFile {
  std::string bytes;
  std::size_t record = 0;

  std::string_view record_bytes() const { return std::string_view(bytes).substr(record); }
};

// The cache file behind `magic` and the key; nothing when the file is missing,
// larger than `max_bytes`, made from another file, or damaged in any way.
std::optional<CacheFile> read_cache_file(const std::filesystem::path& path, std::string_view kind,
                                         std::string_view magic, const CacheKey& key, std::uint64_t max_bytes);
// Its record alone, as a copy.
std::optional<std::string> read_cached_bytes(const std::filesystem::path& path, std::string_view kind,
                                             std::string_view magic, const CacheKey& key, std::uint64_t max_bytes);
// Writes magic, key and `record` under a unique temporary name beside the cache
// file, then renames it over the cache file.
runtime::Result<void> write_cached_bytes(const std::filesystem::path& path, std::string_view kind, std::string_view magic,
                                         const CacheKey& key, std::string_view record);

// A record decoded whole; nothing when it is damaged.
template <class T>
std::optional<T> decode_record(std::string_view bytes) {
  record::Reader r(bytes);
  auto v = Codec<T>::decode(r);
  if (!v || !r.ok()) return std::nullopt;
  return v;
}

// The value in the bytes of a cache file behind `magic` and the key.
template <class T>
std::optional<T> decode_cached(std::string_view file, std::string_view magic, const CacheKey& key) {
  const auto bytes = cached_record(file, magic, key);
  if (!bytes) return std::nullopt;
  return decode_record<T>(*bytes);
}

template <class T>
std::optional<T> read_cached(const std::filesystem::path& path, std::string_view kind, std::string_view magic,
                             const CacheKey& key) {
  // Decoded where it was read: a record of hours of audio is megabytes, and a
  // copy of it would be most of what a cache hit costs.
  auto file = read_cache_file(path, kind, magic, key, Codec<T>::kMaxFileBytes);
  if (!file) return std::nullopt;
  return decode_record<T>(file->record_bytes());
}

template <class T>
runtime::Result<void> write_cached(const std::filesystem::path& path, std::string_view kind, std::string_view magic,
                                   const CacheKey& key, const T& value) {
  record::Writer w;
  Codec<T>::encode(w, value);
  if (!w.valid_utf8()) return runtime::fail("path contains invalid UTF-8 characters");
  return write_cached_bytes(path, kind, magic, key, w.bytes());
}

}  // namespace velmorin_audio::scan
