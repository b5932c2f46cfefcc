// The application's side of the assistant server: its record (name, version,
// what it tells the assistant), the catalogue of its recording tools with the
// parsers of their arguments, and the handler that runs its tool calls.
//
// Threads: everything runs on the assistant server's thread, one call at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/scan.hpp"
#include "core/cutlist.hpp"
#include "core/edit.hpp"
#include "core/export.hpp"
#include "core/recording.hpp"
#include "core/status.hpp"
#include "desktop-kit/mcp.hpp"

namespace velmorin::mcp {

// What the server tells the assistant about this application's tools.
extern const std::string_view kInstructions;
// How far edit_splits moves added and moved splits to a quieter point, seconds.
inline constexpr double kSnapRadius = 0.5;
// The longest track title the tools store, in characters: every answer about
// the recording repeats its titles, so they must stay small enough for a
// client to read the answer as one line.
inline constexpr std::size_t kMaxTitle = 1000;

// The record `velmorin mcp` serves with, the library's tools offered too.
const desktop_kit::mcp::Server& server();

// The recording tools in catalogue order; the tool list, the dispatch and the
// mirroring all read it. A tool that `mirrors` mirrors the recording's folder
// into the shared library after a success.
std::span<const desktop_kit::mcp::Tool> catalogue();

// The recording tools' descriptions, a JSON array in catalogue order.
nlohmann::json tools();

// Runs the application tool of that name, then mirrors the recording's folder
// into the shared library when the tool changed what the folder exports.
desktop_kit::mcp::Outcome call(std::string_view name, const nlohmann::json& arguments);
// Runs the application tool of that name; "no tool {}" for any other name.
desktop_kit::mcp::Outcome run(std::string_view name, const nlohmann::json& arguments);

// --- argument parsers: the value, or the message the tool fails with ---------

template <class T>
using Parsed = std::expected<T, std::string>;

// A required text argument, trimmed: else "{name} is required".
Parsed<std::string> text(const nlohmann::json& arguments, std::string_view name);
// "todo" ("to do"), "in_progress" ("In Progress", "in-progress"), "done", "flagged".
Parsed<velmorin_core::Status> status(std::string_view text);
// "off", "light", "medium", "strong" in any ASCII letter case.
Parsed<velmorin_core::export_::Denoise> denoise(std::string_view text);
// "off", or "album:" or "track:" with -14 or -16 LUFS.
Parsed<velmorin_core::export_::Normalize> normalize(std::string_view text);
// "high", "standard", "small".
Parsed<velmorin_core::export_::VideoProfile> video_quality(std::string_view text);
// An offered profile (`kOfferedProfiles`) by its name ("original", "flac",
// "mp3-320", ...), "wav" for "wav16", or an offered MP3 profile in another
// spelling of its number ("mp3-v00", "mp3-+128").
Parsed<velmorin_core::export_::Profile> profile(std::string_view text);

// --- the recording a call names, and the views of recordings ---------------

// The recording a tool call names by its `path` argument. Neither its analysis
// nor its folder's cutlist is held: each operation reads them afresh.
struct Rec {
  std::filesystem::path path;    // absolute, as given, trimmed
  std::filesystem::path folder;  // where its cutlist is
  std::string key;               // its name in the cutlist

  // Checks the `path` argument.
  static Parsed<Rec> from(const nlohmann::json& arguments);
  // The analysis, from the cache when it is still valid, else made (and cached).
  Parsed<velmorin_audio::scan::Scan> scan() const;
  Parsed<velmorin_core::cutlist::Cutlist> cutlist() const;
  // The recording view, from the files as they are; writes nothing.
  Parsed<nlohmann::json> describe() const;

  // Runs `f(edit, analysis)` on the recording's edit, read afresh from the
  // folder's cutlist (made when missing, and given its first detection), and
  // writes the cutlist when anything changed. The change is made again on the
  // edit as the file holds it under the cutlist's lock, so that what another
  // writer saved meanwhile, another field of this very edit included, stays.
  // `f` gives a `Parsed` value; its message writes nothing. Another writer
  // keeping the lock for more than a few seconds fails the call.
  template <class F>
  auto change(F&& f) const -> std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&,
                                                   const velmorin_audio::scan::Scan&>;
  // As `change`, for the outcome of work already done (the tracks exported):
  // the lock is waited for until it comes free, or until the call is stopped.
  template <class F>
  auto record(F&& f) const -> std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&,
                                                   const velmorin_audio::scan::Scan&>;

 private:
  enum class Wait { Briefly, UntilFree };
  using Edit = std::function<std::optional<std::string>(velmorin_core::edit::RecordingEdit&,
                                                        const velmorin_audio::scan::Scan&)>;
  Parsed<void> change_with(const Edit& edit, Wait wait) const;
  template <class F>
  auto changed_by(F&& f, Wait wait) const -> std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&,
                                                                  const velmorin_audio::scan::Scan&>;
};

// The frame positions of the splits that the ids of the array name, in order.
Parsed<std::vector<std::uint64_t>> split_ids(std::string_view name, const nlohmann::json& ids,
                                             const velmorin_core::edit::RecordingEdit& edit);
// The body of edit_splits on the prepared edit.
Parsed<bool> edit_splits(const nlohmann::json& arguments, bool snap, velmorin_core::edit::RecordingEdit& edit,
                         const velmorin_audio::scan::Scan& scan);
// The job tools, each running on the caller's thread to its end, or until the
// call's stop (`desktop_kit::mcp::call_stop`) ends it without a finished file.
desktop_kit::mcp::Outcome export_(const nlohmann::json& arguments);
desktop_kit::mcp::Outcome apply_cuts(const nlohmann::json& arguments);

// The recording view of `path` with its analysis, edit and folder settings.
nlohmann::json describe(const std::filesystem::path& path, const velmorin_audio::scan::Scan& scan,
                        const velmorin_core::edit::RecordingEdit& edit,
                        const velmorin_core::export_::ExportSettings& settings);
// The folder view: its recordings in listing order, each as its edit stands.
nlohmann::json list(const std::filesystem::path& folder, const std::vector<velmorin_core::Recording>& recordings,
                    const velmorin_core::cutlist::Cutlist& cutlist);
// The four labels of the audio (or the video) export settings.
nlohmann::json export_settings(const velmorin_core::export_::ExportSettings& settings, bool video);

template <class F>
auto Rec::changed_by(F&& f, Wait wait) const -> std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&,
                                                                     const velmorin_audio::scan::Scan&> {
  using Out = std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&, const velmorin_audio::scan::Scan&>;
  // The change may run twice; the value is that of its last run, the one
  // whose edit is written.
  std::optional<Out> out;
  auto done = change_with(
      [&](velmorin_core::edit::RecordingEdit& edit,
          const velmorin_audio::scan::Scan& scan) -> std::optional<std::string> {
        out.emplace(f(edit, scan));
        if (!*out) return out->error();
        return std::nullopt;
      },
      wait);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*out);
}

template <class F>
auto Rec::change(F&& f) const -> std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&,
                                                 const velmorin_audio::scan::Scan&> {
  return changed_by(std::forward<F>(f), Wait::Briefly);
}

template <class F>
auto Rec::record(F&& f) const -> std::invoke_result_t<F, velmorin_core::edit::RecordingEdit&,
                                                 const velmorin_audio::scan::Scan&> {
  return changed_by(std::forward<F>(f), Wait::UntilFree);
}

}  // namespace velmorin::mcp
