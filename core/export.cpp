/*
 * Works out what an export will give before any audio is written: the wording of each choice, a
 * rough size, advice on the format, and the list of files. plan() takes the exported tracks from
 * RecordingEdit::tracks(), fills in the naming pattern, passes the result through sanitize() and
 * shorten(), and then makes the names unique. The size and the advice come from a profile and a
 * few facts about the source, and both treat Original as FLAC when the source can't be copied.
 * Nothing is kept between calls.
 */
#include "core/export.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace velmorin_core::export_ {
namespace {

// Indexed by the quality number, so V0 is 245 and V2 is 190. vbr_kbps() holds the index to 9, the
// last entry; the two have to change together.
constexpr std::uint32_t kVbrKbps[] = {245, 225, 190, 175, 165, 130, 115, 100, 85, 65};

// Goes through the text once, and what it inserts is not searched again, so a replacement
// containing `from` cannot loop. `from` must not be empty, or the position would never move on.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The listed characters are those Windows forbids in file names; the slash also separates folders
// elsewhere.
bool is_reserved(char32_t cp) {
  switch (cp) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    // Control characters: those below the space, and 127 to 159. All other code points pass,
    // accented letters and other scripts included.
    default: return cp < 32 || (cp >= 127 && cp <= 159);
  }
}

// Leading dots would hide the file on Unix-like systems, and Windows drops trailing ones. Dots
// inside the name stay.
std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::uint32_t profile_kbps(const Profile& p) {
  return p.kind == Profile::Kind::Mp3Vbr ? vbr_kbps(p.quality) : p.kbps;
}

}  // namespace

// There is no default case, so a compiler can warn when a new kind is not handled here. The last
// return covers values outside the enum.
ProfileField own_field(Profile::Kind kind) {
  switch (kind) {
    case Profile::Kind::Mp3Vbr: return ProfileField::Quality;
    case Profile::Kind::Mp3Cbr: return ProfileField::Kbps;
    case Profile::Kind::Original:
    case Profile::Kind::Flac:
    case Profile::Kind::Wav16: return ProfileField::None;
  }
  return ProfileField::None;
}

std::uint32_t vbr_kbps(std::uint8_t quality) { return kVbrKbps[std::min<std::uint8_t>(quality, 9)]; }

bool operator==(const Profile& a, const Profile& b) {
  if (a.kind != b.kind) return false;
  switch (own_field(a.kind)) {
    case ProfileField::Quality: return a.quality == b.quality;
    case ProfileField::Kbps: return a.kbps == b.kbps;
    // A field the kind does not use is ignored: a FLAC profile with a leftover kbps of 320 still
    // equals Profile::flac().
    case ProfileField::None: return true;
  }
  return true;
}

std::string Profile::label() const {
  switch (kind) {
    case Kind::Original: return "Original (lossless copy)";
    case Kind::Mp3Vbr: return fmt::format("MP3 VBR V{} (~{} kbps)", quality, vbr_kbps(quality));
    case Kind::Mp3Cbr: return fmt::format("MP3 CBR {} kbps", kbps);
    case Kind::Flac: return "FLAC (lossless)";
    case Kind::Wav16: return "WAV 16-bit";
  }
  return {};
}

std::string Profile::short_() const {
  switch (kind) {
    case Kind::Original: return "Original";
    case Kind::Mp3Vbr: return fmt::format("MP3 V{}", quality);
    case Kind::Mp3Cbr: return fmt::format("MP3 {}k", kbps);
    case Kind::Flac: return "FLAC";
    case Kind::Wav16: return "WAV 16";
  }
  return {};
}

bool operator==(const Normalize& a, const Normalize& b) {
  if (a.kind != b.kind) return false;
  // Off has no target, so a leftover number there does not make two values differ.
  return a.kind == Normalize::Kind::Off || a.target == b.target;
}

std::string Normalize::label() const {
  switch (kind) {
    case Kind::Off: return "Loudness unchanged";
    case Kind::Track: return fmt::format("Each track to {} LUFS", runtime::display_float(target));
    case Kind::Album: return fmt::format("Whole recording to {} LUFS", runtime::display_float(target));
  }
  return {};
}

std::string_view mode_name(Normalize::Kind kind) {
  switch (kind) {
    case Normalize::Kind::Off: return "off";
    case Normalize::Kind::Track: return "track";
    case Normalize::Kind::Album: return "album";
  }
  return {};
}



std::string_view denoise_label(Denoise denoise) {
  switch (denoise) {
    case Denoise::Off: return "Noise unchanged";
    case Denoise::Light: return "Reduce noise \u00b7 light";
    case Denoise::Medium: return "Reduce noise \u00b7 medium";
    case Denoise::Strong: return "Reduce noise \u00b7 strong";
  }
  return {};
}

std::string VideoProfile::label() const {
  // Depends on the table running from the lowest crf to the highest. A crf of 20 passes over 18
  // and takes the label of 23; a crf of 30 passes them all and gets the last label.
  for (const auto& offered : kOfferedVideos) {
    if (crf <= offered.value.crf) return std::string(offered.label);
  }
  return std::string(kOfferedVideos.back().label);
}

std::uint64_t estimate_bytes(const Profile& profile, const SourceFacts& source, double seconds) {
  // Bytes per second at 16 bits, two per sample: stereo at 44100 Hz gives 176400.
  const double pcm = static_cast<double>(source.channels) * static_cast<double>(source.rate) * 2.0;
  auto flac = [&] {
    // Scales up for deeper sources, so 24 bits give 1.5. Shallower or unknown depths count as 16
    // bits. The result is then taken to shrink to 0.58 of its uncompressed size.
    const double factor = source.bits ? std::max(1.0, static_cast<double>(*source.bits) / 16.0) : 1.0;
    return seconds * pcm * factor * 0.58;
  };
  double bytes = 0.0;
  switch (profile.kind) {
    // One kbit/s is 125 bytes per second, so 320 kbps comes to 40000.
    case Profile::Kind::Mp3Cbr: bytes = seconds * (static_cast<double>(profile.kbps) * 125.0); break;
    case Profile::Kind::Mp3Vbr: bytes = seconds * (static_cast<double>(vbr_kbps(profile.quality)) * 125.0); break;
    case Profile::Kind::Wav16: bytes = seconds * pcm; break;
    case Profile::Kind::Flac: bytes = flac(); break;
    case Profile::Kind::Original:
      // An Original that can't be copied is written as FLAC, as warnings() tells the user, so it
      // is sized as FLAC.
      bytes = source.copyable ? seconds * (static_cast<double>(source.kbps) * 125.0) : flac();
      break;
  }
  return runtime::saturating_cast<std::uint64_t>(bytes);
}

std::vector<std::string> warnings(const Profile& profile, const SourceFacts& source) {
  std::vector<std::string> out;
  if (profile.kind == Profile::Kind::Original && !source.copyable) {
    out.push_back(fmt::format(
        "The audio of a video can't be copied as is: Original exports {} here (an MP3 format gives smaller files).",
        Profile::flac().short_()));
    // The checks below concern MP3, FLAC and WAV, so they would add nothing for Original.
    return out;
  }
  if (source.lossy && is_mp3(profile.kind)) {
    out.emplace_back(source.copyable ? "Re-encoding MP3 loses a little quality; Original keeps the source exactly."
                                     : "Re-encoding a lossy source loses a little quality.");
    const std::uint32_t kbps = profile_kbps(profile);
    // The margin keeps near-equal rates quiet: for a 128 kbps source the limit is 147.2, so 130
    // gives no text and 165 does. For VBR the nominal rate of the quality is compared.
    if (static_cast<double>(kbps) > static_cast<double>(source.kbps) * 1.15) {
      out.push_back(fmt::format("The source is only ~{} kbps: {} kbps makes files bigger without sounding better.",
                                source.kbps, kbps));
    }
  }
  if (source.lossy && (profile.kind == Profile::Kind::Flac || profile.kind == Profile::Kind::Wav16)) {
    out.push_back(fmt::format("The source is lossy (~{} kbps): {} keeps exactly that quality in a much larger file.",
                              source.kbps, profile.short_()));
  }
  if (profile.kind == Profile::Kind::Wav16 && source.bits && *source.bits > 16) {
    out.push_back(fmt::format("Reduces the {}-bit source to 16-bit.", *source.bits));
  }
  if (is_mp3(profile.kind) && source.rate > 48000) {
    out.push_back(fmt::format("MP3 tops out at 48 kHz; the {} Hz source will be resampled.", source.rate));
  }
  return out;
}

std::string sanitize(std::string_view text) {
  const std::string valid = runtime::text::lossy_utf8(text);
  std::string replaced;
  replaced.reserve(valid.size());
  size_t pos = 0;
  // The loop moves on because next_code_point advances `pos`. Each reserved character gives one
  // "_", so "AC/DC: Live" becomes "AC_DC_ Live".
  while (pos < valid.size()) {
    const char32_t cp = runtime::text::next_code_point(valid, pos);
    if (is_reserved(cp)) {
      replaced.push_back('_');
    } else {
      runtime::text::append_utf8(replaced, cp);
    }
  }
  std::string_view s = runtime::text::trim(replaced);
  s = trim_dots(s);
  // Blanks are trimmed a second time because removing dots can uncover them: ". Intro" leaves "
  // Intro" after the dot is gone.
  s = runtime::text::trim(s);
  std::string out = shorten(s);
  if (out.empty()) return "untitled";
  return out;
}

std::string shorten(std::string_view text) {
  // Never more bytes than a file name can hold once a number, an extension
  // and ".part" are appended; the cut falls on a character boundary.
  size_t end = 0;
  size_t chars = 0;
  while (end < text.size() && chars < kMaxNameChars) {
    // `next` tries one character ahead, and `end` follows only if it still fits, so no character
    // is split. With three-byte characters, 66 take 198 bytes and the next would reach 201, so the
    // cut is at 198; plain ASCII meets the limit of 180 characters first.
    size_t next = end;
    runtime::text::next_code_point(text, next);
    if (next > kMaxNameBytes) break;
    end = next;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

std::vector<PlannedTrack> plan(const edit::RecordingEdit& edit, std::uint64_t total, std::string_view source,
                               const ExportSettings& settings) {
  // These copies still point at titles inside `edit`, which stays unchanged during the call.
  std::vector<edit::Track> kept;
  for (const auto& t : edit.tracks(total)) {
    if (t.exported()) kept.push_back(t);
  }
  const size_t n = kept.size();
  // At least two digits, more when the count needs them, so names sort in track order: "01" among
  // 9 tracks, "001" among 120.
  const size_t width = std::max<size_t>(2, fmt::format("{}", n).size());

  std::vector<PlannedTrack> out;
  std::unordered_set<std::string> taken;  // ASCII-lower-cased file names so far
  for (size_t i = 0; i < n; ++i) {
    const auto& t = kept[i];
    // Counts exported tracks, so a dropped one leaves no gap in the numbers.
    const size_t k = i + 1;
    const std::string_view trimmed = runtime::text::trim(t.meta->title);
    std::string title = trimmed.empty() ? fmt::format("Track {}", k) : std::string(trimmed);

    // The braces are part of what is searched, so "{n}" does not match inside "{nn}". With the
    // default pattern, the third of 12 tracks, titled "Rain", becomes "03 - Rain".
    std::string name = replace_all(settings.naming, "{nn}", fmt::format("{:0{}}", k, width));
    name = replace_all(std::move(name), "{n}", fmt::format("{}", k));
    name = replace_all(std::move(name), "{title}", title);
    name = replace_all(std::move(name), "{source}", source);

    // Cleaned after all the placeholders are filled in, so the pattern, the title and the source
    // name are covered alike. A slash in any of them becomes "_" and cannot lead into another
    // folder.
    const std::string base = sanitize(name);
    std::string file = base;
    // Compared in lower case because "Intro" and "intro" are the same file on systems that ignore
    // case.
    auto is_taken = [&](const std::string& candidate) { return taken.contains(runtime::text::ascii_lower(candidate)); };
    if (is_taken(file)) {
      // With the pattern "{title}", a second track called "A" becomes "A (2)".
      file = fmt::format("{} ({})", base, k);
      // The numbered name can itself be taken ("A (3)" planned before a third
      // "A"); no two files may share a name, or one export overwrites another.
      for (size_t extra = 2; is_taken(file); ++extra) file = fmt::format("{} ({}) ({})", base, k, extra);
    }
    // Has to come before the next line, which moves `file` away.
    taken.insert(runtime::text::ascii_lower(file));
    // The range is the audible one, so silences cut at the track's edges are not in the file.
    out.push_back(PlannedTrack{std::move(title), std::move(file), k, n, t.audible_start, t.audible_end});
  }
  return out;
}

}  // namespace velmorin_core::export_
