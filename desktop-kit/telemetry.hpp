// Anonymous usage statistics: a few events per application (a start, the
// first use of an installation, an update offered or clicked) queued in a
// small file and sent later in batches to the maker's site, only with the
// user's consent and never when an opt-out variable is set in the process
// environment or in the user's login shell. Nothing here is shown to the user
// and no failure is reported.
//
// Files, in the application's own statistics folder: "telemetry.json" (the
// consent, whether the user was asked, the install id) and "events.jsonl" (the
// queue, one compact JSON line per event).
//
// Threads: the file operations (`consent`, `active`, `set_consent`,
// `mark_informed`, `record`, `next_batch`, `forget_sent`) are blocking calls
// safe from any thread; every change of the two files happens under `IO`. The
// tasks (`start`, `flush_to`, `flush`, `flush_forever`) run on the UI thread's
// runtime and hand their file operations to the process's document writer, so
// that they never wait for the disk there; `FLUSHING` (UI thread only) lets
// one sending run at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/async.hpp"

namespace desktop_kit::telemetry {

// ---- events

struct AppStarted {};
struct AppInstalled {};
struct UpdateOffered {
  std::string to;  // the offered version
};
struct UpdateClicked {
  std::string to;
};
// An application's own event: each property a text, a flag ("yes"/"no") or a count.
using Property = std::variant<std::string, bool, std::uint32_t>;
struct Named {
  std::string name;
  std::vector<std::pair<std::string, Property>> properties;
};
// Recorded once per installation, with the days since its first event.
struct Milestone {
  std::string name;
};
using Event = std::variant<AppStarted, AppInstalled, UpdateOffered, UpdateClicked, Named, Milestone>;

// ---- files

// The state file's record.
struct State {
  std::optional<bool> consent;  // yes, no, or undecided
  bool informed = false;        // the user has been shown the question
  std::string install_id;       // 32 hex digits, made with the first event
  std::string first_seen;       // UTC date of the first event, "YYYY-MM-DD"
  std::vector<std::string> milestones;

  friend bool operator==(const State&, const State&) = default;
};

// One queued event.
struct Line {
  std::string n;                        // the event's name
  std::uint64_t t = 0;                  // seconds since 1970, UTC
  std::string l;                        // the launch id
  std::string av;                       // the application's version
  std::map<std::string, std::string> p;  // properties

  friend bool operator==(const Line&, const Line&) = default;
};

// The queue stops growing once it is this long.
inline constexpr std::uint64_t kMaxQueueBytes = 262'144;
// The most the queue file is read to: the lines of the last event that took it
// past `kMaxQueueBytes` are far fewer. A larger file, like the state file
// beyond its own bound, is unread, like one that is missing.
inline constexpr std::uint64_t kMaxQueueFileBytes = 1 << 20;
inline constexpr std::uint64_t kMaxStateBytes = 1 << 20;

// "{local data}/lunderby/telemetry/{the identity's folder}" ("." for the local
// data folder when there is none); none before the identity is set.
std::optional<std::filesystem::path> dir();

// The state in `folder`; the default state when the file is missing or is not
// exactly one such object (a key given twice included).
State load_state(const std::filesystem::path& folder);
// The state a state file's text holds, by the same rule.
State state_from_text(std::string_view text);
// Pretty JSON, through a temporary file and a rename; failures are ignored.
void save_state(const std::filesystem::path& folder, const State& state);

// A line as the queue holds it: compact JSON, keys "n", "t", "l", "av", "p".
std::optional<std::string> line_text(const Line& line);
// A queue line; none when it does not read.
std::optional<Line> read_line(std::string_view text);
// The event's line at time `t`.
Line make_line(const Event& event, std::uint64_t t);
// Appends the lines to the queue (creating folder and file); failures are ignored.
void append(const std::filesystem::path& folder, const std::vector<Line>& lines);
// Replaces the whole queue (deleting it for no lines); failures are ignored.
void rewrite(const std::filesystem::path& folder, const std::vector<Line>& lines);

// ---- consent and recording

// Serialises every change of the two files within the process.
extern std::mutex IO;

// The opt-out variables: DISABLE_UPDATE_CHECK, DO_NOT_TRACK,
// LUNDERBY_NO_TELEMETRY and "{ID}_NO_TELEMETRY" once the identity is known.
std::vector<std::string> opt_out_vars();

// The login shell's values of the opt-out variables, once read (set once per process).
const std::map<std::string, std::string>* login_env();
// Stores the values unless some are stored already; whether these were stored.
bool set_login_env(std::map<std::string, std::string> values);

// Whether an opt-out variable switches usage statistics off. Until the login
// shell's values are known, a variable not set in the process counts as set.
bool env_blocks();
std::optional<bool> consent();
// Events are recorded and sent: the folder is known, no variable blocks, and
// consent is yes or undecided after the user was shown the question.
bool active();
void set_consent(bool yes);
void mark_informed();
void record(const Event& event);

// The start step of the banners' statistics task: reads the login shell's
// opt-out values (on the blocking pool) when nobody has, records `AppStarted`
// once per run (on the document writer), and yields whether the banners should
// ask for consent.
runtime::async::Task<bool> start();

// ---- batches and sending

struct Batch {
  std::vector<Line> lines;  // from the front of the queue
  std::string install_id;
};

// At most this many lines, and about this many bytes of line text, go in one batch.
inline constexpr std::size_t kBatchLines = 200;
inline constexpr std::size_t kBatchBytes = 4000;
// Queued lines older than this many seconds are dropped unsent.
inline constexpr std::uint64_t kMaxAgeSeconds = 604'800;

// The next batch at time `now`; drops unreadable and stale lines first. None
// when nothing is to be sent or there is no install id.
std::optional<Batch> next_batch(const std::filesystem::path& folder, std::uint64_t now);
// Removes the first `count` readable lines of the queue.
void forget_sent(const std::filesystem::path& folder, std::size_t count);

// The batch document: compact JSON with keys in byte order.
std::string batch_document(const Batch& batch, std::string_view app_id, std::uint64_t now);
// The request address: the endpoint, "?" or "&", "b=" and the document in
// URL-safe base64 without padding.
std::string batch_url(std::string_view endpoint, std::string_view document);

// Lets one sending run at a time in the process (UI thread).
extern runtime::async::Lock FLUSHING;

// Sends one batch to `endpoint`; yields whether a 2xx answer came (the lines
// are then removed from the queue).
runtime::async::Task<bool> flush_to(std::filesystem::path folder, std::string endpoint, std::uint64_t now);
// Up to 10 batches, stopping at the first that was not received.
runtime::async::Task<void> flush(std::filesystem::path folder, std::string endpoint, std::uint64_t now);
// The sending loop: after 10 s, and then every 300 s, one `flush` to the
// maker's "/ping" while statistics are active. Never ends.
runtime::async::Task<void> flush_forever();

// ---- helpers

// 16 random bytes as 32 lower-case hex digits; empty when the source fails.
std::string random_hex();
// "1.2.3" as it is; anything but 1 to 20 ASCII letters, digits, "." and "-" is "unknown".
std::string sanitise_version(std::string_view version);
// "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string timestamp_of(std::uint64_t seconds);
// The day number of "YYYY-MM-DD" (days since 1970-01-01); none when it is not three
// integers, of which only the year may be negative.
std::optional<std::int64_t> days_of(std::string_view date);
// URL-safe base64 ("-" and "_") without "=" padding.
std::string base64url(std::string_view bytes);

}  // namespace desktop_kit::telemetry
