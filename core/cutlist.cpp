#include "core/cutlist.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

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

constexpr std::string_view kSplitStates[] = {"Suggested", "Confirmed"};
constexpr std::string_view kProfileKinds[] = {"original", "mp3_vbr", "mp3_cbr", "flac", "wav16"};
constexpr std::string_view kNormalizeModes[] = {"off", "track", "album"};
constexpr std::string_view kDenoiseNames[] = {"off", "light", "medium", "strong"};
constexpr std::string_view kVideoKinds[] = {"mp4"};

// ---- writing ----

void write_track(json::Writer& w, const TrackMeta& t) {
  w.begin_object();
  if (!t.title.empty()) {
    w.key("title");
    w.string(t.title);
  }
  if (t.drop) {
    w.key("drop");
    w.boolean(true);
  }
  w.end_object();
}

bool worth_writing(const TrackMeta& t) { return !t.title.empty() || t.drop; }

// A non-finite float would be written as null, which no reader of the document
// accepts: one such setting would make every later load of the folder fail.
// The setting's default is written in its place.
float finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

void write_edit(json::Writer& w, const RecordingEdit& e) {
  const DetectParams defaults;
  w.begin_object();
  w.key("status");
  w.string(velmorin_core::status_name(e.status));
  w.key("detect");
  w.begin_object();
  w.key("threshold_db");
  w.f32(finite_or(e.detect.threshold_db, defaults.threshold_db));
  w.key("min_silence_secs");
  w.f32(finite_or(e.detect.min_silence_secs, defaults.min_silence_secs));
  w.key("min_track_secs");
  w.f32(finite_or(e.detect.min_track_secs, defaults.min_track_secs));
  w.end_object();
  w.key("detected");
  w.boolean(e.detected);
  if (worth_writing(e.head)) {
    w.key("head");
    write_track(w, e.head);
  }
  w.key("splits");
  w.begin_array();
  for (const auto& s : e.splits) {
    w.begin_object();
    w.key("at");
    w.u64(s.at);
    w.key("state");
    w.string(kSplitStates[static_cast<size_t>(s.state)]);
    // A length that is not finite is no length: it is left out, as none.
    if (s.silence_secs && std::isfinite(*s.silence_secs)) {
      w.key("silence_secs");
      w.f32(*s.silence_secs);
    }
    if (worth_writing(s.track)) {
      w.key("track");
      write_track(w, s.track);
    }
    w.end_object();
  }
  w.end_array();
  if (!e.silences.empty()) {
    w.key("silences");
    w.begin_array();
    for (const auto& s : e.silences) {
      w.begin_object();
      w.key("start");
      w.u64(s.start);
      w.key("end");
      w.u64(s.end);
      if (s.keep) {
        w.key("keep");
        w.boolean(true);
      }
      w.end_object();
    }
    w.end_array();
  }
  w.key("silences_detected");
  w.boolean(e.silences_detected);
  w.end_object();
}

void write_settings(json::Writer& w, const ExportSettings& s) {
  w.begin_object();
  w.key("naming");
  w.string(s.naming);
  w.key("profile");
  w.begin_object();
  w.key("kind");
  w.string(kProfileKinds[static_cast<size_t>(s.profile.kind)]);
  switch (own_field(s.profile.kind)) {
    case ProfileField::Quality:
      w.key("quality");
      w.u64(s.profile.quality);
      break;
    case ProfileField::Kbps:
      w.key("kbps");
      w.u64(s.profile.kbps);
      break;
    case ProfileField::None: break;
  }
  w.end_object();
  // A target that is not finite is no loudness to reach: the setting's
  // default, no normalisation, is written in its place.
  const bool normalized = s.normalize.kind != Normalize::Kind::Off && std::isfinite(s.normalize.target);
  w.key("normalize");
  w.begin_object();
  w.key("mode");
  w.string(kNormalizeModes[static_cast<size_t>(normalized ? s.normalize.kind : Normalize::Kind::Off)]);
  if (normalized) {
    w.key("target");
    w.f32(s.normalize.target);
  }
  w.end_object();
  if (s.denoise != Denoise::Off) {
    w.key("denoise");
    w.string(kDenoiseNames[static_cast<size_t>(s.denoise)]);
  }
  w.key("video");
  w.begin_object();
  w.key("kind");
  w.string("mp4");
  w.key("crf");
  w.u64(s.video.crf);
  w.end_object();
  w.end_object();
}

// ---- reading ----

json::Expected<TrackMeta> read_track(json::Reader& r) {
  TrackMeta t;
  json::Fields fields{"title", "drop"};
  auto read = r.read_object("struct TrackMeta", [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
    auto i = fields.take(key);
    if (!i) return std::unexpected(i.error());
    if (*i == 0) return json::assign(t.title, r.read_string());
    if (*i == 1) return json::assign(t.drop, r.read_bool());
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return t;
}

// A setting stored as null was a non-finite value that an earlier version
// wrote out; it reads as the setting's default, so that the document, and
// everything decided in it, opens again.
json::Expected<void> read_setting(json::Reader& r, float& into, float fallback) {
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    into = fallback;
    return {};
  }
  return json::assign(into, r.read_f32());
}

json::Expected<DetectParams> read_detect(json::Reader& r) {
  const DetectParams defaults;
  DetectParams d;
  json::Fields fields{"threshold_db", "min_silence_secs", "min_track_secs"};
  auto read = r.read_object(
      "struct DetectParams",
      [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
        auto i = fields.take(key);
        if (!i) return std::unexpected(i.error());
        switch (*i) {
          case 0: return read_setting(r, d.threshold_db, defaults.threshold_db);
          case 1: return read_setting(r, d.min_silence_secs, defaults.min_silence_secs);
          case 2: return read_setting(r, d.min_track_secs, defaults.min_track_secs);
          default: return {};
        }
      },
      [&] { return fields.require({"threshold_db", "min_silence_secs", "min_track_secs"}); });
  if (!read) return std::unexpected(read.error());
  return d;
}

json::Expected<Split> read_split(json::Reader& r) {
  Split s;
  json::Fields fields{"at", "state", "silence_secs", "track"};
  auto read = r.read_object(
      "struct Split",
      [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
        auto i = fields.take(key);
        if (!i) return std::unexpected(i.error());
        switch (*i) {
          case 0: return json::assign(s.at, r.read_u64());
          case 1: {
            auto state = r.read_variant(kSplitStates);
            if (!state) return std::unexpected(state.error());
            s.state = static_cast<SplitState>(*state);
            return {};
          }
          case 2: {
            auto null = r.read_null();
            if (!null) return std::unexpected(null.error());
            if (*null) {
              s.silence_secs.reset();
              return {};
            }
            return json::assign(s.silence_secs, r.read_f32());
          }
          case 3: return json::assign(s.track, read_track(r));
          default: return {};
        }
      },
      [&] { return fields.require({"at", "state"}); });
  if (!read) return std::unexpected(read.error());
  return s;
}

json::Expected<Silence> read_silence(json::Reader& r) {
  Silence s;
  json::Fields fields{"start", "end", "keep"};
  auto read = r.read_object(
      "struct Silence",
      [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
        auto i = fields.take(key);
        if (!i) return std::unexpected(i.error());
        switch (*i) {
          case 0: return json::assign(s.start, r.read_u64());
          case 1: return json::assign(s.end, r.read_u64());
          case 2: return json::assign(s.keep, r.read_bool());
          default: return {};
        }
      },
      [&] { return fields.require({"start", "end"}); });
  if (!read) return std::unexpected(read.error());
  return s;
}

template <class T, class ReadOne>
json::Expected<std::vector<T>> read_list(json::Reader& r, ReadOne read_one) {
  std::vector<T> out;
  auto read = r.read_array("a sequence", [&](json::Reader& r) -> json::Expected<void> {
    auto item = read_one(r);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

json::Expected<RecordingEdit> read_edit(json::Reader& r) {
  RecordingEdit e;
  json::Fields fields{"status", "detect", "detected", "head", "splits", "silences", "silences_detected"};
  auto read = r.read_object("struct RecordingEdit", [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
    auto i = fields.take(key);
    if (!i) return std::unexpected(i.error());
    switch (*i) {
      case 0: {
        auto status = r.read_variant(velmorin_core::kStatusNames);
        if (!status) return std::unexpected(status.error());
        e.status = static_cast<velmorin_core::Status>(*status);
        return {};
      }
      case 1: return json::assign(e.detect, read_detect(r));
      case 2: return json::assign(e.detected, r.read_bool());
      case 3: return json::assign(e.head, read_track(r));
      case 4: return json::assign(e.splits, read_list<Split>(r, read_split));
      case 5: return json::assign(e.silences, read_list<Silence>(r, read_silence));
      case 6: return json::assign(e.silences_detected, r.read_bool());
      default: return {};
    }
  });
  if (!read) return std::unexpected(read.error());
  // Every operation on an edit, the tracks and the export plan rely on the
  // splits being in frame order, never two at one frame; a document edited by
  // hand or by another program may hold them in any order. Of equal frames the
  // first in the document is kept.
  std::stable_sort(e.splits.begin(), e.splits.end(), [](const Split& a, const Split& b) { return a.at < b.at; });
  e.splits.erase(std::unique(e.splits.begin(), e.splits.end(),
                             [](const Split& a, const Split& b) { return a.at == b.at; }),
                 e.splits.end());
  return e;
}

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

json::Expected<Profile> read_profile(json::Reader& r) {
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

json::Expected<Normalize> read_normalize(json::Reader& r) {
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

json::Expected<VideoProfile> read_video(json::Reader& r) {
  auto tagged = r.read_tagged("internally tagged enum VideoProfile", "kind", kVideoKinds);
  if (!tagged) return std::unexpected(tagged.error());
  auto crf = variant_field<std::uint8_t>(*tagged, "crf", json::to_u8);
  if (!crf) return std::unexpected(crf.error());
  return VideoProfile{*crf};
}

json::Expected<ExportSettings> read_settings(json::Reader& r) {
  ExportSettings s;
  json::Fields fields{"naming", "profile", "normalize", "denoise", "video"};
  auto read = r.read_object(
      "struct ExportSettings",
      [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
        auto i = fields.take(key);
        if (!i) return std::unexpected(i.error());
        switch (*i) {
          case 0: return json::assign(s.naming, r.read_string());
          case 1: return json::assign(s.profile, read_profile(r));
          case 2: return json::assign(s.normalize, read_normalize(r));
          case 3: {
            auto d = r.read_variant(kDenoiseNames);
            if (!d) return std::unexpected(d.error());
            s.denoise = static_cast<Denoise>(*d);
            return {};
          }
          case 4: return json::assign(s.video, read_video(r));
          default: return {};
        }
      },
      [&] { return fields.require({"naming"}); });
  if (!read) return std::unexpected(read.error());
  return s;
}

json::Expected<Cutlist> read_cutlist(json::Reader& r) {
  Cutlist c;
  json::Fields fields{"version", "export", "recordings"};
  auto read = r.read_object(
      "struct Cutlist",
      [&](std::string_view key, json::Reader& r) -> json::Expected<void> {
        auto i = fields.take(key);
        if (!i) return std::unexpected(i.error());
        switch (*i) {
          case 0: return json::assign(c.version, r.read_u32());
          case 1: return json::assign(c.export_, read_settings(r));
          case 2:
            // A file name given twice keeps its later entry.
            return r.read_object("a map", [&](std::string_view name, json::Reader& r) -> json::Expected<void> {
              std::string key(name);
              auto e = read_edit(r);
              if (!e) return std::unexpected(e.error());
              c.recordings.insert_or_assign(std::move(key), std::move(*e));
              return {};
            });
          default: return {};
        }
      },
      [&] { return fields.require({"version", "recordings"}); });
  if (!read) return std::unexpected(read.error());
  return c;
}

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
  w.begin_object();
  w.key("version");
  w.u64(version);
  w.key("export");
  write_settings(w, export_);
  w.key("recordings");
  w.begin_object();
  for (const auto& [name, edit] : recordings) {
    w.key(name);
    write_edit(w, edit);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

runtime::Result<Cutlist> Cutlist::from_json(std::string_view bytes) {
  return json::read_document<Cutlist>(bytes, read_cutlist);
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
  // Each save has a temporary name of its own, so the window and the assistant
  // server saving at the same moment cannot write into one file.
  if (auto written = runtime::fs::write_atomic(folder / kFileName, to_json()); !written) return written;
  const auto legacy = folder / kLegacyFileName;
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return runtime::fail_errno(errno);
  return {};
}

}  // namespace velmorin_core::cutlist
