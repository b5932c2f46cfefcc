/*
 * Serves the assistant's tools: it turns a tool name and JSON arguments into work on recordings
 * and returns a JSON view or an error message. A call enters at call(), which finds the tool in
 * kTools through run(); the tools on a recording first check its path with Rec::from. Edits to a
 * recording go through Rec::change_with, which tries them on a copy and then repeats them under
 * the folder's cutlist lock, so several writers can share that file. Views are built afterwards
 * from a fresh read of the scan and the cutlist, not from what the change held in memory. The
 * schemas and the parsers mostly read the same tables of offered choices, so what the assistant is
 * told and what is accepted stay in step.
 */
#include "app/mcp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "app/cleaning.hpp"
#include "app/download.hpp"
#include "app/exporting.hpp"
#include "app/library.hpp"
#include "app/prefs.hpp"
#include "app/review.hpp"
#include "app/saving.hpp"
#include "core/detect.hpp"
#include "core/recording.hpp"
#include "core/time.hpp"
#include "core/tracklist.hpp"
#include "runtime/number.hpp"
#include "runtime/text.hpp"

namespace velmorin::mcp {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ex = velmorin_core::export_;

// The text names list_recordings and edit_splits as kTools spells them, so renaming either tool
// means changing it here too.
const std::string_view kInstructions =
    "Velmorin splits long recordings (MP3, WAV, or the sound of an MP4/MOV video) into tracks at silences, then "
    "exports one file per track. A recording is named by its absolute path. Start with list_recordings, which "
    "defaults to the folder open in the Velmorin window. Suggested splits are unreviewed: tell the user where they "
    "fall and let them confirm, or confirm them when asked (edit_splits). Times are in seconds. Recordings are the "
    "user's files: ask before exporting into their folders or downloading. Before calling these tools, read the "
    "velmorin skill if one is available: it has the confirmation rules, defaults and report layouts that these "
    "instructions leave out.";

namespace {

using desktop_kit::mcp::Choice;

// A recording's status as the tools' answers name it.
constexpr std::string_view status_key(velmorin_core::Status s) {
  using velmorin_core::Status;
  // There is no default case, so that a compiler with switch warnings on can point here when a
  // status is added to the enumeration.
  switch (s) {
    case Status::Todo: return "todo";
    case Status::InProgress: return "in_progress";
    case Status::Done: return "done";
    case Status::Flagged: return "flagged";
    // This key appears in answers only. kStatusChoices leaves it out, so set_status refuses
    // "exported"; that status is set by export_recording once files are written.
    case Status::Exported: return "exported";
  }
  // Reached only for a value outside the enumeration; the result is then an empty view.
  return {};
}

// The statuses set_status sets, by those names: its schema, parser and
// message all read these (the export choices' are the export's own tables).
constexpr Choice<velmorin_core::Status> kStatusChoices[] = {
    {status_key(velmorin_core::Status::Todo), velmorin_core::Status::Todo},
    {status_key(velmorin_core::Status::InProgress), velmorin_core::Status::InProgress},
    {status_key(velmorin_core::Status::Done), velmorin_core::Status::Done},
    {status_key(velmorin_core::Status::Flagged), velmorin_core::Status::Flagged},
};

// Builds the smallest useful property schema. Callers may add members to the result, as
// export_schema does with an enum.
json described(std::string_view type, std::string_view description) {
  return {{"type", std::string(type)}, {"description", std::string(description)}};
}

// The offered profiles' names as the assistant's texts list them: the
// lossless choices first, then the MP3 ones from the best, "or" before the
// last; `note` follows the first name.
std::string profile_names(std::string_view note) {
  std::vector<std::string_view> names;
  // Two passes over one table: the first takes the entries that are not MP3, the second the MP3
  // ones. Within a pass the table's own order is kept, so "from the best" holds as long as the
  // table lists them that way.
  for (const bool mp3 : {false, true}) {
    for (const auto& offered : ex::kOfferedProfiles) {
      if (ex::is_mp3(offered.profile.kind) == mp3) names.push_back(offered.name);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names a, b and c and the note " (x)" the text grows as "a (x)", "a (x), b", "a
    // (x), b or c". A single name gets neither a comma nor "or".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
    if (i == 0) out += note;
  }
  return out;
}

// What a loudness mode's targets do, as the normalize argument's description
// says after their names.
std::string_view mode_note(ex::Normalize::Kind kind) {
  // The empty text for Off matters: normalize_names appends the result unconditionally, right
  // after the names of the mode.
  switch (kind) {
    case ex::Normalize::Kind::Off: return "";
    case ex::Normalize::Kind::Album: return " (one gain for the whole recording)";
    case ex::Normalize::Kind::Track: return " (each track to that LUFS)";
  }
  return "";
}

// The offered loudness targets' names, those of one mode together with what
// they do: "off, album:-14 or album:-16 (one gain ...), track:-14 or ...".
std::string normalize_names() {
  std::string out;
  const auto& table = ex::kOfferedNormalizes;
  // Each round takes one run of neighbouring entries with the same mode: with off, album:-14,
  // album:-16 the first round covers index 0 and the second indexes 1 and 2. Entries of one mode
  // must therefore stand together in the table, or the mode and its note would be listed twice.
  for (std::size_t first = 0; first < table.size();) {
    const auto kind = table[first].value.kind;
    std::vector<std::string_view> names;
    std::size_t end = first;
    for (; end < table.size() && table[end].value.kind == kind; ++end) names.push_back(table[end].name);
    if (first > 0) out += ", ";
    out += desktop_kit::mcp::one_of(names);
    out += mode_note(kind);
    first = end;
  }
  return out;
}

// The required names are an array even when only one is given. They only tell the assistant what
// to send; the handlers check the arguments again themselves.
json schema(json properties, std::initializer_list<std::string_view> required_names) {
  json out = {{"type", "object"}, {"properties", std::move(properties)}};
  json req = json::array();
  for (std::string_view r : required_names) req.push_back(std::string(r));
  out["required"] = std::move(req);
  return out;
}

// Lets the parsers take a word in whatever case and with blanks around it. The result is a new
// string, so a view into it must not outlive it.
std::string trimmed_lower(std::string_view text) { return runtime::text::to_lower(runtime::text::trim(text)); }

}  // namespace

// The record is built on the first call, by an initialisation the language makes thread-safe, and
// lives until the program ends, so the returned reference can be kept. It takes the tool list from
// catalogue(), which means a new entry in kTools appears here without further work.
const desktop_kit::mcp::Server& server() {
  static const desktop_kit::mcp::Server record{
      .name = "velmorin",
      .version = VELMORIN_VERSION,
      .instructions = std::string(kInstructions),
      .tools = catalogue(),
      .library = true,
  };
  return record;
}

namespace {

// --- the tools' input schemas ------------------------------------------------

const json& path_property() {
  // One shared value, copied into each schema that uses it.
  static const json path = {{"type", "string"}};
  return path;
}

// The same shape serves "confirm" and "remove". The minimum is a hint to the caller; split_ids
// does the real check against the number of splits the recording has.
json split_ids_property() {
  return {{"type", "array"},
          {"items", {{"type", "integer"}, {"minimum", 0}}},
          {"description", "Split ids, as get_recording lists them."}};
}

// Built by hand and not with schema(), as nothing is required: without a folder the handler falls
// back to the last one opened.
json list_recordings_schema() {
  return {{"type", "object"},
          {"properties",
           {{"folder", described("string", "Absolute path. Defaults to the folder open in the Velmorin window.")}}}};
}

json path_only_schema() { return schema({{"path", path_property()}}, {"path"}); }

// The ranges the handler accepts are not stated here: detect clamps a value outside them instead
// of refusing it. The defaults are plain text, so they must be changed by hand along with the
// detection's own.
json detect_schema() {
  return schema({{"path", path_property()},
                 {"threshold_db", described("number", "Quieter than this counts as silence (dBFS; default -45). "
                                                      "Raise it (e.g. -35) for a noisy room.")},
                 {"min_silence_secs", described("number", "Shortest silence that splits (default 1.5).")},
                 {"min_track_secs",
                  described("number", "Shortest track: closer suggestions keep the longer silence (default 30).")}},
                {"path"});
}

// The snap distance in the description is formatted from kSnapRadius, the constant snapped() uses,
// so the text follows a change of the radius.
json edit_splits_schema() {
  const json move_item = {{"type", "object"},
                          {"properties", {{"id", {{"type", "integer"}}}, {"to", described("number", "Seconds.")}}},
                          {"required", {"id", "to"}}};
  return schema({{"path", path_property()},
                 {"confirm", split_ids_property()},
                 {"confirm_all", described("boolean", "Confirm every suggested split.")},
                 {"remove", split_ids_property()},
                 {"move", {{"type", "array"}, {"items", move_item}}},
                 {"add",
                  {{"type", "array"},
                   {"items", {{"type", "number"}}},
                   {"description", "New confirmed splits, in seconds."}}},
                 {"snap", described("boolean", fmt::format("Move added and moved splits to the quietest point "
                                                           "within {} s. Default true.",
                                                           runtime::display_float(kSnapRadius)))}},
                {"path"});
}

// Track numbers start at 1 here, while split ids start at 0. Only the number is required, so an
// entry can change the title, the keep flag or both.
json set_tracks_schema() {
  const json track_item = {
      {"type", "object"},
      {"properties",
       {{"track", {{"type", "integer"}, {"minimum", 1}}},
        {"title", described("string", "Empty clears it (the file is then called Track N).")},
        {"keep", described("boolean", "false leaves it out of the export.")}}},
      {"required", {"track"}}};
  return schema({{"path", path_property()}, {"tracks", {{"type", "array"}, {"items", track_item}}}},
                {"path", "tracks"});
}

json paste_tracklist_schema() {
  return schema({{"path", path_property()}, {"text", {{"type", "string"}}}}, {"path", "text"});
}

json set_status_schema() {
  return schema({{"path", path_property()}, {"status", desktop_kit::mcp::enum_schema(kStatusChoices)}},
                {"path", "status"});
}

json export_schema() {
  // The denoise property has its own long description, so only the list of names is taken from
  // enum_schema; the table stays the one source for them.
  json denoise_schema = described(
      "string",
      "Takes steady background noise (hiss, hum, room tone) out of the sound. For a recording it is learned from its "
      "quietest moments and needs a re-encoding profile; a video's clips follow the noise as they play. Stronger "
      "takes out more and colours the sound more. Defaults to the choice in the window's export bar.");
  denoise_schema["enum"] = desktop_kit::mcp::enum_schema(ex::kOfferedDenoises)["enum"];
  json video_schema = desktop_kit::mcp::enum_schema(ex::kOfferedVideos, "For a video's clips.");
  return schema({{"path", path_property()},
                 {"profile", described("string", profile_names(" (a copy, no re-encoding)") + ".")},
                 {"normalize", described("string", normalize_names() + ". Needs a re-encoding profile.")},
                 {"denoise", std::move(denoise_schema)},
                 {"video_quality", std::move(video_schema)}},
                {"path"});
}

json download_schema() {
  return schema({{"url", {{"type", "string"}}}, {"video", described("boolean", "The video too, not only its sound.")}},
                {"url"});
}

}  // namespace

// --- argument parsers ------------------------------------------------------

Parsed<std::string> text(const json& arguments, std::string_view name) {
  return desktop_kit::mcp::required(arguments, name);
}

// Blanks and hyphens inside the word become underscores, so " In-Progress " is trimmed and lowered
// to "in-progress" and then matches "in_progress". The refusal quotes the word as it was given,
// not as rewritten.
Parsed<velmorin_core::Status> status(std::string_view given) {
  std::string word = trimmed_lower(given);
  for (char& c : word) {
    if (c == ' ' || c == '-') c = '_';
  }
  if (word == "to_do") return velmorin_core::Status::Todo;
  if (auto status = desktop_kit::mcp::choice_of(kStatusChoices, word)) return *status;
  return std::unexpected(
      fmt::format("status is {}, not {}", desktop_kit::mcp::choice_names(kStatusChoices), given));
}

Parsed<ex::Denoise> denoise(std::string_view given) {
  if (auto d = desktop_kit::mcp::choice_of(ex::kOfferedDenoises, runtime::text::trim(given))) return *d;
  return std::unexpected(
      fmt::format("no denoise {}; use {}", given, desktop_kit::mcp::choice_names(ex::kOfferedDenoises)));
}

// Accepts a name without a target, or a mode and a number around a colon, and returns one of the
// offered table's own entries. "Track:-14.0" is lowered, split into "track" and "-14.0", parsed to
// -14 and matched against the entry with that mode and target, if there is one.
Parsed<ex::Normalize> normalize(std::string_view given) {
  const std::string word = trimmed_lower(given);
  const auto refused = [&] {
    return std::unexpected(
        fmt::format("no normalize {}; use {}", word, desktop_kit::mcp::choice_names(ex::kOfferedNormalizes)));
  };
  const size_t colon = word.find(':');
  // Without a colon only the entries that need no target can match, so a bare "album" is refused:
  // it does not say how loud.
  if (colon == std::string::npos) {
    for (const auto& offered : ex::kOfferedNormalizes) {
      if (offered.value.kind == ex::Normalize::Kind::Off && offered.name == word) return offered.value;
    }
    return refused();
  }
  // A target is a number however it is spelled ("album: -1.4e1").
  const std::string_view mode = std::string_view(word).substr(0, colon);
  // Both signs are allowed since the targets are negative numbers. Trimming lets a blank follow
  // the colon.
  const auto target = runtime::parse_number<float>(runtime::text::trim(std::string_view(word).substr(colon + 1)),
                                                  runtime::Sign::PlusMinus);
  if (!target) return refused();
  for (const auto& offered : ex::kOfferedNormalizes) {
    const ex::Normalize& n = offered.value;
    // The target is compared exactly, so a number between two offered ones is refused and not
    // rounded to the nearer. Off entries are passed over because their target means nothing.
    if (n.kind != ex::Normalize::Kind::Off && ex::mode_name(n.kind) == mode && n.target == *target) return n;
  }
  return refused();
}

Parsed<ex::VideoProfile> video_quality(std::string_view given) {
  if (auto video = desktop_kit::mcp::choice_of(ex::kOfferedVideos, trimmed_lower(given))) return *video;
  return std::unexpected(
      fmt::format("video_quality is {}, not {}", desktop_kit::mcp::choice_names(ex::kOfferedVideos), given));
}

// A name is read in two ways: as an offered name, and as a format with a number that is turned
// into a profile and compared with the offered ones. So "mp3-0320" gives the same profile as
// "mp3-320", and either is accepted only if the table offers that profile.
Parsed<ex::Profile> profile(std::string_view given) {
  const std::string word = trimmed_lower(given);
  const std::string_view w = word;
  std::optional<ex::Profile> named;
  // Plain "wav" is shorthand for the wav16 profile, whatever fuller name the table gives it.
  if (w == "wav") {
    named = ex::Profile::wav16();
  } else if (w.starts_with("mp3-v")) {
    // This prefix has to be tested before the shorter "mp3-", which such a name also starts with;
    // in the other order the "v" would be handed to the number parser.
    if (auto q = runtime::parse_number<std::uint8_t>(w.substr(5), runtime::Sign::Plus)) named = ex::Profile::mp3_vbr(*q);
  } else if (w.starts_with("mp3-")) {
    if (auto kbps = runtime::parse_number<std::uint16_t>(w.substr(4), runtime::Sign::Plus)) named = ex::Profile::mp3_cbr(*kbps);
  }
  for (const auto& offered : ex::kOfferedProfiles) {
    // The table has the last word: a well-formed name for a profile that is not offered leaves the
    // loop without a match and is refused below.
    if (offered.name == w || (named && offered.profile == *named)) return offered.profile;
  }
  return std::unexpected(fmt::format("no profile {}; use {}", word, profile_names("")));
}

// --- the recording a call names, and the views of recordings ---------------

namespace {

// Frames as seconds rounded to whole milliseconds.
double seconds(std::uint64_t frames, std::uint32_t rate) {
  // A rate of 0 is treated as 1 so that the division gives a finite number. At 44100 frames a
  // second, 66150 frames give 1.5 and 1000 frames give 0.023.
  const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
  return std::round(static_cast<double>(frames) / r * 1000.0) / 1000.0;
}

std::string time_text(double secs) { return velmorin_core::time::fmt_precise(secs); }

std::string_view kind_of(const fs::path& path) { return velmorin_core::is_video(path) ? "video" : "audio"; }

using runtime::text::lossy_utf8;

}  // namespace

// Checks the path step by step and fills in the three fields the other methods rely on: the path,
// its folder, where the cutlist lies, and the key, under which the cutlist stores the recording. A
// Rec that comes from here named a regular file at the time of the call; the file can still go
// away later, so the later steps report their own errors.
Parsed<Rec> Rec::from(const json& arguments) {
  auto given = text(arguments, "path");
  if (!given) return std::unexpected(given.error());
  Rec rec;
  rec.path = fs::path(*given);
  // A relative path would be resolved against the server's own working directory, which the caller
  // cannot see.
  if (!rec.path.is_absolute()) return std::unexpected(std::string("path must be absolute"));
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while a folder or a
  // device is refused.
  if (::stat(rec.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a file", *given));
  }
  if (!velmorin_core::is_recording(rec.path)) {
    return std::unexpected(fmt::format("{} is not a recording Velmorin opens (MP3, WAV, MP4, M4V, MOV)", *given));
  }
  if (!rec.path.has_parent_path() || rec.path.parent_path() == rec.path) {
    return std::unexpected(std::string("the recording has no folder"));
  }
  rec.folder = rec.path.parent_path();
  // The key comes from the same name() that list uses to look up its entries, so both find the
  // same cutlist entry.
  rec.key = velmorin_core::Recording{rec.path}.name();
  return rec;
}

// Goes through load_or_scan with the running call's stop predicate, so that a long scan can be
// given up when the call is stopped. The error names the file, with bytes that are not UTF-8
// replaced, since the text ends up in JSON.
Parsed<velmorin_audio::scan::Scan> Rec::scan() const {
  auto scanned = velmorin_audio::scan::load_or_scan(path, {}, desktop_kit::mcp::call_stop().predicate());
  if (!scanned) return std::unexpected(fmt::format("could not read {}: {}", lossy_utf8(path), scanned.error()));
  return std::move(*scanned);
}

// Reads the file on each call and keeps nothing, so a caller sees what other writers have saved up
// to then. The result is a private copy: changing it has no effect until it is saved.
Parsed<velmorin_core::cutlist::Cutlist> Rec::cutlist() const {
  auto loaded = velmorin_core::cutlist::Cutlist::load(folder);
  if (!loaded) {
    return std::unexpected(fmt::format("could not read the cutlist in {}: {}", lossy_utf8(folder), loaded.error()));
  }
  return std::move(*loaded);
}

Parsed<json> Rec::describe() const {
  auto analysis = scan();
  if (!analysis) return std::unexpected(analysis.error());
  auto document = cutlist();
  if (!document) return std::unexpected(document.error());
  const auto stored = document->recordings.find(key);
  // A recording without an entry is shown with an empty edit. Nothing is written here; the first
  // detection is saved by change_with.
  const velmorin_core::edit::RecordingEdit edit =
      stored != document->recordings.end() ? stored->second : velmorin_core::edit::RecordingEdit{};
  // The qualification is needed: inside this member the plain name would find Rec::describe and
  // hide the namespace's function.
  return mcp::describe(path, *analysis, edit, document->export_);
}

// Builds the view purely from its arguments, without touching a file. Split ids count from 0 and
// track numbers from 1, as the editing tools expect them back.
json describe(const fs::path& path, const velmorin_audio::scan::Scan& scan,
              const velmorin_core::edit::RecordingEdit& edit, const ex::ExportSettings& settings) {
  const std::uint32_t rate = scan.info.sample_rate;
  const std::uint64_t total = scan.info.frames;
  const auto tracks = edit.tracks(total);
  const auto names = velmorin_core::edit::RecordingEdit::names(tracks);
  const auto [confirmed, suggested] = edit.counts();

  json splits = json::array();
  // The id is simply the position in the list, so ids shift whenever a split is inserted or
  // removed. They are good for one call made on this very view.
  for (size_t i = 0; i < edit.splits.size(); ++i) {
    const auto& s = edit.splits[i];
    const double at = seconds(s.at, rate);
    json entry = {{"at", at},
                  {"id", i},
                  {"state", s.state == velmorin_core::edit::SplitState::Confirmed ? "confirmed" : "suggested"},
                  {"time", time_text(at)}};
    // The length is rounded to a tenth of a second. The member is left out, not null, for a split
    // that carries no silence length.
    if (s.silence_secs) entry["silence_secs"] = static_cast<double>(std::round(*s.silence_secs * 10.0f) / 10.0f);
    splits.push_back(std::move(entry));
  }

  json track_entries = json::array();
  std::uint64_t exported = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    const double start = seconds(t.start, rate), end = seconds(t.end, rate);
    const bool is_exported = t.exported();
    if (is_exported) ++exported;
    // "length" counts the audible part, not the distance from start to end: for a track from 0 to
    // 60 s that is audible from 2 to 58 s it is 56. A track with nothing audible has length 0.
    json entry = {{"end", end},
                  {"exported", is_exported},
                  {"length", seconds(t.audible() ? t.audible_end - t.audible_start : 0, rate)},
                  {"start", start},
                  {"time", fmt::format("{} \u2013 {}", time_text(start), time_text(end))},
                  {"track", t.index + 1}};
    // "left_out" is present only on dropped tracks, so its absence means the track is kept.
    if (t.meta->drop) entry["left_out"] = true;
    if (i < names.size() && names[i]) entry["name"] = *names[i];
    // Adds the silence cut before and after the audible part; 0 to 60 s with 2 to 58 s audible
    // gives 2 + 2 = 4. Each difference is taken only when it is positive, because the frame counts
    // are unsigned and would wrap round to a huge number.
    const std::uint64_t cut = (t.audible_start > t.start ? t.audible_start - t.start : 0) +
                              (t.end > t.audible_end ? t.end - t.audible_end : 0);
    if (cut != 0) entry["silence_cut_secs"] = seconds(cut, rate);
    track_entries.push_back(std::move(entry));
  }

  const double length = seconds(total, rate);
  const bool video = velmorin_core::is_video(path);
  json view = {{"codec", scan.info.codec},
               {"detection",
                {{"min_silence_secs", static_cast<double>(edit.detect.min_silence_secs)},
                 {"min_track_secs", static_cast<double>(edit.detect.min_track_secs)},
                 {"threshold_db", static_cast<double>(edit.detect.threshold_db)}}},
               {"export", export_settings(settings, video)},
               {"kind", kind_of(path)},
               {"length", length},
               {"path", lossy_utf8(path)},
               {"splits", std::move(splits)},
               {"splits_confirmed", confirmed},
               {"splits_suggested", suggested},
               {"status", status_key(edit.status)},
               {"time", time_text(length)},
               {"tracks", std::move(track_entries)},
               {"tracks_exported", exported}};
  // A video without sound has no silences to find, so the assistant is told why the list of
  // suggestions stays empty.
  if (scan.info.no_sound) view["note"] = "This video has no sound: nothing is detected, and every split is placed by hand.";
  return view;
}

json list(const fs::path& folder, const std::vector<velmorin_core::Recording>& recordings,
          const velmorin_core::cutlist::Cutlist& cutlist) {
  json entries = json::array();
  for (const auto& r : recordings) {
    const auto stored = cutlist.recordings.find(r.name());
    const bool has = stored != cutlist.recordings.end();
    const auto [confirmed, suggested] = has ? stored->second.counts() : std::pair<size_t, size_t>{0, 0};
    entries.push_back({{"kind", kind_of(r.path)},
                       {"name", r.name()},
                       {"opened", has && stored->second.detected},
                       {"path", lossy_utf8(r.path)},
                       {"splits_confirmed", confirmed},
                       {"splits_suggested", suggested},
                       {"status", status_key(has ? stored->second.status : velmorin_core::Status::Todo)}});
  }
  // Both sets of settings are given because a folder can hold sound recordings and videos side by
  // side.
  return {{"export", {{"audio", export_settings(cutlist.export_, false)}, {"video", export_settings(cutlist.export_, true)}}},
          {"folder", lossy_utf8(folder)},
          {"recordings", std::move(entries)}};
}

// Only the format depends on the kind of recording; loudness, naming and noise settings are shared
// by both.
json export_settings(const ex::ExportSettings& settings, bool video) {
  return {{"format", video ? settings.video.label() : settings.profile.label()},
          {"loudness", settings.normalize.label()},
          {"naming", settings.naming},
          {"noise", std::string(ex::denoise_label(settings.denoise))}};
}

}  // namespace velmorin::mcp

// --- changing a recording's edit, and the tools -----------------------------

namespace velmorin::mcp {

namespace {

using velmorin_audio::scan::Scan;
using velmorin_core::edit::RecordingEdit;
using velmorin_core::edit::Split;
using velmorin_core::edit::SplitState;
using Outcome = desktop_kit::mcp::Outcome;

// The member of that name; null when the arguments are no object or lack it.
const json& arg(const json& arguments, std::string_view name) {
  // Gives the "not there" case something to refer to. Callers can test the result's type straight
  // away and can chain lookups, as with an array element that turns out not to be an object.
  // Otherwise the reference points into the arguments and lives no longer than they do.
  static const json none;
  if (!arguments.is_object()) return none;
  auto it = arguments.find(name);
  return it == arguments.end() ? none : *it;
}

// A member of another type counts as not given, so the text "true" does not switch a flag on; the
// caller's default applies.
std::optional<bool> flag(const json& arguments, std::string_view name) {
  const json& v = arg(arguments, name);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// A JSON integer of at least 0 (a number written with a fraction is none).
std::optional<std::uint64_t> whole(const json& v) {
  // The unsigned test comes first, as values above the signed 64-bit maximum fit only there. The
  // second test catches a value stored as signed, which has to be checked for a minus sign before
  // the cast.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Seconds of a time argument as a frame strictly inside the recording.
Parsed<std::uint64_t> frame_at(double secs, const Scan& scan) {
  const std::uint64_t total = scan.info.frames;
  const double frame = std::round(secs * static_cast<double>(scan.info.sample_rate));
  // Tested after rounding and written with negations, so that a NaN is refused too. For 441000
  // frames at 44100 a second, 10 s is refused as the very end, and so is 9.99999 s, which rounds
  // to frame 441000; the last frame accepted is 440999.
  if (!(frame > 0) || !(frame < static_cast<double>(total))) {
    const double rate = scan.info.sample_rate == 0 ? 1.0 : static_cast<double>(scan.info.sample_rate);
    return std::unexpected(fmt::format("{} s is not inside the recording (0 to {})", runtime::display_float(secs),
                                       time_text(static_cast<double>(total) / rate)));
  }
  return runtime::saturating_cast<std::uint64_t>(frame);
}

std::uint64_t snapped(std::uint64_t frame, const Scan& scan) {
  return velmorin_core::detect::snap(scan.loudness.db, scan.loudness.hop, scan.info.sample_rate, frame, kSnapRadius);
}

// The change that changes nothing: the first-time preparation alone.
Parsed<bool> prepare(RecordingEdit&, const Scan&) { return true; }

// The recording view as a change of its edit leaves it.
template <class F>
Outcome changed_view(const Rec& rec, F&& f) {
  // The view is read back from disk after the change, so it shows what was really stored,
  // including anything another writer saved in the meantime.
  if (auto changed = rec.change(std::forward<F>(f)); !changed) return std::unexpected(changed.error());
  return rec.describe();
}

// Runs a tool on the recording that the call's `path` names, checked before
// anything else the call gives.
template <class F>
Outcome on_recording(const json& arguments, F&& tool) {
  // The tool gets a Rec that has passed the checks along with the untouched arguments, so a bad
  // path is reported before other bad arguments.
  auto rec = Rec::from(arguments);
  if (!rec) return std::unexpected(rec.error());
  return std::forward<F>(tool)(*rec, arguments);
}

// What a job tool starts from: the analysis and the folder's cutlist once the
// recording's first detection is saved.
struct Prepared {
  Scan analysis;
  velmorin_core::cutlist::Cutlist document;
};

Parsed<Prepared> prepared(const Rec& rec) {
  // The first detection has to be saved before the cutlist is read below; the other way round, a
  // recording never opened before would reach the job without an entry. On a recording already
  // prepared this step writes nothing.
  if (auto done = rec.change(prepare); !done) return std::unexpected(done.error());
  auto analysis = rec.scan();
  if (!analysis) return std::unexpected(analysis.error());
  auto document = rec.cutlist();
  if (!document) return std::unexpected(document.error());
  return Prepared{std::move(*analysis), std::move(*document)};
}

// A folder given in the call wins over the one last opened in the window. Both go through the same
// check for an absolute path, and a cutlist that cannot be read fails the whole call, so no
// recording is shown as untouched by mistake.
Outcome list_recordings(const json& arguments) {
  fs::path folder;
  if (auto given = desktop_kit::mcp::text(arguments, "folder")) {
    folder = *given;
  } else if (auto last = state::prefs::last_folder()) {
    folder = *last;
  } else {
    return std::unexpected(std::string("no folder is open in the Velmorin window: pass folder"));
  }
  if (!folder.is_absolute()) return std::unexpected(std::string("folder must be absolute"));
  auto listed = velmorin_core::list_recordings(folder);
  if (!listed) return std::unexpected(fmt::format("could not read {}: {}", lossy_utf8(folder), listed.error()));
  auto cutlist = velmorin_core::cutlist::Cutlist::load(folder);
  if (!cutlist) {
    return std::unexpected(fmt::format("could not read the cutlist in {}: {}", lossy_utf8(folder), cutlist.error()));
  }
  std::vector<velmorin_core::Recording> recordings;
  for (fs::path& p : *listed) recordings.push_back({std::move(p)});
  return list(folder, recordings, *cutlist);
}

Outcome get_recording(const Rec& rec, const json&) {
  // The call can write: on first sight of a recording it scans the file, suggests splits and saves
  // them. Later calls find the edit unchanged and skip both the lock and the write.
  return changed_view(rec, prepare);
}

Outcome detect(const Rec& rec, const json& arguments) {
  return changed_view(rec, [&](RecordingEdit& edit, const Scan& scan) -> Parsed<bool> {
    const auto setting = [&](std::string_view name, float& stored, float low, float high) {
      const json& v = arg(arguments, name);
      // A setting that is missing or not a number keeps the value stored with the recording, so an
      // earlier call's choice carries on. Others are clamped: a threshold of -5 becomes -10.
      if (v.is_number()) stored = std::clamp(static_cast<float>(v.get<double>()), low, high);
    };
    setting("threshold_db", edit.detect.threshold_db, -90.0f, -10.0f);
    setting("min_silence_secs", edit.detect.min_silence_secs, 0.1f, 30.0f);
    setting("min_track_secs", edit.detect.min_track_secs, 0.0f, 3600.0f);
    // A result above zero is taken to mean too many splits. As the edit is a working copy,
    // returning the error drops the new settings as well as the new suggestions.
    if (review::detect_again(edit, scan) > 0) {
      return std::unexpected(fmt::format("these settings find more splits than the {} a recording may hold: raise "
                                         "min_track_secs or min_silence_secs",
                                         velmorin_core::edit::kMaxSplits));
    }
    return true;
  });
}

// Why a title the call gives is refused: it is longer than a title can be.
std::optional<std::string> overlong_title(std::string_view title, std::string_view which) {
  // Counts characters, not bytes, after trimming, so "é" counts as one and blanks at the ends cost
  // nothing. A title of exactly kMaxTitle characters is accepted.
  const std::size_t length = runtime::text::code_points(runtime::text::trim(title));
  if (length <= kMaxTitle) return std::nullopt;
  return fmt::format("{} is {} characters long; a title is at most {}", which, length, kMaxTitle);
}

Outcome set_tracks(const Rec& rec, const json& arguments) {
  const json& tracks = arg(arguments, "tracks");
  if (!tracks.is_array()) return std::unexpected(std::string("tracks is required"));
  // Title lengths need nothing from the recording, so they are checked before the change starts
  // the scan. The track number may be missing or wrong at this point; it only words the message
  // here and is checked properly below.
  for (const json& element : tracks) {
    if (const json& title = arg(element, "title"); title.is_string()) {
      const auto number = whole(arg(element, "track"));
      const std::string which = number ? fmt::format("the title of track {}", *number) : std::string("a title");
      if (auto refused = overlong_title(title.get_ref<const std::string&>(), which)) return std::unexpected(*refused);
    }
  }
  return changed_view(rec, [&](RecordingEdit& edit, const Scan&) -> Parsed<bool> {
    // Splits divide the recording, so there is always one track more than there are splits: 3
    // splits make 4 tracks.
    const std::uint64_t count = edit.splits.size() + 1;
    for (const json& element : tracks) {
      const auto number = whole(arg(element, "track"));
      if (!number) return std::unexpected(std::string("each track needs its number"));
      // Entries before the bad one have already changed the working copy, but the error throws
      // that copy away, so a call sets all its tracks or none.
      if (*number == 0 || *number > count) return std::unexpected(fmt::format("no track {}: it has {}", *number, count));
      // The first track has no split before it, so its data lies in the edit's head; a later
      // track's data lies in the split that opens it. Track 2 is splits[0] and track 4 is
      // splits[2]. The range check above keeps the index inside the list.
      velmorin_core::edit::TrackMeta& meta = *number == 1 ? edit.head : edit.splits[*number - 2].track;
      if (const json& title = arg(element, "title"); title.is_string()) {
        // An empty title is stored too, which is how a title is cleared; a title that is missing
        // or not text leaves the old one. When a track appears twice in one call, the later entry
        // wins.
        meta.title = std::string(runtime::text::trim(title.get_ref<const std::string&>()));
      }
      // The tool speaks of keeping and the edit of dropping, hence the negation. Without the flag
      // the stored choice stays.
      if (auto keep = flag(element, "keep")) meta.drop = !*keep;
    }
    return true;
  });
}

Outcome paste_tracklist(const Rec& rec, const json& arguments) {
  auto pasted = text(arguments, "text");
  if (!pasted) return std::unexpected(pasted.error());
  const std::vector<std::string> titles = velmorin_core::tracklist::parse(*pasted);
  if (titles.empty()) return std::unexpected(std::string("the tracklist has no titles in it"));
  // Every title is checked before the edit is touched, so one overlong line refuses the whole
  // list. Titles are numbered from 1 in the message, as a person would count them.
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (auto refused = overlong_title(titles[i], fmt::format("title {} of the tracklist", i + 1))) {
      return std::unexpected(*refused);
    }
  }
  // The count returned by apply travels out through change, so the answer can set it beside the
  // number of titles and show when list and tracks do not match.
  auto set = rec.change([&](RecordingEdit& edit, const Scan&) -> Parsed<std::size_t> {
    return velmorin_core::tracklist::apply(edit, titles);
  });
  if (!set) return std::unexpected(set.error());
  auto view = rec.describe();
  // The titles are already saved here; an error at this point concerns only the view.
  if (!view) return view;
  (*view)["titles_set"] = *set;
  (*view)["titles_in_tracklist"] = titles.size();
  return view;
}

// The word is parsed before the change, so a misspelt status costs no scan. The change itself
// still runs the first detection on a recording not seen before. The answer is kept short and does
// not hold the whole view.
Outcome set_status(const Rec& rec, const json& arguments) {
  auto given = text(arguments, "status");
  if (!given) return std::unexpected(given.error());
  auto wanted = status(*given);
  if (!wanted) return std::unexpected(wanted.error());
  auto set = rec.change([&](RecordingEdit& edit, const Scan&) -> Parsed<bool> {
    edit.status = *wanted;
    return true;
  });
  if (!set) return std::unexpected(set.error());
  return json{{"path", lossy_utf8(rec.path)}, {"status", status_key(*wanted)}};
}

Outcome download(const json& arguments) {
  auto link = text(arguments, "url");
  if (!link) return std::unexpected(link.error());
  // Anything that is not a web address is refused before the downloader is started.
  if (!link->starts_with("https://") && !link->starts_with("http://")) {
    return std::unexpected(std::string("url should start with https://"));
  }
  const bool video = flag(arguments, "video").value_or(false);
  // Runs to the end within this call and takes the call's stop predicate, so a stopped call can
  // end the download. Nothing is entered in a cutlist here; the note sends the assistant to
  // get_recording for that.
  auto saved = download::download_now(*link, video ? download::Kind::Video : download::Kind::Audio,
                                      desktop_kit::mcp::call_stop().predicate());
  if (!saved) return std::unexpected(fmt::format("{}", saved.error()));
  json answer = {{"note", "Call get_recording with this path to split it."}, {"path", lossy_utf8(*saved)}};
  if (saved->has_parent_path()) answer["folder"] = lossy_utf8(saved->parent_path());
  return answer;
}

}  // namespace

namespace {

// Under the folder's cutlist lock `lock`: the cutlist as the file holds it
// now, changed by `change` (which says whether it changed it) and written
// when changed. Another writer's work saved before the lock was taken is in
// what `change` is given, so none of it is replaced.
Parsed<void> under_lock(const Rec& rec, runtime::Result<runtime::fs::FileLock> lock,
                        const std::function<Parsed<bool>(velmorin_core::cutlist::Cutlist&)>& change) {
  // The lock is taken by value, so it is held until this function is done, past the save below. If
  // it could not be had, nothing is read or changed.
  if (!lock) return std::unexpected(fmt::format("could not save the cutlist: {}", lock.error()));
  auto document = rec.cutlist();
  if (!document) return std::unexpected(document.error());
  auto changed = change(*document);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Returning before the save leaves the file as it is when there is nothing new to store.
  if (!*changed) return {};
  if (auto saved = document->save(rec.folder); !saved) {
    return std::unexpected(fmt::format("could not save the cutlist: {}", saved.error()));
  }
  return {};
}

}  // namespace

// Applies a change in two rounds: once on the file as read without the lock, to find out whether
// it is refused or pointless, and then again under the lock on a fresh read. The callback can
// therefore run twice for one call, on different data the second time. It must work only from its
// arguments and must not build up state of its own between runs.
Parsed<void> Rec::change_with(const Edit& change, Wait wait) const {
  // Scanning can take long, so it is done before the lock is asked for; both rounds share its
  // result.
  auto analysis = scan();
  if (!analysis) return std::unexpected(analysis.error());
  // The change made to the recording's edit as `document` holds it; whether
  // it changed anything.
  const auto apply = [&](velmorin_core::cutlist::Cutlist& document) -> Parsed<bool> {
    const auto stored = document.recordings.find(key);
    const bool fresh = stored == document.recordings.end();
    // The work is done on a copy of the stored edit, so a refusal half-way leaves the document
    // untouched.
    RecordingEdit edit = fresh ? RecordingEdit{} : stored->second;
    // Runs before the change, so that the change sees the suggested splits even on a recording
    // that has just been met for the first time.
    review::detect_once(edit, *analysis);
    if (auto refused = change(edit, *analysis)) return std::unexpected(std::move(*refused));
    // A new entry is stored even if the change did nothing, which is what saves the first
    // detection. An existing one is stored only if it differs.
    if (!fresh && edit == stored->second) return false;
    document.recordings.insert_or_assign(key, std::move(edit));
    return true;
  };
  // Tried first on the file as it is: a refused call, or one that changes
  // nothing, neither waits for the lock nor keeps another writer waiting.
  {
    // This document is only a trial and is dropped at the end of the block; its result is never
    // saved, since another writer may get in before the lock is held.
    auto document = cutlist();
    if (!document) return std::unexpected(document.error());
    auto changed = apply(*document);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return {};
  }
  // The brief wait leaves the length to lock_cutlist; the other is handed the call's stop
  // predicate, so that waiting can end with the call.
  auto lock = wait == Wait::Briefly ? state::lock_cutlist(folder)
                                    : state::lock_cutlist(folder, desktop_kit::mcp::call_stop().predicate());
  return under_lock(*this, std::move(lock), apply);
}

// Turns ids into frame positions. A position still names the same split after others have been
// inserted or removed, while an id does not. One bad id refuses the whole list.
Parsed<std::vector<std::uint64_t>> split_ids(std::string_view name, const json& ids, const RecordingEdit& edit) {
  std::vector<std::uint64_t> positions;
  const std::size_t n = edit.splits.size();
  for (const json& element : ids) {
    const auto id = whole(element);
    if (!id) return std::unexpected(fmt::format("{} holds split ids, which are numbers", name));
    // With no splits n - 1 would wrap round to the largest number, so the range is then shown as 0
    // to 0.
    if (*id >= n) return std::unexpected(fmt::format("no split {}: it has {} (0 to {})", *id, n, n == 0 ? 0 : n - 1));
    positions.push_back(edit.splits[*id].at);
  }
  return positions;
}

Parsed<bool> edit_splits(const json& arguments, bool snap, RecordingEdit& edit, const Scan& scan) {
  // Every id names the splits as they are before this call's changes: all
  // arguments are read into positions first.
  std::vector<std::uint64_t> confirms;
  // When this flag is true the "confirm" list is not even read, so wrong ids in it are not
  // reported.
  if (flag(arguments, "confirm_all") == true) {
    for (const Split& s : edit.splits) confirms.push_back(s.at);
  } else if (const json& ids = arg(arguments, "confirm"); ids.is_array()) {
    auto positions = split_ids("confirm", ids, edit);
    if (!positions) return std::unexpected(positions.error());
    confirms = std::move(*positions);
  }
  std::vector<std::uint64_t> removals;
  if (const json& ids = arg(arguments, "remove"); ids.is_array()) {
    auto positions = split_ids("remove", ids, edit);
    if (!positions) return std::unexpected(positions.error());
    removals = std::move(*positions);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
  if (const json& list = arg(arguments, "move"); list.is_array()) {
    for (const json& m : list) {
      const auto id = whole(arg(m, "id"));
      if (!id) return std::unexpected(std::string("each move needs an id"));
      if (*id >= edit.splits.size()) return std::unexpected(fmt::format("no split {}", *id));
      const json& to = arg(m, "to");
      if (!to.is_number()) return std::unexpected(std::string("each move needs to, in seconds"));
      auto frame = frame_at(to.get<double>(), scan);
      if (!frame) return std::unexpected(frame.error());
      // Each move is kept as a pair of old and new position. Only the new one is snapped, as the
      // old one has to match the split exactly.
      moves.emplace_back(edit.splits[*id].at, snap ? snapped(*frame, scan) : *frame);
    }
  }
  std::vector<std::uint64_t> additions;
  if (const json& list = arg(arguments, "add"); list.is_array()) {
    for (const json& a : list) {
      if (!a.is_number()) return std::unexpected(std::string("add holds seconds, which are numbers"));
      auto frame = frame_at(a.get<double>(), scan);
      if (!frame) return std::unexpected(frame.error());
      additions.push_back(snap ? snapped(*frame, scan) : *frame);
    }
  }

  // Finds a split by its exact frame. Nothing is found once an earlier step of this call has moved
  // or removed it, and the steps below then pass over it.
  const auto find = [&](std::uint64_t at) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < edit.splits.size(); ++i) {
      if (edit.splits[i].at == at) return i;
    }
    return std::nullopt;
  };
  for (std::uint64_t at : confirms) {
    if (auto i = find(at)) edit.splits[*i].state = SplitState::Confirmed;
  }
  for (const auto& [from, to] : moves) {
    // move_to returns the split's index after the move, which may differ from *i because the list
    // can be reordered; the state must be set at that index. A split placed on request counts as
    // reviewed, so it becomes confirmed.
    if (auto i = find(from)) edit.splits[edit.move_to(*i, to)].state = SplitState::Confirmed;
  }
  // Looking up by position matters here: with splits at 100, 200 and 300 and ids 0 and 1 to
  // remove, 200 has moved to index 0 once 100 is gone, and removing index 1 would have taken 300.
  for (std::uint64_t at : removals) {
    if (auto i = find(at)) edit.remove(*i);
  }
  for (std::uint64_t at : additions) {
    // Two splits never share a frame through this step: a position that is already split is
    // skipped, also when two additions were snapped to the same quiet point.
    if (find(at)) continue;
    // Tested after the removals, so a full recording can swap one split for another in a single
    // call. The error discards the earlier steps too, as the edit is the caller's working copy.
    if (!edit.has_room()) {
      return std::unexpected(fmt::format("a recording holds at most {} splits", velmorin_core::edit::kMaxSplits));
    }
    edit.insert(Split{at, SplitState::Confirmed, std::nullopt, {}});
  }
  // Work on the splits counts as a start, but only for a recording still to do; done, flagged and
  // exported ones keep their status.
  if (edit.status == velmorin_core::Status::Todo) edit.status = velmorin_core::Status::InProgress;
  return true;
}

namespace {

Outcome export_recording(const Rec& rec, const json& arguments) {
  auto ready = prepared(rec);
  if (!ready) return std::unexpected(ready.error());
  auto& [analysis, document] = *ready;

  // For this export only: the folder's settings, which the window shows, stay.
  ex::ExportSettings settings = document.export_;
  std::optional<std::string> refused;
  // A setting the call gives as text replaces the folder's, unless it does
  // not parse: then the first such message is the call's answer.
  const auto given = [&](std::string_view name, auto parse, auto& setting) {
    const json& v = arg(arguments, name);
    // Once one setting has been refused the rest are not looked at, so the order of the calls
    // below decides which message is given. A value that is not text counts as not given and the
    // folder's setting applies.
    if (refused || !v.is_string()) return;
    auto parsed = parse(v.get_ref<const std::string&>());
    if (parsed) {
      setting = *parsed;
    } else {
      refused = parsed.error();
    }
  };
  given("profile", profile, settings.profile);
  given("normalize", normalize, settings.normalize);
  given("video_quality", video_quality, settings.video);
  given("denoise", denoise, settings.denoise);
  if (refused) return std::unexpected(std::move(*refused));

  std::optional<RecordingEdit> edit;
  if (auto stored = document.recordings.find(rec.key); stored != document.recordings.end()) edit = stored->second;
  // The analysis is moved into the shared pointer and must not be used after this line. The edit
  // and the settings are the snapshot read by prepared(), so changes made elsewhere during the
  // export do not affect the files.
  auto exported = exporting::export_now(rec.path, std::make_shared<const Scan>(std::move(analysis)), edit, settings,
                                        desktop_kit::mcp::call_stop().predicate());
  if (!exported) return std::unexpected(fmt::format("{}", exported.error()));
  // The tracks are written: their export is recorded, however long another
  // writer keeps the cutlist, and a call that cannot record it says what it did.
  auto marked = rec.record([](RecordingEdit& e, const Scan&) -> Parsed<bool> {
    // Only the status is touched, on the edit as it is in the cutlist by then, so splits or titles
    // changed while the export ran are kept.
    e.status = velmorin_core::Status::Exported;
    return true;
  });
  if (!marked) {
    const std::size_t n = exported->files.size();
    return std::unexpected(fmt::format("exported {} track{} into {}, but {}", n, n == 1 ? "" : "s",
                                       lossy_utf8(exported->folder), marked.error()));
  }

  json files = json::array();
  for (const fs::path& f : exported->files) files.push_back(lossy_utf8(f));
  return json{{"files", std::move(files)},
              {"folder", lossy_utf8(exported->folder)},
              {"format", velmorin_core::is_video(rec.path) ? settings.video.label() : settings.profile.label()},
              {"loudness", settings.normalize.label()},
              {"noise", std::string(ex::denoise_label(settings.denoise))}};
}

Outcome cleaned_copy(const Rec& rec, const json&) {
  auto ready = prepared(rec);
  if (!ready) return std::unexpected(ready.error());
  auto& [analysis, document] = *ready;

  const auto stored = document.recordings.find(rec.key);
  const RecordingEdit edit = stored != document.recordings.end() ? stored->second : RecordingEdit{};
  const std::uint64_t total = analysis.info.frames;
  // Checked before anything is written: without a skipped range the copy would just repeat the
  // original.
  if (edit.skipped(total).empty()) {
    return std::unexpected(
        std::string("nothing is cut in this recording yet: no silence at the tracks' edges and no track left out"));
  }
  // Gives the frame ranges to keep and an edit that fits the shortened copy. No ranges means that
  // each track was left out, and an empty file is refused.
  auto [ranges, copy_edit] = edit.cleaned(total);
  if (ranges.empty()) return std::unexpected(std::string("every track is left out: there is nothing to keep"));

  const fs::path copy = cleaning::cleaned_path(rec.path);
  // A video's copy uses the quality from the folder's export settings. Progress goes nowhere, as
  // the call has nobody to show it to, but the call can still be stopped.
  auto offset = cleaning::write_cleaned(rec.path, analysis, ranges, copy, velmorin_core::is_video(rec.path),
                                        document.export_.video.crf, [](float) {},
                                        desktop_kit::mcp::call_stop().predicate());
  if (!offset) return std::unexpected(fmt::format("{}", offset.error()));
  // The writer reports by how many frames positions in the finished file are shifted; with an
  // offset of 1000 a split at 44100 becomes 45100. This has to happen before the edit is stored,
  // or the splits would lie off the real track edges.
  for (Split& s : copy_edit.splits) s.at += *offset;

  // The copy joins the folder's cutlist with its splits and titles, in the
  // file as it is under the lock, waited for as long as another writer keeps
  // it: a copy left out of the cutlist would be made again by the next call.
  auto recorded = under_lock(rec, state::lock_cutlist(rec.folder, desktop_kit::mcp::call_stop().predicate()),
                             [&](velmorin_core::cutlist::Cutlist& document) -> Parsed<bool> {
                               // The parameter hides the outer document on purpose of use: the
                               // entry must go into the cutlist read under the lock, not into the
                               // older snapshot. An entry left by an earlier copy of the same name
                               // is replaced.
                               document.recordings.insert_or_assign(velmorin_core::key_of(copy), copy_edit);
                               return true;
                             });
  if (!recorded) {
    // The copy is already on disk, so the message says where it is as well as what failed.
    return std::unexpected(fmt::format("wrote the cleaned copy {}, but {}", lossy_utf8(copy), recorded.error()));
  }
  return json{{"note", "The copy keeps the tracks and their titles; get_recording shows it."},
              {"path", lossy_utf8(copy)}};
}

}  // namespace

Outcome export_(const json& arguments) { return on_recording(arguments, export_recording); }

Outcome apply_cuts(const json& arguments) { return on_recording(arguments, cleaned_copy); }

namespace {

Outcome edit_splits_tool(const Rec& rec, const json& arguments) {
  // Snapping is the default; only an explicit false places splits at the exact time given.
  const bool snap = flag(arguments, "snap").value_or(true);
  return changed_view(rec,
                      [&](RecordingEdit& edit, const Scan& scan) { return edit_splits(arguments, snap, edit, scan); });
}

// A tool on the recording the call's `path` names, as a table entry runs it.
template <auto kTool>
Outcome on_path(const json& arguments) {
  // Turns a tool that takes a Rec into a function of the arguments alone, the shape the table's
  // handlers share. As the tool is a template argument, each one gets its own plain function.
  return on_recording(arguments, kTool);
}

// The recording tools in catalogue order: what the assistant is told of each,
// what runs it, and whether its success mirrors the recording's folder into
// the library. A new tool is one entry here.
using desktop_kit::mcp::Tool;

// The last field makes call() mirror the folder after a success. It finds that folder through the
// "path" argument, so setting it on a tool without one would have no effect. Handlers that check
// their own arguments are entered directly, the others through on_path.
const std::array kTools = {
    Tool{"list_recordings",
         "The recordings in a folder (MP3, WAV, MP4, M4V, MOV), with each one's status and how many splits it has, "
         "and the folder's export settings.",
         list_recordings_schema, list_recordings, false},
    Tool{"get_recording",
         "One recording: its length, its splits (suggested or confirmed) and its tracks with their times, titles "
         "and whether each is exported. Scans the file and suggests splits at silences the first time.",
         path_only_schema, on_path<get_recording>, false},
    Tool{"detect",
         "Suggests splits again with new silence settings. Confirmed splits stay; the unreviewed suggestions are "
         "replaced.",
         detect_schema, on_path<detect>, false},
    Tool{"edit_splits",
         "Confirms, moves, removes and adds splits, in one go. Split ids are the ones get_recording returned before "
         "this call. Returns the recording as it is after.",
         edit_splits_schema, on_path<edit_splits_tool>, true},
    Tool{"set_tracks",
         "Sets track titles, and leaves tracks out of the export or puts them back. Tracks are numbered as "
         "get_recording lists them, left-out ones included.",
         set_tracks_schema, on_path<set_tracks>, true},
    Tool{"paste_tracklist",
         "Gives the exported tracks the titles in a pasted tracklist, one per line, in order. Numbering and times "
         "on each line (\"1. Intro (4:32)\") are removed. Left-out tracks get none.",
         paste_tracklist_schema, on_path<paste_tracklist>, true},
    Tool{"set_status",
         "Marks a recording to do, in progress, done or flagged, as the dot in the window's file list shows it.",
         set_status_schema, on_path<set_status>, false},
    Tool{"export",
         "Writes one file per kept track into a folder named after the recording, next to it, with title, album "
         "and track tags; a video's tracks are MP4 clips. Uses the folder's export settings unless given here "
         "(just for this export).",
         export_schema, export_, true},
    Tool{"apply_cuts",
         "Writes a copy of the recording without its cut silence and left-out tracks, next to it (\"name "
         "(cleaned).wav\", or .mp4 for a video), with the tracks' titles carried over. The original is not "
         "touched.",
         path_only_schema, apply_cuts, true},
    Tool{"download",
         "Downloads a recording from a URL (YouTube or another site yt-dlp supports) into "
         "~/Music/Velmorin/Downloads: the sound as a WAV or MP3, or with video: true the video as an MP4. Installs "
         "yt-dlp on first use.",
         download_schema, download, false},
};

}  // namespace

// The span points into the constant table, which lives as long as the program, so it may be kept.
std::span<const Tool> catalogue() { return kTools; }

json tools() { return desktop_kit::mcp::listed(kTools); }

// Runs the tool and nothing more; mirroring into the library is left to call(). An unknown name is
// an ordinary error for the assistant to read.
Outcome run(std::string_view name, const json& arguments) {
  const Tool* t = desktop_kit::mcp::find(kTools, name);
  if (t == nullptr) return std::unexpected(fmt::format("no tool {}", name));
  return t->handler(arguments);
}

Outcome call(std::string_view name, const json& arguments) {
  Outcome outcome = run(name, arguments);
  // Mirroring comes after the handler has succeeded, so that sync_folder reads the cutlist already
  // saved. A refused call leaves the library as it was.
  if (const Tool* t = desktop_kit::mcp::find(kTools, name); outcome && t != nullptr && t->mirrors) {
    // The path is checked again to get the folder. If the recording has gone away since, mirroring
    // is skipped and the tool's answer still stands.
    if (auto rec = Rec::from(arguments)) library::sync_folder(rec->folder);
  }
  return outcome;
}

}  // namespace velmorin::mcp
