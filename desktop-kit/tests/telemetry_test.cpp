/*
 * Checks telemetry from the recorded event to the request a site receives. record() appends JSON
 * lines to events.jsonl, the state file beside it holds the consent and the installation, and the
 * flush functions send queued lines as batches through the http hook. The Telemetry fixture works
 * on the files in a scratch folder; TelemetrySend adds a local site reached with curl. Identity,
 * hook log and site address are shared by the whole process, so TearDown() resets the last two,
 * and tests that need a process without an identity or login-shell values run in a child.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/app.hpp"
#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/telemetry.hpp"
#include "runtime/async.hpp"
#include "runtime/fs.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "support/identity.hpp"
#include "support/site.hpp"

namespace {

namespace fs = std::filesystem;
namespace telemetry = desktop_kit::telemetry;
using desktop_kit::testing::TestSite;
using runtime::async::block_on;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z, on the day that consent_given() uses as first_seen. Tests pass it to the
// batching and flush calls so that ages do not depend on the real clock.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kLaunch(32, 'a');

telemetry::Line started_at(std::uint64_t t) { return {.n = "app_started", .t = t, .l = kLaunch, .av = "0.1.67", .p = {}}; }

// Builds the exact text of a queue file, one newline after each line, so tests can both write it
// and compare against it.
std::string queue_text(const std::vector<telemetry::Line>& lines) {
  std::string text;
  for (const auto& line : lines) text += telemetry::line_text(line).value() + "\n";
  return text;
}

// A statistics folder of its own, no opt-out variable in the process, and the
// login shell's values known to be empty.
class Telemetry : public ::testing::Test {
 protected:
  // The identity comes first, because telemetry::dir() has no value without one. The assertion on
  // the folder also guards the dereference after it.
  void SetUp() override {
    desktop_kit::testing::install_identity();
    (void)telemetry::set_login_env({});
    ASSERT_EQ(telemetry::dir(), dir_ / "data" / "lunderby" / "telemetry" / "corvanel");
    folder_ = *telemetry::dir();
  }

  std::string queue() const { return runtime::fs::read_file(folder_ / "events.jsonl").value_or(""); }
  // Expects each queued line to be readable and to end in a newline; value() throws on a line that
  // read_line() does not accept.
  std::vector<telemetry::Line> queued() const {
    std::vector<telemetry::Line> lines;
    const std::string text = queue();
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(telemetry::read_line(text.substr(at, end - at)).value());
      at = end + 1;
    }
    return lines;
  }
  // With an install id already in the state, record() adds no app_installed line, so tests can
  // count just the events they record themselves.
  void consent_given() {
    telemetry::State state;
    state.consent = true;
    state.install_id = std::string(32, 'f');
    state.first_seen = "2023-11-14";
    telemetry::save_state(folder_, state);
  }

  // dir_ must stay ahead of data_, whose initialiser uses it. Destruction runs in reverse, so the
  // variables are restored before the scratch folder goes.
  ScratchDir dir_;
  EnvScope data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  EnvScope v1_{"DISABLE_UPDATE_CHECK", std::nullopt};
  EnvScope v2_{"DO_NOT_TRACK", std::nullopt};
  EnvScope v3_{"LUNDERBY_NO_TELEMETRY", std::nullopt};
  EnvScope v4_{"VELMORIN_NO_TELEMETRY", std::nullopt};
  fs::path folder_;
};

TEST_F(Telemetry, OptOutValuesThatBlockAndThatDoNot) {
  EXPECT_EQ(telemetry::opt_out_vars(), (std::vector<std::string>{"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK",
                                                                  "LUNDERBY_NO_TELEMETRY", "VELMORIN_NO_TELEMETRY"}));
  EXPECT_FALSE(telemetry::env_blocks());
  // DISABLE_UPDATE_CHECK blocks by being set at all, even to "0" or nothing. The others are read
  // as a value: empty, "0", "no" and "false" do not block, and " No " and "FALSE" show that spaces
  // and case do not matter.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"DO_NOT_TRACK", "0", false},         {"DO_NOT_TRACK", " No ", false},
      {"DO_NOT_TRACK", "FALSE", false},     {"DO_NOT_TRACK", "", false},
      {"DO_NOT_TRACK", "1", true},          {"DO_NOT_TRACK", "yes", true},
      {"DISABLE_UPDATE_CHECK", "0", true},  {"DISABLE_UPDATE_CHECK", "", true},
      {"VELMORIN_NO_TELEMETRY", "on", true}, {"LUNDERBY_NO_TELEMETRY", "false", false},
  };
  for (const auto& [name, value, blocks] : cases) {
    // Scoped to one round, so a blocking value is gone before the next case is checked.
    EnvScope set(name, value);
    EXPECT_EQ(telemetry::env_blocks(), blocks) << name << "=" << value;
  }
}

TEST_F(Telemetry, ConsentAndTheQuestionDecideWhetherEventsAreKept) {
  struct Case {
    std::optional<bool> consent;
    bool informed;
    bool active;
  };
  // A stated consent decides alone, whatever informed says. Only while consent is absent does
  // informed count: absent with informed true is active, absent with informed false is not.
  for (const Case c : {Case{std::nullopt, false, false}, Case{std::nullopt, true, true}, Case{true, false, true},
                       Case{false, true, false}, Case{false, false, false}}) {
    telemetry::State state;
    state.consent = c.consent;
    state.informed = c.informed;
    telemetry::save_state(folder_, state);
    EXPECT_EQ(telemetry::active(), c.active) << c.consent.value_or(2) << " " << c.informed;
  }
  // Starting again from an empty state shows that mark_informed() notes that the question was
  // shown without answering it.
  telemetry::save_state(folder_, {});
  telemetry::mark_informed();
  EXPECT_TRUE(telemetry::load_state(folder_).informed);
  EXPECT_EQ(telemetry::consent(), std::nullopt);

  telemetry::set_consent(true);
  telemetry::record(telemetry::AppStarted{});
  EXPECT_FALSE(queue().empty());
  EXPECT_TRUE(telemetry::load_state(folder_).informed);
  // Withdrawing consent deletes what is already queued, and the record() call that follows must
  // not create the file again.
  telemetry::set_consent(false);
  EXPECT_FALSE(fs::exists(folder_ / "events.jsonl"));
  EXPECT_EQ(telemetry::consent(), false);
  telemetry::record(telemetry::AppStarted{});
  EXPECT_FALSE(fs::exists(folder_ / "events.jsonl"));
}

TEST_F(Telemetry, TheStateFileIsPrettyAndReadsStrictly) {
  telemetry::State state{.consent = true, .informed = true, .install_id = "ab", .first_seen = "2026-01-02",
                         .milestones = {"m1"}};
  telemetry::save_state(folder_, state);
  // Comparing the whole text pins the key order, the two-space indent and the missing final
  // newline.
  EXPECT_EQ(runtime::fs::read_file(folder_ / "telemetry.json").value_or(""),
            "{\n  \"consent\": true,\n  \"informed\": true,\n  \"install_id\": \"ab\",\n  \"first_seen\": "
            "\"2026-01-02\",\n  \"milestones\": [\n    \"m1\"\n  ]\n}");
  EXPECT_EQ(telemetry::load_state(folder_), state);
  // A repeated key, text after the object, a wrong type and a cut-off value. Each one discards the
  // whole file: the last holds a readable consent of true, yet the default state comes back.
  for (const char* bad : {R"({"consent": true, "consent": false})", R"({"consent": true} x)", R"({"consent": "yes"})",
                          R"({"consent": true, "informed": tr)"}) {
    ASSERT_TRUE(runtime::fs::write_file(folder_ / "telemetry.json", bad));
    EXPECT_EQ(telemetry::load_state(folder_), telemetry::State{}) << bad;
  }
  // An unknown key is no error, so the fields that are known still load.
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "telemetry.json", R"({"informed": true, "future": [1]})"));
  EXPECT_TRUE(telemetry::load_state(folder_).informed);
}

TEST_F(Telemetry, TheFirstEventOfAnInstallationComesWithAppInstalled) {
  telemetry::set_consent(true);
  // One record() call on a new installation writes two lines, app_installed first. Both carry the
  // same time and launch id, as the checks below require.
  telemetry::record(telemetry::UpdateOffered{"0.1.68"});
  const auto lines = queued();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].n, "app_installed");
  EXPECT_EQ(lines[1].n, "update_offered");
  EXPECT_EQ(lines[1].p, (std::map<std::string, std::string>{{"to", "0.1.68"}}));
  EXPECT_EQ(lines[0].t, lines[1].t);
  EXPECT_EQ(lines[0].l, lines[1].l);
  EXPECT_EQ(lines[0].l.size(), 32u);
  EXPECT_EQ(lines[0].av, "0.1.67");
  const auto state = telemetry::load_state(folder_);
  EXPECT_EQ(state.install_id.size(), 32u);
  EXPECT_EQ(state.install_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first ten characters of a timestamp are its date: "2023-11-14T22:13:20Z" gives
  // "2023-11-14".
  EXPECT_EQ(state.first_seen, telemetry::timestamp_of(lines[0].t).substr(0, 10));

  // A state file cut short starts a new installation.
  const std::string old_id = state.install_id;
  const std::string text = runtime::fs::read_file(folder_ / "telemetry.json").value();
  // Half of the JSON reads as the default state, so the consent is lost along with the id.
  // mark_informed() makes recording active again, and the next event brings a new id and a second
  // app_installed: two old lines plus two new ones, with app_installed at index 2.
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "telemetry.json", text.substr(0, text.size() / 2)));
  telemetry::mark_informed();
  telemetry::record(telemetry::AppStarted{});
  EXPECT_NE(telemetry::load_state(folder_).install_id, old_id);
  EXPECT_EQ(queued().size(), 4u);
  EXPECT_EQ(queued()[2].n, "app_installed");
}

TEST_F(Telemetry, EventLinesCarryTheirNamesAndProperties) {
  consent_given();
  // A version with a suffix, an empty one and one of 21 characters are all recorded as "unknown",
  // whereas "0.1.68" passes unchanged further down.
  telemetry::record(telemetry::UpdateClicked{"1.2.3-beta+5"});
  telemetry::record(telemetry::UpdateClicked{""});
  telemetry::record(telemetry::UpdateClicked{std::string(21, '1')});
  // Property values become strings: false turns into "no" and 12 into "12".
  telemetry::record(telemetry::Named{"export", {{"format", std::string("flac")}, {"video", false}, {"tracks", 12u}}});
  telemetry::record(telemetry::Milestone{"tenth_export"});
  // The state remembers milestones already reached, so the repeat adds no line: six calls leave
  // five lines.
  telemetry::record(telemetry::Milestone{"tenth_export"});
  const auto lines = queued();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].p.at("to"), "unknown");
  EXPECT_EQ(lines[3].p, (std::map<std::string, std::string>{{"format", "flac"}, {"tracks", "12"}, {"video", "no"}}));
  EXPECT_EQ(lines[4].n, "tenth_export");
  // first_seen lies in the past: the days since then, counted in UTC days.
  const auto days = *telemetry::days_of(telemetry::timestamp_of(lines[4].t).substr(0, 10)) -
                    *telemetry::days_of("2023-11-14");
  EXPECT_EQ(lines[4].p.at("days"), std::to_string(days));
  EXPECT_EQ(telemetry::load_state(folder_).milestones, std::vector<std::string>{"tenth_export"});
  EXPECT_EQ(telemetry::sanitise_version("0.1.68"), "0.1.68");

  // A milestone on the day of the first event is day 0.
  auto state = telemetry::load_state(folder_);
  // Moving first_seen to the event's own date makes the difference zero, which must be written as
  // "0" and not left out.
  state.first_seen = telemetry::timestamp_of(lines[4].t).substr(0, 10);
  telemetry::save_state(folder_, state);
  telemetry::record(telemetry::Milestone{"first_day"});
  EXPECT_EQ(queued().back().p.at("days"), "0");
}

TEST_F(Telemetry, AFullQueueDropsNewEvents) {
  consent_given();
  const std::string line = queue_text({started_at(kNow)});
  std::string text;
  while (text.size() + line.size() < telemetry::kMaxQueueBytes - 1) text += line;
  // Pads with one blank line to exactly one byte under the limit. If the limit were 1000, eleven
  // lines of 88 bytes make 968, and 30 spaces with a newline bring that to 999. The loop stops
  // below the target, so the count of spaces cannot go negative.
  text += std::string(telemetry::kMaxQueueBytes - 1 - text.size() - 1, ' ') + "\n";
  ASSERT_EQ(text.size(), telemetry::kMaxQueueBytes - 1);
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl", text));
  // The size is judged before the write: one byte under the limit, a whole line still goes in and
  // carries the file past it. The next event finds the queue full and is dropped.
  telemetry::record(telemetry::AppStarted{});
  const auto grown = fs::file_size(folder_ / "events.jsonl");
  EXPECT_GT(grown, telemetry::kMaxQueueBytes - 1);
  telemetry::record(telemetry::AppStarted{});
  EXPECT_EQ(fs::file_size(folder_ / "events.jsonl"), grown);
}

TEST(TelemetryHelpers, TimesDaysAndBase64) {
  EXPECT_EQ(telemetry::timestamp_of(0), "1970-01-01T00:00:00Z");
  // A leap day in a century year: 2000 divides by 400, so 29 February exists. It is day 11016,
  // which makes 1 March day 11017.
  EXPECT_EQ(telemetry::timestamp_of(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(telemetry::timestamp_of(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(telemetry::days_of("1970-01-01"), 0);
  EXPECT_EQ(telemetry::days_of("2000-03-01"), 11017);
  EXPECT_EQ(telemetry::days_of("2023-11-14"), 19675);
  EXPECT_EQ(telemetry::days_of("2023-11"), std::nullopt);
  EXPECT_EQ(telemetry::days_of("2023-11-1x"), std::nullopt);
  EXPECT_EQ(telemetry::days_of(""), std::nullopt);
  // A minus sign is accepted on the year alone. 0000-03-01 is day -719468, and the year before it
  // has 366 days because year 0 is a leap year, giving -719834.
  EXPECT_EQ(telemetry::days_of("-0001-03-01"), -719834);
  EXPECT_EQ(telemetry::days_of("2023--11-14"), std::nullopt);
  EXPECT_EQ(telemetry::days_of("2023-11--1"), std::nullopt);
  EXPECT_EQ(telemetry::days_of("+2023-11-14"), std::nullopt);
  EXPECT_EQ(telemetry::base64url(""), "");
  // Standard base64 would end this in "=="; the padding is left out.
  EXPECT_EQ(telemetry::base64url("f"), "Zg");
  EXPECT_EQ(telemetry::base64url("fo"), "Zm8");
  EXPECT_EQ(telemetry::base64url("foo"), "Zm9v");
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the URL
  // alphabet has "-" and "_" instead of "+" and "/".
  EXPECT_EQ(telemetry::base64url("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(telemetry::batch_url("https://h/ping", "{}"), "https://h/ping?b=e30");
  // An address that already has a query gets the batch appended with "&", so its own parameters
  // are kept.
  EXPECT_EQ(telemetry::batch_url("https://h/ping?k=v", "{}"), "https://h/ping?k=v&b=e30");
}

TEST_F(Telemetry, BatchesTakeUpToTwoHundredLinesOfAboutFourThousandBytes) {
  consent_given();
  // Lines dropped before batching: too old, not JSON; blank lines alone change nothing.
  std::string text = queue_text({started_at(kNow - telemetry::kMaxAgeSeconds)});
  text += "\n   \n";
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl", text));
  auto batch = telemetry::next_batch(folder_, kNow);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lines.size(), 1u);
  EXPECT_EQ(batch->install_id, std::string(32, 'f'));
  EXPECT_EQ(queue(), text) << "blank lines alone cause no rewrite";

  // Adding a line that is not JSON and one a second past the age limit forces a rewrite, which
  // removes the blank lines too. A line exactly at the limit stays, as does one dated 100 seconds
  // ahead.
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl",
                                      text + "not json\n" + queue_text({started_at(kNow - telemetry::kMaxAgeSeconds - 1),
                                                                        started_at(kNow + 100)})));
  batch = telemetry::next_batch(folder_, kNow);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->lines, (std::vector{started_at(kNow - telemetry::kMaxAgeSeconds), started_at(kNow + 100)}));
  EXPECT_EQ(queue(), queue_text(batch->lines));

  // A single long line goes alone; the next line goes in while the total
  // reaches 4000 bytes and waits once it would pass them.
  const auto size_of = [](const telemetry::Line& l) { return telemetry::line_text(l).value().size() + 1; };
  // Builds a line that takes exactly the given number of bytes, newline included. The empty
  // property goes in first so that its key and quotes are counted; each "y" then adds one byte.
  // The size asked for must be at least that of the line with the empty property, or the unsigned
  // subtraction wraps.
  const auto sized = [&](std::size_t bytes) {
    telemetry::Line line = started_at(kNow);
    line.p["x"] = "";
    line.p["x"] = std::string(bytes - size_of(line), 'y');
    EXPECT_EQ(size_of(line), bytes);
    return line;
  };
  const telemetry::Line small = started_at(kNow);
  struct Case {
    std::vector<telemetry::Line> queue;
    std::size_t first_batch;
  };
  // small takes 88 bytes. 3912 + 88 is exactly 4000, so both lines go together; 3913 + 88 is 4001,
  // so small waits. The 5000-byte line passes the limit alone but still goes, since it could
  // otherwise never leave the queue.
  for (const auto& c : {Case{{sized(5000), small}, 1}, Case{{sized(4000 - size_of(small)), small}, 2},
                        Case{{sized(4001 - size_of(small)), small}, 1}}) {
    ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl", queue_text(c.queue)));
    const auto first = telemetry::next_batch(folder_, kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lines.size(), c.first_batch) << size_of(c.queue[0]);
    // Removes the sent lines from the front by their count. What is left must form the next batch:
    // one line in the first and third cases, and no batch in the second, which the empty Batch
    // turns into a count of 0.
    telemetry::forget_sent(folder_, first->lines.size());
    EXPECT_EQ(telemetry::next_batch(folder_, kNow).value_or(telemetry::Batch{}).lines.size(),
              c.queue.size() - c.first_batch);
  }

  // Without an install id nothing is sent.
  auto state = telemetry::load_state(folder_);
  // The last case left one line in the queue, so the missing id is the only reason for getting no
  // batch.
  state.install_id.clear();
  telemetry::save_state(folder_, state);
  EXPECT_FALSE(telemetry::next_batch(folder_, kNow));
}

// Sending against a local capture site.
class TelemetrySend : public Telemetry {
 protected:
  void SetUp() override {
    Telemetry::SetUp();
    // Replaces the whole log, because it is static and would otherwise still hold the requests and
    // handler of an earlier test in this process.
    desktop_kit::testing::hook_log() = {.requests = {}, .answer = {}, .handler = desktop_kit::testing::send_with_curl};
    // port() is 0 when there is no server, and the tests would then have nothing to send to.
    ASSERT_NE(site_.port(), 0);
    consent_given();
  }
  void TearDown() override {
    desktop_kit::endpoints::set_site(desktop_kit::endpoints::kDefaultSite);
    desktop_kit::testing::hook_log() = {};
  }
  std::string endpoint() const { return site_.url("/ping"); }

  // The decoded batches the site received, checked by Python: base64url
  // without padding, and compact JSON with sorted keys.
  std::vector<nlohmann::json> batches() {
    std::vector<nlohmann::json> out;
    for (const auto& r : site_.requests()) {
      EXPECT_TRUE(r.target.starts_with("/ping?b=")) << r.target;
      EXPECT_EQ(r.user_agent, "velmorin/0.1.67 (telemetry)");
      // Skips the eight characters of "/ping?b=".
      const std::string b = r.target.substr(8);
      EXPECT_EQ(b.find_first_of("=+/"), std::string::npos);
      // The script restores the padding before decoding: a length of 6 needs two signs, a length
      // of 7 one. It then writes the JSON again and compares the texts, which a parsed comparison
      // could not replace, since parsing hides key order and spacing.
      auto check = runtime::process::Command("python3")
                       .args({"-c",
                              "import base64, json, sys\n"
                              "b = sys.argv[1]\n"
                              "text = base64.urlsafe_b64decode(b + '=' * (-len(b) % 4)).decode()\n"
                              "assert json.dumps(json.loads(text), separators=(',', ':'), sort_keys=True, "
                              "ensure_ascii=False) == text, text\n"
                              "print(text)",
                              b})
                       .output();
      EXPECT_TRUE(check && check->status.success()) << (check ? check->err : "");
      if (check && check->status.success()) out.push_back(nlohmann::json::parse(check->out));
    }
    return out;
  }

  TestSite site_;
};

TEST_F(TelemetrySend, AHundredLinesGoInThreeBatchesAndTheQueueIsDeleted) {
  site_.answer("/ping", 200, "ok");
  const std::vector<telemetry::Line> lines(100, started_at(kNow - 10));
  // The batch sizes expected below rest on this length, so a change to the line format fails here
  // first.
  ASSERT_EQ(telemetry::line_text(lines[0])->size(), 87u);
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl", queue_text(lines)));
  block_on(telemetry::flush(folder_, endpoint(), kNow));
  EXPECT_FALSE(fs::exists(folder_ / "events.jsonl"));

  const auto sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  // Each line takes 87 bytes and a newline. 45 of them make 3960 and a 46th would make 4048, past
  // the 4000 allowed, so 100 lines split into 45, 45 and 10. The byte limit is met long before the
  // limit of 200 lines.
  const std::vector<std::size_t> sizes = {45, 45, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& doc = sent[i];
    EXPECT_EQ(doc.at("events").size(), sizes[i]);
    EXPECT_LE(doc.at("events").size(), telemetry::kBatchLines);
    EXPECT_EQ(doc.at("app"), "velmorin");
    // Ties the test to an x86_64 Linux machine.
    EXPECT_EQ(doc.at("arch"), "x86_64");
    EXPECT_EQ(doc.at("os"), "linux");
    EXPECT_EQ(doc.at("v"), 1);
    EXPECT_EQ(doc.at("install_id"), std::string(32, 'f'));
    EXPECT_EQ(doc.at("sent_at"), "2023-11-14T22:13:20Z");
    std::size_t bytes = 0;
    // Turns each event back into its queue line, because the batch limit counts queue bytes and
    // not the size of the JSON document sent.
    for (const auto& e : doc.at("events")) bytes += telemetry::line_text(*telemetry::read_line(e.dump()))->size() + 1;
    EXPECT_LE(bytes, telemetry::kBatchBytes);
    // An event without properties has no "p" key at all.
    EXPECT_EQ(doc.at("events")[0].dump(),
              fmt::format(R"({{"av":"0.1.67","l":"{}","n":"app_started","t":{}}})", kLaunch, kNow - 10));
  }
}

TEST_F(TelemetrySend, AnErrorAnswerKeepsTheQueueAndEndsThePass) {
  site_.answer("/ping", 500, "broken");
  const std::string text = queue_text(std::vector<telemetry::Line>(100, started_at(kNow)));
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl", text));
  block_on(telemetry::flush(folder_, endpoint(), kNow));
  // The 100 lines would need three batches; a single request shows that the pass stops at the
  // first failure and does not try the rest.
  EXPECT_EQ(site_.requests().size(), 1u);
  EXPECT_EQ(queue(), text);
}

TEST_F(TelemetrySend, LinesRecordedDuringTheSendingSurviveIt) {
  site_.answer("/ping", 200);
  ASSERT_TRUE(runtime::fs::write_file(folder_ / "events.jsonl", queue_text({started_at(kNow)})));
  // The hook stands in for the network and records an event while the batch is on its way.
  desktop_kit::testing::hook_log().handler =
      [](desktop_kit::http::Request) -> runtime::async::Task<std::optional<desktop_kit::http::Response>> {
    telemetry::record(telemetry::UpdateOffered{"0.2.0"});
    co_return desktop_kit::http::Response{200, ""};
  };
  EXPECT_TRUE(block_on(telemetry::flush_to(folder_, endpoint(), kNow)));
  // Only the line that was sent may go. Deleting the whole file after a success would lose the
  // event recorded by the hook.
  const auto left = queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].n, "update_offered");
}

TEST(TelemetryIdentity, BeforeTheIdentityNothingIsKeptAndItsIdentifierNamesTheOwnVariable) {
  // This style runs the test program anew for the child; a plain fork would inherit an identity
  // set by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, since the identity cannot be taken back once set.
  auto check = []() -> bool {
    ScratchDir dir;
    EnvScope data("XDG_DATA_HOME", (dir / "data").string());
    const bool nothing = !telemetry::dir() && !telemetry::consent() && !telemetry::active() &&
                         telemetry::opt_out_vars() == std::vector<std::string>{"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK",
                                                                                "LUNDERBY_NO_TELEMETRY"};
    // Neither call has a folder to write to yet, so both must leave the scratch directory empty.
    telemetry::set_consent(true);
    telemetry::record(telemetry::AppStarted{});
    const bool untouched = fs::is_empty(dir.path());
    desktop_kit::app::init({.id = "my-app.x", .name = "My App", .version = "1.0.0", .folder = "mine", .http = {},
                            .shutdown = {}});
    // The variable's name comes from the id: "my-app.x" is put in capitals, with "-" and "."
    // turned into "_".
    const bool named = telemetry::opt_out_vars().back() == "MY_APP_X_NO_TELEMETRY" &&
                       telemetry::dir() == dir / "data" / "lunderby" / "telemetry" / "mine";
    return nothing && untouched && named;
  };
  // A failed expectation in the child would not reach the parent, so check() returns a bool that
  // becomes the exit status.
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(TelemetryLoginShell, DoNotTrackInTheLoginShellAloneStopsRecordingAndSending) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, whose login-shell values are not read yet.
  // Returns before the process ends, so that the site and the scratch folder
  // are cleaned up: a site left running would hold the death test's pipe open.
  auto check = []() -> bool {
    ScratchDir dir;
    EnvScope home("HOME", dir.path().string());
    EnvScope shell("SHELL", "/bin/bash");
    EnvScope data("XDG_DATA_HOME", (dir / "data").string());
    // A list builds each scope in place and never moves it, as a growing vector would have to.
    std::list<EnvScope> unset;
    for (const char* name : {"DISABLE_UPDATE_CHECK", "DO_NOT_TRACK", "LUNDERBY_NO_TELEMETRY", "VELMORIN_NO_TELEMETRY"}) {
      unset.emplace_back(name, std::nullopt);
    }
    // bash reads this file as a login shell because HOME points at the scratch folder. The
    // variable stays unset in the process itself.
    dir.write(".bash_profile", "export DO_NOT_TRACK=1\n");
    desktop_kit::testing::install_identity();
    desktop_kit::testing::hook_log().handler = desktop_kit::testing::send_with_curl;
    TestSite site;
    site.answer("/ping", 200);
    desktop_kit::endpoints::set_site(site.url());
    const fs::path folder = *telemetry::dir();
    telemetry::State state;
    state.consent = true;
    state.install_id = std::string(32, 'f');
    // Consent, an install id and a waiting line are all in place, so only the login shell's
    // variable can hold back recording and sending.
    telemetry::save_state(folder, state);
    if (!runtime::fs::write_file(folder / "events.jsonl", queue_text({started_at(kNow)}))) return false;
    const std::string before = runtime::fs::read_file(folder / "events.jsonl").value();

    // start() must run before the checks: it is what brings in the login shell's value, after
    // which env_blocks() is true.
    const bool ask = block_on(telemetry::start());
    const bool blocked = telemetry::env_blocks() && !telemetry::active() && !ask;
    telemetry::record(telemetry::AppStarted{});
    const bool unrecorded = runtime::fs::read_file(folder / "events.jsonl").value() == before;

    runtime::async::VirtualTime time;
    runtime::async::Scope scope;
    scope.spawn(telemetry::flush_forever());
    // Moves the test's clock past the loop's first wait of ten seconds, then 301 more, without
    // real waiting. curl would run in real time on another thread, so the half second of sleep
    // gives a wrongly sent request the chance to show up in the site's log.
    time.advance(11s);
    time.advance(301s);
    std::this_thread::sleep_for(500ms);
    time.run_ready();
    const bool unsent = site.requests().empty();
    return blocked && unrecorded && unsent;
  };
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(TelemetrySend, TheSendingLoopWaitsTenSecondsThenSendsWhileActive) {
  site_.answer("/ping", 200);
  telemetry::record(telemetry::AppStarted{});
  // flush_forever() takes no address, so the site has to be set before the loop runs.
  desktop_kit::endpoints::set_site(site_.url());
  runtime::async::VirtualTime time;
  runtime::async::Scope scope;
  // scope is declared after time, so the loop's scope is destroyed while the clock still exists.
  scope.spawn(telemetry::flush_forever());
  time.advance(9s);
  EXPECT_TRUE(site_.requests().empty());
  time.advance(1s);
  // Waits at most 500 times 10 ms, five real seconds, for curl to finish. run_ready() then lets
  // the loop resume and delete the queue, which ends the wait early.
  for (int i = 0; i < 500 && fs::exists(folder_ / "events.jsonl"); ++i) {
    std::this_thread::sleep_for(10ms);
    time.run_ready();
  }
  EXPECT_FALSE(fs::exists(folder_ / "events.jsonl"));
  EXPECT_EQ(site_.requests().size(), 1u);
}

}  // namespace
