// The folder's export settings, the profiles offered, the texts naming each
// choice, the size estimate and advisory warnings beside the format choice,
// and the export plan: which tracks become files, with which titles, numbers
// and file names.
// The namespace carries a trailing underscore because `export` is a C++
// keyword. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edit.hpp"

namespace velmorin_core::export_ {

// The audio output format.
struct Profile {
  enum class Kind : std::uint8_t { Original = 0, Mp3Vbr = 1, Mp3Cbr = 2, Flac = 3, Wav16 = 4 };
  Kind kind = Kind::Original;
  std::uint8_t quality = 0;  // Mp3Vbr: 0 best to 9
  std::uint16_t kbps = 0;    // Mp3Cbr

  static constexpr Profile original() { return {Kind::Original, 0, 0}; }
  static constexpr Profile mp3_vbr(std::uint8_t quality) { return {Kind::Mp3Vbr, quality, 0}; }
  static constexpr Profile mp3_cbr(std::uint16_t kbps) { return {Kind::Mp3Cbr, 0, kbps}; }
  static constexpr Profile flac() { return {Kind::Flac, 0, 0}; }
  static constexpr Profile wav16() { return {Kind::Wav16, 0, 0}; }

  std::string label() const;
  // The short display name (`short` is a C++ keyword).
  std::string short_() const;

  // Equal when the variant and its own field are equal.
  friend bool operator==(const Profile& a, const Profile& b);
};

// Whether a kind's files are MP3s: its warnings, the A/B comparison's
// button and the order the assistant's texts list the names in go by it.
constexpr bool is_mp3(Profile::Kind kind) {
  switch (kind) {
    case Profile::Kind::Mp3Vbr:
    case Profile::Kind::Mp3Cbr: return true;
    case Profile::Kind::Original:
    case Profile::Kind::Flac:
    case Profile::Kind::Wav16: return false;
  }
  return false;
}

// A profile the export offers, with the name the assistant knows it by.
struct OfferedProfile {
  Profile profile;
  std::string_view name;
};

// Every profile the export offers, in the order the export bar lists them.
// The bar's format rows, the names the assistant accepts and the texts
// listing them all come from here, so a choice added here is offered
// everywhere at once.
inline constexpr std::array<OfferedProfile, 10> kOfferedProfiles = {{
    {Profile::original(), "original"},
    {Profile::mp3_vbr(0), "mp3-v0"},
    {Profile::mp3_vbr(2), "mp3-v2"},
    {Profile::mp3_vbr(4), "mp3-v4"},
    {Profile::mp3_cbr(320), "mp3-320"},
    {Profile::mp3_cbr(256), "mp3-256"},
    {Profile::mp3_cbr(192), "mp3-192"},
    {Profile::mp3_cbr(128), "mp3-128"},
    {Profile::flac(), "flac"},
    {Profile::wav16(), "wav16"},
}};

// The field of a `Profile` that its kind uses besides the kind itself, which
// the comparison and the cutlist's stored form both go by.
enum class ProfileField : std::uint8_t { None, Quality, Kbps };
ProfileField own_field(Profile::Kind kind);

// Nominal kbit/s of an MP3 VBR quality (above 9: that of 9).
std::uint32_t vbr_kbps(std::uint8_t quality);

struct Normalize {
  enum class Kind : std::uint8_t { Off = 0, Track = 1, Album = 2 };
  Kind kind = Kind::Off;
  float target = 0.0f;  // LUFS, for Track and Album

  static constexpr Normalize off() { return {Kind::Off, 0.0f}; }
  static constexpr Normalize track(float target) { return {Kind::Track, target}; }
  static constexpr Normalize album(float target) { return {Kind::Album, target}; }

  std::string label() const;
  friend bool operator==(const Normalize& a, const Normalize& b);
};

// A mode's name: "off", "track", "album", as the cutlist stores it and the
// assistant's names of the targets begin; empty past the last value.
std::string_view mode_name(Normalize::Kind kind);

enum class Denoise : std::uint8_t { Off = 0, Light = 1, Medium = 2, Strong = 3 };
// "off", "light", "medium", "strong": the name the cutlist stores and the
// assistant gives; empty past the last value.
constexpr std::string_view denoise_name(Denoise denoise) {
  switch (denoise) {
    case Denoise::Off: return "off";
    case Denoise::Light: return "light";
    case Denoise::Medium: return "medium";
    case Denoise::Strong: return "strong";
  }
  return {};
}
// "Noise unchanged", "Reduce noise · light", "Reduce noise · medium", "Reduce noise · strong".
std::string_view denoise_label(Denoise denoise);

struct VideoProfile {
  std::uint8_t crf = 18;  // Mp4, the only variant
  // The label of the first offered quality at least as fine (`kOfferedVideos`),
  // that of the smallest past them.
  std::string label() const;
  friend bool operator==(const VideoProfile&, const VideoProfile&) = default;
};

// A value of one of the other choices as the export offers it, with the name
// the assistant gives it. Each table below is in the export bar's order and
// is all there is of its choice: the bar's rows and their labels, the
// assistant's schema "enum", its parser and its texts listing the names read
// it, so a value added there is offered everywhere at once.
template <class T>
struct Offered {
  T value;
  std::string_view name;
};

// The loudness targets.
inline constexpr std::array<Offered<Normalize>, 5> kOfferedNormalizes = {{
    {Normalize::off(), "off"},
    {Normalize::album(-14.0f), "album:-14"},
    {Normalize::album(-16.0f), "album:-16"},
    {Normalize::track(-14.0f), "track:-14"},
    {Normalize::track(-16.0f), "track:-16"},
}};

// The noise reductions, by the names the cutlist stores.
inline constexpr std::array<Offered<Denoise>, 4> kOfferedDenoises = {{
    {Denoise::Off, denoise_name(Denoise::Off)},
    {Denoise::Light, denoise_name(Denoise::Light)},
    {Denoise::Medium, denoise_name(Denoise::Medium)},
    {Denoise::Strong, denoise_name(Denoise::Strong)},
}};

// The video qualities, from the finest, each with its label.
struct OfferedVideo {
  VideoProfile value;
  std::string_view name;
  std::string_view label;
};
inline constexpr std::array<OfferedVideo, 3> kOfferedVideos = {{
    {VideoProfile{18}, "high", "MP4 \u00b7 high quality"},
    {VideoProfile{23}, "standard", "MP4 \u00b7 standard"},
    {VideoProfile{28}, "small", "MP4 \u00b7 small files"},
}};

struct ExportSettings {
  std::string naming = "{nn} - {title}";
  Profile profile;
  Normalize normalize;
  Denoise denoise = Denoise::Off;
  VideoProfile video;
  friend bool operator==(const ExportSettings&, const ExportSettings&) = default;
};

// What the estimate and the warnings know of a recording's audio.
struct SourceFacts {
  std::optional<std::uint32_t> bits;  // bit depth of an uncompressed source
  std::uint32_t kbps = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  bool lossy = false;
  bool copyable = false;
};

std::uint64_t estimate_bytes(const Profile& profile, const SourceFacts& source, double seconds);
std::vector<std::string> warnings(const Profile& profile, const SourceFacts& source);

struct PlannedTrack {
  std::string title;
  std::string file;  // without extension
  size_t number = 0;
  size_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const PlannedTrack&, const PlannedTrack&) = default;
};

// One file per audible, kept track; every file name unique, ASCII case ignored.
std::vector<PlannedTrack> plan(const edit::RecordingEdit& edit, std::uint64_t total, std::string_view source,
                               const ExportSettings& settings);

// The longest file name `sanitize` gives, in bytes: room is left for " (n)",
// an extension and a temporary name's ending (".{pid}.wav.part", or
// ".{pid}.{serial}.tmp" after a leading dot) within the 255-byte limit of
// file names.
inline constexpr size_t kMaxNameBytes = 200;
// And in characters.
inline constexpr size_t kMaxNameChars = 180;

// A text safe as a file name: reserved and control characters become "_",
// blanks and dots are trimmed from the ends, then `shorten`ed; "untitled"
// when nothing is left.
std::string sanitize(std::string_view text);

// The longest start of the UTF-8 `text` of at most kMaxNameChars characters
// and kMaxNameBytes bytes: the part of a file name that other words are added
// to ("{} (cleaned).wav").
std::string shorten(std::string_view text);

}  // namespace velmorin_core::export_
