/*
 * Runs the hand-off through real files in a scratch folder: `send` writes a request for a named
 * application, and `take` reads it back and deletes it. Some tests go through both calls; others
 * plant a request file by hand to reach ages and malformed texts that `send` would not write. The
 * fixture points XDG_CONFIG_HOME at the scratch folder, so it has to exist before either call
 * looks for its path.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop-kit/handoff.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace handoff = desktop_kit::handoff;
using nlohmann::json;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;

// Whole seconds since 1970, the unit of a request's "at" stamp.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class Handoff : public ::testing::Test {
 protected:
  // Only names the path. Tests that plant a file create the folder first, and others rely on its
  // absence.
  fs::path folder() const { return dir_ / "cfg" / "lunderby" / "handoff"; }
  fs::path request_file() const { return folder() / "velmorin-open.json"; }

  ScratchDir dir_;
  // Declared after `dir_` because its initialiser uses that path; members are initialised in order
  // of declaration.
  EnvScope config_{"XDG_CONFIG_HOME", (dir_ / "cfg").string()};
};

TEST_F(Handoff, ASentRequestIsAPrettyObjectThatTheReceiverTakesOnce) {
  const auto sent = handoff::send("velmorin", "open", "fernwicket", json{{"open", "/music/tape.wav"}});
  ASSERT_TRUE(sent) << sent.error().full();
  EXPECT_EQ(*sent, request_file());
  const auto text = runtime::fs::read_file(request_file());
  ASSERT_TRUE(text);
  const json written = json::parse(*text);
  const std::uint64_t at = written.at("at").get<std::uint64_t>();
  // The subtraction is unsigned, so a stamp later than the clock would wrap to a huge number and
  // fail here too.
  EXPECT_LE(now_seconds() - at, 2u);
  // The JSON object keeps its keys sorted, which puts the added "at" and "from" before "open".
  EXPECT_EQ(*text, fmt::format("{{\n  \"at\": {},\n  \"from\": \"fernwicket\",\n  \"open\": \"/music/tape.wav\"\n}}", at));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  const auto taken = handoff::take("velmorin", "open");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->at("open"), "/music/tape.wav");
  EXPECT_EQ(taken->at("from"), "fernwicket");
  EXPECT_FALSE(fs::exists(request_file()));
  EXPECT_FALSE(handoff::take("velmorin", "open"));
}

TEST_F(Handoff, TakingWithoutARequestCreatesNothing) {
  EXPECT_FALSE(handoff::take("velmorin", "open"));
  EXPECT_FALSE(fs::exists(dir_ / "cfg"));
}

// With a clock at 1000000, age 3600 is stamped 996400 and still taken, 3601 is stamped 996399 and
// dropped, and -50 is stamped 1000050, in the future, and taken.
TEST_F(Handoff, AnHourOldRequestIsTakenAndAnOlderOneDroppedAndDeleted) {
  // The clock may tick between writing and taking; try again when it did.
  for (const auto& [age, accepted] : {std::pair{3600, true}, {3601, false}, {-50, true}}) {
    bool decided = false;
    for (int attempt = 0; attempt < 3 && !decided; ++attempt) {
      const std::uint64_t before = now_seconds();
      fs::create_directories(folder());
      ASSERT_TRUE(runtime::fs::write_file(
          request_file(), json{{"at", static_cast<std::int64_t>(before) - age}, {"open", "/a.wav"}}.dump()));
      const bool taken = handoff::take("velmorin", "open").has_value();
      // Once the second has changed, `take` may have seen 3601 for a request written as 3600, so
      // this attempt proves nothing either way.
      if (now_seconds() != before) continue;
      decided = true;
      EXPECT_EQ(taken, accepted) << "age " << age;
      EXPECT_FALSE(fs::exists(request_file())) << "age " << age;
    }
    EXPECT_TRUE(decided);
  }
}

TEST_F(Handoff, MalformedRequestsAreRefusedAndDeleted) {
  const std::string now = std::to_string(now_seconds());
  // The numeric stamps use the current time, so age cannot be the reason for refusal: what fails
  // is the fraction, the quoted number, the array or the trailing text.
  for (const std::string& text : {std::string("not json"), std::string(R"({"at": -5, "open": "/a"})"),
                                 R"({"at": )" + now + R"(.5, "open": "/a"})", R"({"at": ")" + now + R"(", "open": "/a"})",
                                 std::string(R"({"open": "/a"})"), "[" + now + "]",
                                 R"({"at": )" + now + R"(} trailing)"}) {
    fs::create_directories(folder());
    ASSERT_TRUE(runtime::fs::write_file(request_file(), text));
    EXPECT_FALSE(handoff::take("velmorin", "open")) << text;
    EXPECT_FALSE(fs::exists(request_file())) << text;
  }
}

// A string has no room for "at" and "from", so it is written without a stamp, and `take` accepts
// only stamped objects.
TEST_F(Handoff, AStringPayloadIsWrittenAsItIsAndNeverTaken) {
  ASSERT_TRUE(handoff::send("velmorin", "open", "fernwicket", json("/a.wav")));
  EXPECT_EQ(runtime::fs::read_file(request_file()).value_or(""), "\"/a.wav\"");
  EXPECT_FALSE(handoff::take("velmorin", "open"));
}

TEST_F(Handoff, OnlyApplicationNamesBecomeFileNames) {
  for (const char* to : {"../../escape", "Velmorin", "a/b", "", "velmorin.open", "velm orin"}) {
    const auto sent = handoff::send(to, "open", "fernwicket", json{{"open", "/a"}});
    ASSERT_FALSE(sent) << to;
    EXPECT_EQ(sent.error().message(),
              fmt::format("{} isn't installed: get it at https://lunderby.com/en/apps/{}.", to, to));
    EXPECT_FALSE(handoff::path(to, "open")) << to;
    EXPECT_FALSE(handoff::take(to, "open")) << to;
  }
  // The second part of the file name is held to a rule as well, not just the application's name.
  EXPECT_FALSE(handoff::send("velmorin", "../open", "fernwicket", json{{"open", "/a"}}));
  // Refusal comes before any folder is made. Joined unchecked, "../../escape" would have led to
  // "cfg/escape-open.json".
  EXPECT_FALSE(fs::exists(dir_ / "cfg"));
  EXPECT_FALSE(fs::exists(dir_ / "escape-open.json"));
  // A name outside the family of lower-case letters, digits and "-" is accepted.
  EXPECT_EQ(handoff::path("new-app2", "open"), folder() / "new-app2-open.json");
}

TEST_F(Handoff, AFolderThatCannotBeMadeIsReported) {
  fs::create_directories(dir_ / "cfg");
  // A plain file in the place of a parent folder makes creating the folder below it fail whatever
  // the user's permissions.
  dir_.write("cfg/lunderby", "a file where the folder belongs");
  const auto sent = handoff::send("velmorin", "open", "fernwicket", json{{"open", "/a"}});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with(fmt::format("Couldn't create {}: ", folder().string())))
      << sent.error().message();
}

TEST_F(Handoff, AReaderNeverSeesHalfARequest) {
  // A large request, sent again and again, while another thread reads the file
  // as a receiver would: every read must be a whole document.
  const std::string big(256 * 1024, 'x');
  // Sent once before the reader starts, so that there is a file to read from the beginning.
  ASSERT_TRUE(handoff::send("velmorin", "open", "fernwicket", json{{"open", big}}));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = runtime::fs::read_file(request_file());
      // A failed read is skipped and counts neither as a read nor as a broken document.
      if (!text) continue;
      ++reads;
      if (json::parse(*text, nullptr, false).is_discarded()) ++broken;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(handoff::send("velmorin", "open", "fernwicket", json{{"open", big}}));
  stop = true;
  reader.join();
  // Without at least one successful read, the zero below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
