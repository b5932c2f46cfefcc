/*
 * Exercises the update check from the version parser up to the whole asynchronous check. The
 * earlier tests hand text straight to the synchronous functions that compare versions, read a
 * manifest, pick a download and judge an address. The later ones run check() to its end with
 * block_on: hook_log() supplies the answer and records the requests, so a test can see both what
 * was asked and what came of it. That log is shared, so each of these tests clears it before
 * setting its first answer. EnvScope objects fix the environment variables that steer the check.
 */
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/update_check.hpp"
#include "runtime/async.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "support/identity.hpp"

namespace {

using namespace std::chrono_literals;
namespace update_check = desktop_kit::update_check;
using desktop_kit::testing::hook_log;
using desktop_kit::testing::install_identity;
using runtime::async::block_on;
using runtime::testing::EnvScope;
using Triple = std::array<std::uint32_t, 3>;

// The fallback address given to newer_than(). Where no download fits it comes back exactly as
// passed in, whereas a download's address gets "?src=updater" added.
constexpr std::string_view kPage = "https://example.com/en/apps/velmorin";

// Each case is offered to an installed 0.1.67. Suffixes count in neither direction: "0.2.0-beta.1"
// is newer by its numbers, and "0.1.67-rc.1" equals the installed version rather than preceding
// it. Text that does not parse is not newer: "0.1" lacks a part, "V0.1.68" has a capital prefix,
// and "0.1.68 " ends in a space.
TEST(UpdateCheck, VersionsCompareByTheirNumbersAlone) {
  struct Case {
    const char* offered;
    bool newer;
  } cases[] = {
      {"0.1.68", true},   {"v0.1.68", true},      {"0.2.0-beta.1", true}, {"1.0.0", true},
      {"0.1.67", false},  {"0.1.67-rc.1", false}, {"0.1.66", false},      {"0.1", false},
      {"V0.1.68", false}, {"", false},            {"0.1.68 ", false},     {"0.1.67+build.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_check::is_newer(c.offered, "0.1.67"), c.newer) << c.offered;
  // A current version that does not parse is never older.
  EXPECT_FALSE(update_check::is_newer("9.9.9", "dev"));
}

// Leading zeros and repeated "v" prefixes are accepted, and whatever follows the third number
// after a dot, "-" or "+" is dropped. A plus sign may lead the first two parts but not the third,
// where it opens a suffix. In "1.2-rc.3" the suffix sits in the second part, so the text is
// refused. 4294967295 is the largest part that fits; one more gives no version instead of wrapping
// to 0.
TEST(UpdateCheck, TheVersionParserTakesThreeDecimalPartsWithin32Bits) {
  struct Case {
    const char* text;
    // Empty when the parser must refuse the text.
    std::optional<Triple> triple;
  } cases[] = {
      {"00.001.0068", Triple{0, 1, 68}},
      {"+0.+1.68", Triple{0, 1, 68}},
      {"0.1.+68", std::nullopt},
      {"vv1.2.3", Triple{1, 2, 3}},
      {"1.2.3.4", Triple{1, 2, 3}},
      {"1.2.3-beta.1", Triple{1, 2, 3}},
      {"1.2.3+build", Triple{1, 2, 3}},
      {"0.1.4294967295", Triple{0, 1, 4294967295u}},
      {"0.1.4294967296", std::nullopt},
      {"1.2", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2-rc.3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..3", std::nullopt},
      {"+.1.2", std::nullopt},
      {"\xd9\xa1.2.3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(update_check::parse_version(c.text), c.triple) << c.text;
}

// The download each set of "linux" downloads yields for x86_64 (or the page).
TEST(UpdateCheck, TheDownloadIsChosenByKindThenAliasThenAliasInsideAKey) {
  // When neither a kind nor an alias matches, a lone download is still taken whatever its key, but
  // two or more give the page, since nothing tells them apart. The page always goes with an empty
  // checksum, even when the entry with the empty url had one.
  struct Case {
    const char* what;
    const char* linux_downloads;  // the object under "linux"
    // Some processors are also looked for under other spellings: the cases find x86_64 as "amd64"
    // and "x64", and aarch64 as "arm64". riscv64 is found by its own name.
    const char* processor;
    std::string url;              // the offered address
    std::string sha256;
  } cases[] = {
      {"kind order, not key order", R"({"tarball": {"url": "https://d/t.tgz", "sha256": "t"}, "appimage": {"url": "https://d/a", "sha256": "a"}})",
       "x86_64", "https://d/a?src=updater", "a"},
      {"an exact alias before a substring", R"({"x86_64-musl": {"url": "https://d/m"}, "amd64": {"url": "https://d/amd"}})",
       "x86_64", "https://d/amd?src=updater", ""},
      {"alias order before key order", R"({"b-x64": {"url": "https://d/b"}, "a-amd64": {"url": "https://d/a"}})", "x86_64",
       "https://d/a?src=updater", ""},
      {"ascending keys within one alias", R"({"c-x64": {"url": "https://d/c"}, "b-x64": {"url": "https://d/b"}})", "x86_64",
       "https://d/b?src=updater", ""},
      {"a substring is case-sensitive", R"({"Linux-AMD64": {"url": "https://d/u"}, "other": {"url": "https://d/o"}})",
       "x86_64", std::string(kPage), ""},
      {"one download under any key", R"({"whatever": {"url": "https://d/w", "sha256": "w"}})", "x86_64",
       "https://d/w?src=updater", "w"},
      {"two unmatched downloads", R"({"one": {"url": "https://d/1"}, "two": {"url": "https://d/2"}})", "x86_64",
       std::string(kPage), ""},
      {"an empty url gives the page", R"({"tarball": {"url": "", "sha256": "abc"}})", "x86_64", std::string(kPage), ""},
      {"a query stays and gets a second one", R"({"tarball": {"url": "https://d/t.tgz?a=1"}})", "x86_64",
       "https://d/t.tgz?a=1?src=updater", ""},
      {"arm64 for aarch64", R"({"linux-arm64": {"url": "https://d/arm"}, "linux-x64": {"url": "https://d/x"}})", "aarch64",
       "https://d/arm?src=updater", ""},
      {"another processor by its own name", R"({"riscv64": {"url": "https://d/r"}, "x86_64": {"url": "https://d/x"}})",
       "riscv64", "https://d/r?src=updater", ""},
      {"the last of a repeated key", R"({"tarball": {"url": "https://d/1"}, "tarball": {"url": "https://d/2"}})", "x86_64",
       "https://d/2?src=updater", ""},
      {"no downloads", R"({})", "x86_64", std::string(kPage), ""},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for literal ones, so the single {} after "linux" is the only
    // placeholder and takes the case's object.
    const std::string manifest =
        fmt::format(R"({{"version": "0.1.68", "tag": "t1", "platforms": {{"linux": {}}}}})", c.linux_downloads);
    const auto offer = update_check::newer_than(manifest, "0.1.67", "linux", c.processor, kPage);
    // A missing offer must end the test here, because the lines below dereference it.
    ASSERT_TRUE(offer.has_value()) << c.what;
    EXPECT_EQ(offer->url, c.url) << c.what;
    EXPECT_EQ(offer->sha256, c.sha256) << c.what;
    EXPECT_EQ(offer->version, "0.1.68");
    EXPECT_EQ(offer->tag, "t1");
    EXPECT_FALSE(offer->trusted) << "only the check knows where a manifest came from";
  }
}

// With both kinds present on Windows the msi wins, although "exe" comes first in the text. The
// version is handed on as written, "v" included, and a missing tag reads as empty text.
TEST(UpdateCheck, OtherSystemsAndManifestsWithoutPlatformsOfferThePage) {
  const char* windows = R"({"version": "v0.1.68", "platforms": {"windows": {"exe": {"url": "https://d/e"}, "msi": {"url": "https://d/m"}}}})";
  auto offer = update_check::newer_than(windows, "0.1.67", "windows", "x86_64", kPage);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->url, "https://d/m?src=updater");
  EXPECT_EQ(offer->version, "v0.1.68");
  EXPECT_EQ(offer->tag, "");

  // None of these names has an entry in the manifest. The newer version is still offered, but with
  // the page in place of a download and no checksum.
  for (const char* system : {"linux", "freebsd", "Linux"}) {
    offer = update_check::newer_than(windows, "0.1.67", system, "x86_64", kPage);
    ASSERT_TRUE(offer) << system;
    EXPECT_EQ(offer->url, kPage) << system;
    EXPECT_EQ(offer->sha256, "") << system;
  }
  // Leaving out "platforms" is allowed and leads to the page; the next test shows that a null
  // there makes the whole manifest unreadable.
  offer = update_check::newer_than(R"({"version": "0.2.0"})", "0.1.67", "linux", "x86_64", kPage);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->url, kPage);
}

// The keys the reader knows must have the right type, and "version", "url" and a system's name may
// appear only once. This is stricter than for the downloads themselves, where a repeated "tarball"
// simply takes the last one. Nothing but white space may follow the object.
TEST(UpdateCheck, AManifestThatDoesNotReadOffersNothing) {
  const char* unreadable[] = {
      R"({"version": "0.1.68"} {"version": "0.1.69"})",
      R"({"version": "0.1.68", "version": "0.1.69"})",
      R"({"tag": "x"})",
      R"({"version": null})",
      R"({"version": 168})",
      R"({"version": "0.1.68", "tag": null})",
      R"({"version": "0.1.68", "platforms": {"linux": {"tarball": {"sha256": "x"}}}})",
      R"({"version": "0.1.68", "platforms": {"linux": {"tarball": {"url": "u", "url": "v"}}}})",
      R"({"version": "0.1.68", "platforms": {"linux": {}, "linux": {}}})",
      R"({"version": "0.1.68", "platforms": null})",
      R"({"version": "0.1.68"} x)",
      R"(<html>502 Bad Gateway</html>)",
      "",
  };
  // The same text goes through both functions: read_manifest() reports an error, while
  // newer_than() turns that error into no offer.
  for (const char* text : unreadable) {
    EXPECT_FALSE(update_check::read_manifest(text).has_value()) << text;
    EXPECT_FALSE(update_check::newer_than(text, "0.1.67", "linux", "x86_64", kPage).has_value()) << text;
  }
  // Unknown keys, white space after the object and a version that is not newer.
  auto read = update_check::read_manifest("{\"version\": \"0.1.68\", \"notes\": [1, {}], \"platforms\": {\"bsd\": 1}} \n");
  // The 1 under "bsd" is not an object, yet the manifest reads, because a system the reader does
  // not know is skipped. The error is only evaluated when the assertion fails, so it is not asked
  // of a good result.
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->version, "0.1.68");
  // An equal version reads well but is no update.
  EXPECT_FALSE(update_check::newer_than(R"({"version": "0.1.67"})", "0.1.67", "linux", "x86_64", kPage));
}

TEST(UpdateCheck, OnlyHttpsOrThisComputerVouchesForAManifest) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://lunderby.com/downloads/velmorin/latest/latest.json", true},
      {"HTTPS://example.com/latest.json", true},
      {"http://example.com/latest.json", false},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.1.2.3/latest.json", true},
      {"http://localhost:99/x", true},
      {"http://[::1]:99/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://127.0.0.1.example.com/x", false},
      {"http://127.0.0.1@example.com/x", false},
      {"http://128.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/latest.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_check::trusted_source(c.url), c.trusted) << c.url;
}

// The answer shared by the tests below, one step above the installed 0.1.67. Its only download is
// a tarball, a kind that is picked without regard to the processor.
const char* kNewer = R"({"version": "0.1.68", "platforms": {"linux": {"tarball": {"url": "https://d/v.tar.gz", "sha256": "ab"}}}})";

TEST(UpdateCheck, ACheckFetchesTheManifestAsTheUpdaterAndUsesAnyStatusBody) {
  install_identity();
  // No value here means that the variable is absent. An empty value would not do, since its mere
  // presence stops the check.
  EnvScope off("DISABLE_UPDATE_CHECK", std::nullopt);
  EnvScope address("LUNDERBY_UPDATE_URL", std::nullopt);
  hook_log() = {};
  // An error status with a manifest body still counts.
  hook_log().answer = desktop_kit::http::Response{404, kNewer};
  auto offer = block_on(update_check::check());
  ASSERT_EQ(hook_log().requests.size(), 1u);
  // Refers into the shared log, so it must be read before the next check() runs, which can record
  // a further request there.
  const auto& request = hook_log().requests[0];
  EXPECT_EQ(request.url, desktop_kit::endpoints::update_manifest("velmorin"));
  // Spells the address out besides comparing it with the helper's, so that a change inside the
  // helper shows up too.
  EXPECT_EQ(request.url, desktop_kit::endpoints::site() + "/downloads/velmorin/latest/latest.json");
  EXPECT_EQ(request.user_agent, "velmorin/0.1.67 (updater)");
  EXPECT_EQ(request.timeout, 5s);
  EXPECT_EQ(request.method, desktop_kit::http::Method::Get);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->url, "https://d/v.tar.gz?src=updater");
  EXPECT_TRUE(offer->trusted);

  // An error page offers nothing; no answer neither.
  hook_log().answer = desktop_kit::http::Response{502, "<html>bad gateway</html>"};
  EXPECT_FALSE(block_on(update_check::check()).has_value());
  hook_log().answer = std::nullopt;
  EXPECT_FALSE(block_on(update_check::check()).has_value());

  // The page of a manifest without downloads is the application's.
  hook_log().answer = desktop_kit::http::Response{200, R"({"version": "0.2.0"})"};
  offer = block_on(update_check::check());
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->url, desktop_kit::endpoints::site() + "/en/apps/velmorin");
  EXPECT_EQ(offer->sha256, "");
}

// The manifest is the same in every pass and its download is always https, so the flag can only
// follow the address that the manifest was fetched from.
TEST(UpdateCheck, TheManifestAddressVariableDecidesWhetherTheOfferIsTrusted) {
  install_identity();
  EnvScope off("DISABLE_UPDATE_CHECK", std::nullopt);
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {{"http://updates.example.com/latest.json", false},
               {"http://127.0.0.1:9/latest.json", true},
               {"https://updates.example.com/latest.json?x=1", true}};
  for (const auto& c : cases) {
    // Lives for one pass only, so each address is gone before the next is set.
    EnvScope address("LUNDERBY_UPDATE_URL", c.address);
    hook_log() = {};
    hook_log().answer = desktop_kit::http::Response{200, kNewer};
    auto offer = block_on(update_check::check());
    ASSERT_EQ(hook_log().requests.size(), 1u);
    EXPECT_EQ(hook_log().requests[0].url, c.address);
    ASSERT_TRUE(offer.has_value()) << c.address;
    EXPECT_EQ(offer->trusted, c.trusted) << c.address;
  }
  // Empty is an address too: the request goes out with it and fails.
  EnvScope empty("LUNDERBY_UPDATE_URL", "");
  // With no answer there is no offer either way; the recorded address is what shows that an empty
  // value is not replaced by the default one.
  hook_log() = {};
  hook_log().answer = std::nullopt;
  EXPECT_FALSE(block_on(update_check::check()).has_value());
  ASSERT_EQ(hook_log().requests.size(), 1u);
  EXPECT_EQ(hook_log().requests[0].url, "");
}

// Presence alone decides, so "0" and the empty text switch the check off just as "1" does.
TEST(UpdateCheck, DisableUpdateCheckWithAnyValueFetchesNothing) {
  install_identity();
  for (const char* value : {"", "0", "1"}) {
    EnvScope off("DISABLE_UPDATE_CHECK", value);
    hook_log() = {};
    // A newer version stands ready, so a check that did go out would produce an offer.
    hook_log().answer = desktop_kit::http::Response{200, kNewer};
    EXPECT_FALSE(block_on(update_check::check()).has_value()) << value;
    EXPECT_TRUE(hook_log().requests.empty()) << value;
  }
}

}  // namespace
