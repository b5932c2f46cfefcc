#include "core/cutlist.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/fs.hpp"
#include "runtime/json.hpp"

namespace velmorin_core::cutlist {
namespace {

namespace json = runtime::json;
using edit::DetectParams;
using edit::RecordingEdit;
using edit::Silence;
using edit::Split;
using edit::SplitState;
using edit::TrackMeta;
using export_::Denoise;
using export_::ExportSettings;
using export_::Normalize;
using export_::Profile;
using export_::ProfileField;
using export_::VideoProfile;

// The names the document stores the values by (the naming functions of
// `json::names`: a switch over every value, empty past the last).
std::string_view split_state_name(SplitState state) {
  switch (state) {
    case SplitState::Suggested: return "Suggested";
    case SplitState::Confirmed: return "Confirmed";
  }
  return {};
}

std::string_view profile_kind_name(Profile::Kind kind) {
  switch (kind) {
    case Profile::Kind::Original: return "original";
    case Profile::Kind::Mp3Vbr: return "mp3_vbr";
    case Profile::Kind::Mp3Cbr: return "mp3_cbr";
    case Profile::Kind::Flac: return "flac";
    case Profile::Kind::Wav16: return "wav16";
  }
  return {};
}

const std::vector<std::string_view> kProfileKinds = json::all_names<Profile::Kind>(profile_kind_name);
const std::vector<std::string_view> kNormalizeModes = json::all_names<Normalize::Kind>(export_::mode_name);
constexpr std::string_view kVideoKinds[] = {"mp4"};

// A detection setting. A non-finite float would be written as null, which no
// reader of the document accepts: one such setting would make every later load
// of the folder fail, so the setting's default is written in its place. A
// setting stored as null was a non-finite value that an earlier version wrote
// out; it reads as the default, so that the document, and everything decided
// in it, opens again.
struct Setting {
  float fallback;
  json::Expected<float> read(json::Reader& r) const {
    auto null = r.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return fallback;
    return r.read_f32();
  }
  void write(json::Writer& w, float value) const { w.f32(std::isfinite(value) ? value : fallback); }
};

// The one field of a tagged variant, read from the members buffered beside
// the tag: required, once.
template <class T, class Convert>
json::Expected<T> variant_field(const json::Tagged& tagged, std::string_view key, Convert convert) {
  std::optional<T> value;
  for (const auto& [k, v] : tagged.members) {
    if (k != key) continue;
    if (value) return json::duplicate_field(key);
    auto converted = convert(v);
    if (!converted) return std::unexpected(converted.error());
    value = *converted;
  }
  if (!value) return json::missing_field(key);
  return *value;
}

struct ProfileCodec {
  json::Expected<Profile> read(json::Reader& r) const {
    auto tagged = r.read_tagged("internally tagged enum Profile", "kind", kProfileKinds);
    if (!tagged) return std::unexpected(tagged.error());
    Profile p;
    p.kind = static_cast<Profile::Kind>(tagged->variant);
    switch (own_field(p.kind)) {
      case ProfileField::Quality: {
        auto q = variant_field<std::uint8_t>(*tagged, "quality", json::to_u8);
        if (!q) return std::unexpected(q.error());
        p.quality = *q;
        break;
      }
      case ProfileField::Kbps: {
        auto k = variant_field<std::uint16_t>(*tagged, "kbps", json::to_u16);
        if (!k) return std::unexpected(k.error());
        p.kbps = *k;
        break;
      }
      case ProfileField::None: break;
    }
    return p;
  }
  void write(json::Writer& w, const Profile& p) const {
    w.begin_object();
    w.key("kind");
    w.string(profile_kind_name(p.kind));
    switch (own_field(p.kind)) {
      case ProfileField::Quality:
        w.key("quality");
        w.u64(p.quality);
        break;
      case ProfileField::Kbps:
        w.key("kbps");
        w.u64(p.kbps);
        break;
      case ProfileField::None: break;
    }
    w.end_object();
  }
};

struct NormalizeCodec {
  json::Expected<Normalize> read(json::Reader& r) const {
    auto tagged = r.read_tagged("internally tagged enum Normalize", "mode", kNormalizeModes);
    if (!tagged) return std::unexpected(tagged.error());
    Normalize n;
    n.kind = static_cast<Normalize::Kind>(tagged->variant);
    if (n.kind != Normalize::Kind::Off) {
      // A target stored as null was a non-finite one that an earlier version
      // wrote out: it reads as the setting's default, no normalisation.
      auto t = variant_field<std::optional<float>>(
          *tagged, "target", [](const json::Value& v) -> json::Expected<std::optional<float>> {
            if (v.kind == json::Value::Kind::Null) return std::nullopt;
            return json::to_f32(v);
          });
      if (!t) return std::unexpected(t.error());
      if (!*t) return Normalize{};
      n.target = **t;
    }
    return n;
  }
  void write(json::Writer& w, const Normalize& n) const {
    // A target that is not finite is no loudness to reach: the setting's
    // default, no normalisation, is written in its place.
    const bool normalized = n.kind != Normalize::Kind::Off && std::isfinite(n.target);
    w.begin_object();
    w.key("mode");
    w.string(export_::mode_name(normalized ? n.kind : Normalize::Kind::Off));
    if (normalized) {
      w.key("target");
      w.f32(n.target);
    }
    w.end_object();
  }
};

struct VideoCodec {
  json::Expected<VideoProfile> read(json::Reader& r) const {
    auto tagged = r.read_tagged("internally tagged enum VideoProfile", "kind", kVideoKinds);
    if (!tagged) return std::unexpected(tagged.error());
    auto crf = variant_field<std::uint8_t>(*tagged, "crf", json::to_u8);
    if (!crf) return std::unexpected(crf.error());
    return VideoProfile{*crf};
  }
  void write(json::Writer& w, const VideoProfile& v) const {
    w.begin_object();
    w.key("kind");
    w.string(kVideoKinds[0]);
    w.key("crf");
    w.u64(v.crf);
    w.end_object();
  }
};

const json::Record<TrackMeta>& kTrack = json::lasting(json::Record<TrackMeta>{
    "struct TrackMeta",
    {
        json::field("title", &TrackMeta::title).omit_default(),
        json::field("drop", &TrackMeta::drop).omit_default(),
    }});

const DetectParams kDetectDefaults;
const json::Record<DetectParams>& kDetect = json::lasting(json::Record<DetectParams>{
    "struct DetectParams",
    {
        json::field("threshold_db", &DetectParams::threshold_db, Setting{kDetectDefaults.threshold_db}).required(),
        json::field("min_silence_secs", &DetectParams::min_silence_secs, Setting{kDetectDefaults.min_silence_secs})
            .required(),
        json::field("min_track_secs", &DetectParams::min_track_secs, Setting{kDetectDefaults.min_track_secs})
            .required(),
    }});

const json::Record<Split>& kSplit = json::lasting(json::Record<Split>{
    "struct Split",
    {
        json::field("at", &Split::at).required(),
        json::field("state", &Split::state, json::names<SplitState>(split_state_name)).required(),
        // A length that is not finite is no length: it is left out, as none.
        json::field("silence_secs", &Split::silence_secs).omit_when([](const Split& s) {
          return !s.silence_secs || !std::isfinite(*s.silence_secs);
        }),
        json::field("track", &Split::track, kTrack).omit_default(),
    }});

// The splits of one recording, at most kMaxSplits of them: reading stops at
// the first one beyond, so a document that holds more costs no more than that.
struct Splits {
  json::Expected<std::vector<Split>> read(json::Reader& r) const {
    std::vector<Split> list;
    auto read = r.read_array("a sequence", [&](json::Reader& in) -> json::Expected<void> {
      if (list.size() == edit::kMaxSplits) return json::error(too_many());
      auto split = kSplit.read(in);
      if (!split) return std::unexpected(std::move(split.error()));
      list.push_back(std::move(*split));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return list;
  }
  void write(json::Writer& w, const std::vector<Split>& splits) const { json::list_of(kSplit).write(w, splits); }
  static std::string too_many() {
    return fmt::format("a recording may hold at most {} splits, and this one holds more", edit::kMaxSplits);
  }
};

const json::Record<Silence>& kSilence = json::lasting(json::Record<Silence>{
    "struct Silence",
    {
        json::field("start", &Silence::start).required(),
        json::field("end", &Silence::end).required(),
        json::field("keep", &Silence::keep).omit_default(),
    }});

const json::Record<RecordingEdit>& kEdit = json::lasting(json::Record<RecordingEdit>{
    "struct RecordingEdit",
    {
        json::field("status", &RecordingEdit::status, json::names<velmorin_core::Status>(velmorin_core::status_name)),
        json::field("detect", &RecordingEdit::detect, kDetect),
        json::field("detected", &RecordingEdit::detected),
        json::field("head", &RecordingEdit::head, kTrack).omit_default(),
        json::field("splits", &RecordingEdit::splits, Splits{}),
        json::field("silences", &RecordingEdit::silences, json::list_of(kSilence)).omit_default(),
        json::field("silences_detected", &RecordingEdit::silences_detected),
    }});

json::Expected<RecordingEdit> read_edit(json::Reader& r) {
  auto read = kEdit.read(r);
  if (!read) return read;
  RecordingEdit& e = *read;
  // Every operation on an edit, the tracks and the export plan rely on the
  // splits being in frame order, never two at one frame; a document edited by
  // hand or by another program may hold them in any order. Of equal frames the
  // first in the document is kept.
  std::stable_sort(e.splits.begin(), e.splits.end(), [](const Split& a, const Split& b) { return a.at < b.at; });
  e.splits.erase(std::unique(e.splits.begin(), e.splits.end(),
                             [](const Split& a, const Split& b) { return a.at == b.at; }),
                 e.splits.end());
  return read;
}

// The recordings by file name; a file name given twice keeps its later entry.
struct Recordings {
  json::Expected<std::map<std::string, RecordingEdit>> read(json::Reader& r) const {
    std::map<std::string, RecordingEdit> recordings;
    auto read = r.read_object("a map", [&](std::string_view name, json::Reader& r) -> json::Expected<void> {
      std::string key(name);
      auto e = read_edit(r);
      if (!e) return std::unexpected(e.error());
      recordings.insert_or_assign(std::move(key), std::move(*e));
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return recordings;
  }
  void write(json::Writer& w, const std::map<std::string, RecordingEdit>& recordings) const {
    w.begin_object();
    for (const auto& [name, edit] : recordings) {
      w.key(name);
      kEdit.write(w, edit);
    }
    w.end_object();
  }
};

const json::Record<ExportSettings>& kSettings = json::lasting(json::Record<ExportSettings>{
    "struct ExportSettings",
    {
        json::field("naming", &ExportSettings::naming).required(),
        json::field("profile", &ExportSettings::profile, ProfileCodec{}),
        json::field("normalize", &ExportSettings::normalize, NormalizeCodec{}),
        json::field("denoise", &ExportSettings::denoise, json::names<Denoise>(export_::denoise_name)).omit_default(),
        json::field("video", &ExportSettings::video, VideoCodec{}),
    }});

const json::Record<Cutlist>& kCutlist = json::lasting(json::Record<Cutlist>{
    "struct Cutlist",
    {
        json::field("version", &Cutlist::version).required(),
        json::field("export", &Cutlist::export_, kSettings),
        json::field("recordings", &Cutlist::recordings, Recordings{}).required(),
    }});

}  // namespace

std::string Cutlist::to_json() const {
  json::Writer w;
  // About what each record takes in the pretty layout, titles aside.
  size_t estimate = 1024;
  for (const auto& [name, edit] : recordings) {
    estimate += 320 + name.size() + edit.head.title.size() + 160 * edit.splits.size() + 100 * edit.silences.size();
    for (const auto& s : edit.splits) estimate += s.track.title.size();
  }
  w.reserve(estimate);
  kCutlist.write(w, *this);
  return w.take();
}

runtime::Result<Cutlist> Cutlist::from_json(std::string_view bytes) {
  return json::read_document<Cutlist>(bytes, [](json::Reader& r) { return kCutlist.read(r); });
}

runtime::Result<Cutlist> Cutlist::load(const std::filesystem::path& folder) {
  auto bytes = runtime::fs::read_file(folder / kFileName, kMaxBytes);
  if (!bytes && bytes.error().is_not_found()) {
    bytes = runtime::fs::read_file(folder / kLegacyFileName, kMaxBytes);
    if (!bytes && bytes.error().is_not_found()) return Cutlist{};
  }
  if (!bytes) return runtime::fail(std::move(bytes.error()));
  return from_json(*bytes);
}

runtime::Result<void> Cutlist::save(const std::filesystem::path& folder) const {
  // A document no reader would take back is not written over one it takes.
  for (const auto& [name, edit] : recordings) {
    if (edit.splits.size() > edit::kMaxSplits) {
      return runtime::fail(fmt::format("{} holds {} splits; a recording may hold at most {}", name,
                                       edit.splits.size(), edit::kMaxSplits));
    }
  }
  // Each save has a temporary name of its own, so the window and the assistant
  // server saving at the same moment cannot write into one file.
  if (auto written = runtime::fs::write_atomic(folder / kFileName, to_json()); !written) return written;
  const auto legacy = folder / kLegacyFileName;
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return runtime::fail_errno(errno);
  return {};
}

}  // namespace velmorin_core::cutlist
