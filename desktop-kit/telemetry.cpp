/*
 * Keeps usage events as JSON lines in a local queue file and sends them in batches, each packed
 * into the address of a web request. `record` appends an event if consent and the environment
 * allow it; `flush_forever` wakes up regularly, and `flush_to` sends the oldest lines and removes
 * them only after a good answer. A state file beside the queue holds the consent, the install id
 * and the milestones reached. `IO` guards changes to both files, and `FLUSHING` lets one batch
 * travel at a time. `start` should come first, since opt-out variables missing from the process
 * environment count as set until the login shell's values are stored.
 */
#include "desktop-kit/telemetry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/app.hpp"
#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/folders.hpp"
#include "desktop-kit/http.hpp"
#include "desktop-kit/shell.hpp"
#include "runtime/fs.hpp"
#include "runtime/json.hpp"
#include "runtime/number.hpp"
#include "runtime/random.hpp"
#include "runtime/text.hpp"
#include "runtime/writer.hpp"

namespace desktop_kit::telemetry {

namespace fs = std::filesystem;
namespace json = runtime::json;

// Held for each read-change-write of the state or queue file: by `set_consent`, `mark_informed`,
// `record`, `next_batch` and `forget_sent`. The helpers `load_state`, `save_state`, `append` and
// `rewrite` do not take it, and must not, because their callers already hold it and the mutex is
// not recursive.
std::mutex IO;
// Held by `flush_to` from reading a batch until its lines are removed. Two overlapping runs would
// read the same front lines, send them twice, and the second removal would take lines that were
// never sent.
runtime::async::Lock FLUSHING;

namespace {

constexpr const char* kStateFile = "telemetry.json";
constexpr const char* kQueueFile = "events.jsonl";

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t now_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The UTC date: the first ten characters of "2024-03-01T12:00:00Z" are "2024-03-01".
std::string today() { return timestamp_of(now_seconds()).substr(0, 10); }

// The login shell's values, set once.
std::mutex g_login_lock;
std::optional<std::map<std::string, std::string>> g_login;  // guarded by g_login_lock, never changed once set
std::atomic<bool> g_started{false};

// Made on the first call and then kept, so the lines written by one process share the same id.
const std::string& launch_id() {
  static const std::string id = random_hex();
  return id;
}

const json::Record<State>& kState = json::lasting(json::Record<State>{"struct State",
                                 {
                                     json::field("consent", &State::consent),
                                     json::field("informed", &State::informed),
                                     json::field("install_id", &State::install_id),
                                     json::field("first_seen", &State::first_seen),
                                     json::field("milestones", &State::milestones).omit_default(),
                                 }});

json::Expected<State> read_state(json::Reader& r) { return kState.read(r); }

std::string state_text(const State& state) {
  json::Writer w;
  kState.write(w, state);
  return w.take();
}

// None when the size cannot be read, as before the first event; `record` then takes the queue as
// having room.
std::optional<std::uint64_t> queue_size(const fs::path& folder) {
  std::error_code ec;
  const auto size = fs::file_size(folder / kQueueFile, ec);
  if (ec) return std::nullopt;
  return size;
}

// The readable lines of a queue text, and how many non-blank lines it had.
std::pair<std::vector<Line>, std::size_t> read_queue(std::string_view text) {
  std::vector<Line> lines;
  std::size_t non_blank = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const bool valid = runtime::text::is_valid_utf8(raw);
    // A line that is not UTF-8 is counted but not returned. The count then differs from the number
    // of lines, which tells `next_batch` to rewrite the queue without it.
    if (valid ? runtime::text::trim(raw).empty() : false) continue;
    ++non_blank;
    if (!valid) continue;
    if (auto line = read_line(raw)) lines.push_back(std::move(*line));
  }
  return {std::move(lines), non_blank};
}

nlohmann::json properties_json(const std::map<std::string, std::string>& p) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

// civil-from-days and days-from-civil of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March, so that the leap day comes last; January and February belong to
  // the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388
  // + 135080 - 719468 gives day 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// ---- files

std::optional<fs::path> dir() {
  // Without an identity there is no folder, and the functions that ask for one do nothing or
  // answer none or false.
  const app::App* identity = app::app();
  if (!identity) return std::nullopt;
  const fs::path maker = folders::maker_data().value_or(fs::path(".") / folders::kMaker);
  return maker / "telemetry" / identity->folder;
}

// A file that cannot be read or parsed counts as a fresh state, and the next save replaces it.
State load_state(const fs::path& folder) {
  auto text = runtime::fs::read_file(folder / kStateFile, kMaxStateBytes);
  if (!text) return {};
  return state_from_text(*text);
}

State state_from_text(std::string_view text) {
  auto state = json::read_document<State>(text, read_state);
  return state ? std::move(*state) : State{};
}

// Errors are not reported: callers cannot tell from here whether the state reached the disk.
void save_state(const fs::path& folder, const State& state) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  (void)runtime::fs::write_atomic(folder / kStateFile, state_text(state));
}

// The dump has no indentation and escapes line breaks inside strings, so one event is exactly one
// line of the queue. "p" is left out when empty, and `read_line` accepts its absence.
std::optional<std::string> line_text(const Line& line) {
  nlohmann::ordered_json j;
  j["n"] = line.n;
  j["t"] = line.t;
  j["l"] = line.l;
  j["av"] = line.av;
  if (!line.p.empty()) j["p"] = properties_json(line.p);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8 cannot be written as JSON
  }
}

// Strict about what it needs and silent about the rest: a missing or wrongly typed "n", "t", "l"
// or "av", or a property that is not a string, refuses the whole line, while unknown keys are
// ignored. Broken JSON gives a discarded value here, not an exception.
std::optional<Line> read_line(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Line line;
  const auto text_of = [&](const char* key, std::string& into) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text_of("n", line.n) || !text_of("l", line.l) || !text_of("av", line.av)) return std::nullopt;
  const auto t = j.find("t");
  // Only a non-negative whole number passes: -5 and 5.0 are both refused.
  if (t == j.end() || !t->is_number_unsigned()) return std::nullopt;
  line.t = t->get<std::uint64_t>();
  if (const auto p = j.find("p"); p != j.end()) {
    if (!p->is_object()) return std::nullopt;
    for (const auto& [k, v] : p->items()) {
      if (!v.is_string()) return std::nullopt;
      line.p[k] = v.get<std::string>();
    }
  }
  return line;
}

// Turns the event into its stored form, with property values as text. Offered versions pass
// through `sanitise_version`, so that only short, plain version text enters the queue.
Line make_line(const Event& event, std::uint64_t t) {
  const app::App* identity = app::app();
  Line line{.n = {}, .t = t, .l = launch_id(), .av = identity ? identity->version : "unknown", .p = {}};
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AppStarted>) {
          line.n = "app_started";
        } else if constexpr (std::is_same_v<E, AppInstalled>) {
          line.n = "app_installed";
        } else if constexpr (std::is_same_v<E, UpdateOffered>) {
          line.n = "update_offered";
          line.p["to"] = sanitise_version(e.to);
        } else if constexpr (std::is_same_v<E, UpdateClicked>) {
          line.n = "update_clicked";
          line.p["to"] = sanitise_version(e.to);
        } else if constexpr (std::is_same_v<E, Named>) {
          line.n = e.name;
          for (const auto& [name, value] : e.properties) {
            line.p[name] = std::visit(
                [](const auto& v) -> std::string {
                  using V = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<V, std::string>) {
                    return v;
                  } else if constexpr (std::is_same_v<V, bool>) {
                    return v ? "yes" : "no";
                  } else {
                    return std::to_string(v);
                  }
                },
                value);
          }
        } else {
          // Milestones come through here; `record` adds their "days" property afterwards, because
          // it depends on the saved state.
          line.n = e.name;
        }
      },
      event);
  return line;
}

void append(const fs::path& folder, const std::vector<Line>& lines) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // O_APPEND places each write at the file's current end, and O_CLOEXEC keeps the descriptor out
  // of programs started meanwhile.
  const int fd = ::open((folder / kQueueFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  for (const auto& line : lines) {
    auto text = line_text(line);
    if (!text) continue;
    text->push_back('\n');
    // One write per line, so that a line is never split between writers.
    (void)!::write(fd, text->data(), text->size());
  }
  ::close(fd);
}

// An empty list removes the file, so that an absent queue and an empty one look the same to the
// readers.
void rewrite(const fs::path& folder, const std::vector<Line>& lines) {
  std::error_code ignored;
  if (lines.empty()) {
    fs::remove(folder / kQueueFile, ignored);
    return;
  }
  std::string text;
  for (const auto& line : lines) {
    if (auto one = line_text(line)) text += *one + "\n";
  }
  (void)runtime::fs::write_atomic(folder / kQueueFile, text);
}

// ---- consent and recording

std::vector<std::string> opt_out_vars() {
  // The application's own variable comes from its id: "my-app.x" gives "MY_APP_X_NO_TELEMETRY".
  // Digits and other characters stay as they are.
  std::vector<std::string> names = {"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK", "LUNDERBY_NO_TELEMETRY"};
  if (const app::App* identity = app::app()) {
    std::string own;
    for (char c : identity->id) {
      if (c >= 'a' && c <= 'z') {
        own += static_cast<char>(c - 'a' + 'A');
      } else if (c == '-' || c == '.') {
        own += '_';
      } else {
        own += c;
      }
    }
    names.push_back(own + "_NO_TELEMETRY");
  }
  return names;
}

// The pointer may be used after the lock is released because `set_login_env` refuses to replace a
// stored map.
const std::map<std::string, std::string>* login_env() {
  std::lock_guard lock(g_login_lock);
  return g_login ? &*g_login : nullptr;
}

// The first caller's values stay for the life of the process; later ones are dropped and answered
// with false.
bool set_login_env(std::map<std::string, std::string> values) {
  std::lock_guard lock(g_login_lock);
  if (g_login) return false;
  g_login = std::move(values);
  return true;
}

// For each name the process environment comes before the login shell. Until the shell's values are
// known, a name missing from the process counts as "1", so nothing is recorded before the user's
// opt-out could be seen.
bool env_blocks() {
  const auto* shell_values = login_env();
  for (const auto& name : opt_out_vars()) {
    std::optional<std::string> value;
    if (const char* v = std::getenv(name.c_str()); v != nullptr && runtime::text::is_valid_utf8(v)) {
      value = v;
    } else if (!shell_values) {
      value.emplace(1, '1');  // not `= "1"`: g++ 12 gives a false -Wrestrict on it in Release
    } else if (const auto it = shell_values->find(name); it != shell_values->end()) {
      value = it->second;
    }
    if (!value) continue;
    // This variable blocks with whatever value it has, even "0". The others block unless the
    // trimmed value is empty, "0", "false" or "no" in any letter case, so " No " lets events
    // through.
    if (name == "DISABLE_UPDATE_CHECK") return true;
    const std::string lowered = runtime::text::ascii_lower(runtime::text::trim(*value));
    if (lowered != "" && lowered != "0" && lowered != "false" && lowered != "no") return true;
  }
  return false;
}

std::optional<bool> consent() {
  const auto folder = dir();
  if (!folder) return std::nullopt;
  return load_state(*folder).consent;
}

bool active() {
  const auto folder = dir();
  if (!folder || env_blocks()) return false;
  const State state = load_state(*folder);
  // An explicit answer decides either way; having been informed counts only while there is none.
  if (state.consent) return *state.consent;
  return state.informed;
}

// A refusal also deletes the events still waiting. The install id and milestones stay in the
// state, so a later yes goes on with the same id.
void set_consent(bool yes) {
  const auto folder = dir();
  if (!folder) return;
  std::lock_guard lock(IO);
  State state = load_state(*folder);
  state.consent = yes;
  save_state(*folder, state);
  if (!yes) {
    std::error_code ignored;
    fs::remove(*folder / kQueueFile, ignored);
  }
}

void mark_informed() {
  const auto folder = dir();
  if (!folder) return;
  std::lock_guard lock(IO);
  State state = load_state(*folder);
  if (state.informed) return;
  state.informed = true;
  save_state(*folder, state);
}

void record(const Event& event) {
  const auto folder = dir();
  if (!folder || !active()) return;
  // Taken before waiting for the lock, so the line carries the time of the event and not that of
  // the write.
  const std::uint64_t t = now_seconds();
  std::lock_guard lock(IO);
  State state = load_state(*folder);
  std::vector<Line> lines;
  // The first event recorded creates the install id, saves it, and puts an "app_installed" line
  // ahead of itself. Without random bytes nothing is recorded, and the next event tries again.
  if (state.install_id.empty()) {
    state.install_id = random_hex();
    if (state.install_id.empty()) return;
    state.first_seen = today();
    save_state(*folder, state);
    lines.push_back(make_line(AppInstalled{}, t));
  }
  // A full queue drops new events and keeps the old ones. The check stands before the milestone
  // step, so a milestone reached while the queue is full is not marked as done and can be recorded
  // later.
  if (const auto size = queue_size(*folder); size && *size >= kMaxQueueBytes) return;
  if (const auto* milestone = std::get_if<Milestone>(&event)) {
    // Each milestone is recorded once per state file. It is saved as reached before its line is
    // written, so an interruption between the two can lose the line but not repeat it.
    if (std::ranges::find(state.milestones, milestone->name) == state.milestones.end()) {
      state.milestones.push_back(milestone->name);
      save_state(*folder, state);
      Line line = make_line(event, t);
      const auto first = days_of(state.first_seen);
      const auto now = days_of(today());
      // Whole days since the first event: from 2024-02-28 to 2024-03-01 is 2, as that year has a
      // leap day. An unreadable date or a clock set back gives 0.
      const std::int64_t days = first && now && *now >= *first ? *now - *first : 0;
      line.p["days"] = std::to_string(days);
      lines.push_back(std::move(line));
    }
  } else {
    lines.push_back(make_line(event, t));
  }
  append(*folder, lines);
}

// The result is true when the user has given no answer yet and no variable blocks, that is, when
// the question is still open. The shell's values are stored before anything is recorded, since
// `env_blocks` would otherwise hold back the start event.
runtime::async::Task<bool> start() {
  if (!login_env()) {
    auto job = runtime::async::spawn_blocking([] { return shell::login_vars(opt_out_vars()); });
    auto values = co_await std::move(job);
    (void)set_login_env(std::move(values));
  }
  // The event's write and the consent's read go to the document writer, behind
  // the consent the banners may have given it: the UI thread never waits for
  // the disk.
  const bool first = !g_started.exchange(true);
  // `first` is true for one call per process, so calling `start` again reads the consent without
  // recording another start.
  auto recording = runtime::writer::behind(runtime::writer::documents(), [first] {
    if (first) record(AppStarted{});
    return !consent().has_value() && !env_blocks();
  });
  co_return co_await std::move(recording);
}

// ---- batches and sending

std::optional<Batch> next_batch(const fs::path& folder, std::uint64_t now) {
  std::lock_guard lock(IO);
  auto text = runtime::fs::read_file(folder / kQueueFile, kMaxQueueFileBytes);
  if (!text) return std::nullopt;
  auto [lines, non_blank] = read_queue(*text);
  // The first comparison keeps the unsigned subtraction from wrapping: a line dated in the future,
  // after the clock was set back, is kept and not taken as ancient.
  std::erase_if(lines, [&](const Line& line) { return now > line.t && now - line.t > kMaxAgeSeconds; });
  // Of five lines with one unreadable and one too old, three are written back. This must happen
  // before sending, because `forget_sent` counts readable lines from the front without looking at
  // their age, and an old line left there would shift the count.
  if (lines.size() != non_blank) rewrite(folder, lines);
  const State state = load_state(folder);
  if (lines.empty() || state.install_id.empty()) return std::nullopt;

  Batch batch{.lines = {}, .install_id = state.install_id};
  std::size_t total = 0;
  for (auto& line : lines) {
    // The extra 1 stands for the line break. The first line is taken whatever its size, or one
    // oversized line would hold up the queue; with a limit of 100 bytes, lines of 60 and 50 would
    // give a batch of one.
    total += line_text(line).value_or("").size() + 1;
    if (!batch.lines.empty() && total > kBatchBytes) break;
    batch.lines.push_back(std::move(line));
    if (batch.lines.size() == kBatchLines) break;
  }
  return batch;
}

// Events recorded while the batch was travelling were appended behind it, so the front lines are
// still the sent ones: 8 lines with 5 sent leave 3. The minimum keeps the erase within a queue
// that has become shorter.
void forget_sent(const fs::path& folder, std::size_t count) {
  std::lock_guard lock(IO);
  auto text = runtime::fs::read_file(folder / kQueueFile, kMaxQueueFileBytes);
  if (!text) return;
  auto lines = read_queue(*text).first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(count, lines.size())));
  rewrite(folder, lines);
}

std::string batch_document(const Batch& batch, std::string_view app_id, std::uint64_t now) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& line : batch.lines) {
    nlohmann::json e = {{"av", line.av}, {"l", line.l}, {"n", line.n}, {"t", line.t}};
    if (!line.p.empty()) e["p"] = properties_json(line.p);
    events.push_back(std::move(e));
  }
  const nlohmann::json doc = {
      {"app", app_id},       {"arch", "x86_64"}, {"events", std::move(events)}, {"install_id", batch.install_id},
      {"os", "linux"},       {"sent_at", timestamp_of(now)},                    {"v", 1},
  };
  // Text that is not UTF-8 is replaced here instead of throwing, so a bad string cannot stop the
  // batch.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An endpoint that already has a query gets "&b=", a plain one "?b=". The base64url alphabet needs
// no percent escapes.
std::string batch_url(std::string_view endpoint, std::string_view document) {
  const char joiner = endpoint.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}b={}", endpoint, joiner, base64url(document));
}

// True only when a batch was sent and removed from the queue. On a failed request the lines stay
// for a later pass. The folder and endpoint are taken by value, because the coroutine still needs
// them after it has been suspended.
runtime::async::Task<bool> flush_to(fs::path folder, std::string endpoint, std::uint64_t now) {
  auto acquire = FLUSHING.acquire();
  auto guard = co_await std::move(acquire);
  const app::App* identity = app::app();
  if (!identity) co_return false;
  // The queue is read and rewritten on the document writer, in order with the
  // events recorded there: the UI thread never waits for the disk.
  auto reading = runtime::writer::behind(runtime::writer::documents(), [folder, now] { return next_batch(folder, now); });
  std::optional<Batch> batch = co_await std::move(reading);
  if (!batch) co_return false;
  const std::string url = batch_url(endpoint, batch_document(*batch, identity->id, now));
  auto request = http::get_ok(url, "telemetry", std::chrono::seconds(2));
  auto answer = co_await std::move(request);
  if (!answer) co_return false;
  auto forgetting = runtime::writer::behind(runtime::writer::documents(),
                                            [folder, sent = batch->lines.size()] { forget_sent(folder, sent); });
  co_await std::move(forgetting);
  co_return true;
}

runtime::async::Task<void> flush(fs::path folder, std::string endpoint, std::uint64_t now) {
  // At most ten batches go out in one pass; an empty queue or a failed request ends it early.
  for (int i = 0; i < 10; ++i) {
    auto one = flush_to(folder, endpoint, now);
    if (!co_await std::move(one)) break;
  }
}

// Runs without end: a first look after 10 s, then another 300 s after the previous round is done.
// Folder and permission are asked anew in each round, so a consent withdrawn meanwhile stops the
// next one.
runtime::async::Task<void> flush_forever() {
  co_await runtime::async::sleep(std::chrono::seconds(10));
  for (;;) {
    auto looking = runtime::writer::behind(runtime::writer::documents(), []() -> std::optional<fs::path> {
      auto folder = dir();
      if (!folder || !active()) return std::nullopt;
      return folder;
    });
    if (const std::optional<fs::path> folder = co_await std::move(looking)) {
      auto pass = flush(*folder, endpoints::ping(), now_seconds());
      co_await std::move(pass);
    }
    co_await runtime::async::sleep(std::chrono::seconds(300));
  }
}

// ---- helpers

std::string random_hex() {
  // 16 bytes become 32 digits, with 10 written as "0a". An empty result means there were no random
  // bytes, which `record` checks for.
  std::array<unsigned char, 16> bytes{};
  if (!runtime::random::fill(bytes)) return {};
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string sanitise_version(std::string_view version) {
  // One to 20 letters, digits, dots and hyphens pass: "1.2.3-rc1" stays, while "1.2.3+7" becomes
  // "unknown".
  if (version.empty() || version.size() > 20) return "unknown";
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return "unknown";
  }
  return std::string(version);
}

std::string timestamp_of(std::uint64_t seconds) {
  const auto days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  // days-to-civil of the proleptic Gregorian calendar.
  const std::int64_t z = days + 719468;
  // The reverse of `days_from_civil`, again with years starting in March. For 951782400 seconds,
  // days is 11016, era 4, doe 146096, yoe 399, doy 365 and mp 11, which gives day 29, month 2 and
  // year 399 + 1600 + 1 = 2000. The corrections in yoe keep that last day of the 400 years from
  // counting as a new year.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> days_of(std::string_view date) {
  std::array<std::int64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    // A leading "-" belongs to the number, so the search for the separator starts behind it.
    // "1970-01-02" gives 1, and "1970" alone gives none.
    const auto dash = i < 2 ? date.find('-', date.starts_with('-') ? 1 : 0) : std::string_view::npos;
    if (i < 2 && dash == std::string_view::npos) return std::nullopt;
    // Only the year counts back: a month or a day below zero names no date.
    const auto part = runtime::parse_number<std::int64_t>(date.substr(0, dash),
                                                           i == 0 ? runtime::Sign::Minus : runtime::Sign::None);
    if (!part) return std::nullopt;
    parts[i] = *part;
    date.remove_prefix(i < 2 ? dash + 1 : date.size());
  }
  return days_from_civil(parts[0], parts[1], parts[2]);
}

std::string base64url(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as a sum because `size() - 2` would wrap for inputs shorter than two bytes. The casts
  // to unsigned char keep bytes from 0x80 up from spreading their sign bit over the others.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes are cut into four groups of six bits: "Man" becomes "TWFu".
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // The rest is written without "=" padding: one byte gives two characters ("M" is "TQ"), two
  // bytes give three ("Ma" is "TWE").
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    if (left == 2) out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

}  // namespace desktop_kit::telemetry
