/*
 * Runs the tool installer against a local web server and checks the files, error texts, progress
 * reports and requests that result. Publishers writes fake programs, archives and checksum lists,
 * routes them on a ToolServer and gives settings that point the installer there; SettingsScope
 * makes those settings current for one test. The order in a test is scratch folder, publishers,
 * settings, then the call, since each step uses the one before. To spoil a publication a test
 * rewrites a served file or replaces a route after Publishers has set up the good one.
 */
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tool_text.hpp"
#include "app/tools.hpp"
#include "support/jobs_fixtures.hpp"
#include "support/tolerances.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmorin::tools;
using velmorin::tool_text::find_sha256;
using jobs_test::ScratchDir;
using jobs_test::ToolServer;
using namespace jobs_test::tolerances;

// Keeps the tests' settings from leaking into the next test.
class SettingsScope {
 public:
  // The settings are shared by the whole process, so scopes must not be nested: the end of an
  // inner one brings back the defaults, not the outer one's values.
  explicit SettingsScope(Settings s) { set_settings(std::move(s)); }
  // A destructor also runs when a failed ASSERT returns from the test early.
  ~SettingsScope() { set_settings(Settings{}); }
};

int mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
  // a plain executable compares equal to 0755.
  return static_cast<int>(st.st_mode & 07777);
}

void age_file(const fs::path& p, long seconds) {
  const auto now = std::chrono::system_clock::now();
  const auto then = std::chrono::system_clock::to_time_t(now) - seconds;
  struct utimbuf times {
    then, then
  };
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// The three publishers on one local server, with real files behind them: a
// fake yt-dlp that logs its arguments, deno in a sub-folder of its archive,
// and FFmpeg behind the build server's redirect.
struct Publishers {
  // The server keeps routes.json and requests.log in the scratch folder itself, so the published
  // files get a sub-folder of their own.
  explicit Publishers(const ScratchDir& scratch) : files(scratch / "published"), server(scratch.path()) {
    fs::create_directories(files);
    // Set before the script is written, because the script's text contains this path.
    call_log = scratch / "yt-dlp-calls.log";
    // Each call appends its arguments as one line, so the log shows both how often the program ran
    // and with what. Until the first call the log doesn't exist, which tests use as proof that
    // nothing ran.
    jobs_test::write_script(files / "yt-dlp_linux",
                            fmt::format("#!/bin/sh\necho \"$@\" >> {}\n", jobs_test::sh_quote(call_log)));
    jobs_test::write_script(files / "deno", "#!/bin/sh\necho deno\n");
    jobs_test::write_script(files / "ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    // The program sits one folder down in this archive and at the top of the next, so unpacking
    // has to find a member by the last piece of its name.
    jobs_test::make_zip(files / "deno.zip", {{"deno-dist/deno", files / "deno"}});
    jobs_test::make_zip(files / "ffmpeg.zip", {{"ffmpeg", files / "ffmpeg"}});
    // Digests are taken from the finished files. A test that changes a published file afterwards
    // has to publish a new digest as well.
    const std::string yt_sum = jobs_test::sha256_of(files / "yt-dlp_linux");
    // The first line is a decoy for a similar name, so taking the first digest in the list would
    // fail the check. The real line ends in CR LF, so comparing names has to allow for the
    // carriage return.
    write(files / "SHA2-256SUMS", fmt::format("0000000000000000000000000000000000000000000000000000000000000000  yt-dlp\n"
                                              "{}  yt-dlp_linux\r\n",
                                              yt_sum));
    // The line carries the name under which the archive is served, not the shorter name it has on
    // disk.
    write(files / "deno.sha256sum", fmt::format("{}  deno-x86_64-unknown-linux-gnu.zip\n",
                                                jobs_test::sha256_of(files / "deno.zip")));
    write(files / "ffmpeg.sha256", fmt::format("{} ffmpeg.zip\n", jobs_test::sha256_of(files / "ffmpeg.zip")));
    serve("/yt/SHA2-256SUMS", files / "SHA2-256SUMS");
    serve("/yt/yt-dlp_linux", files / "yt-dlp_linux");
    serve("/deno/deno-x86_64-unknown-linux-gnu.zip.sha256sum", files / "deno.sha256sum");
    serve("/deno/deno-x86_64-unknown-linux-gnu.zip", files / "deno.zip");
    // The release address answers with a redirect to a numbered build, and the checksum is served
    // at that build's path plus ".sha256". The location starts at the server's root, so it repeats
    // the /ff prefix.
    server.route("/ff/redirect/latest/linux/amd64/release/ffmpeg.zip",
                 R"({"status": 302, "location": "/ff/builds/ffmpeg-7.zip"})");
    serve("/ff/builds/ffmpeg-7.zip.sha256", files / "ffmpeg.sha256");
    serve("/ff/builds/ffmpeg-7.zip", files / "ffmpeg.zip");
  }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }

  void serve(const std::string& path, const fs::path& file, const std::string& extra = "") {
    // Doubled braces come out as single ones. `extra` lands just before the closing brace and so
    // must begin with a comma: `, "length": false` gives {"file": "/x/yt-dlp_linux", "length":
    // false}.
    server.route(path, fmt::format(R"({{"file": "{}"{}}})", file.string(), extra));
  }

  Settings settings() const {
    Settings s;
    s.yt_dlp_releases = server.base() + "/yt";
    s.deno_releases = server.base() + "/deno";
    s.ffmpeg_server = server.base() + "/ff";
    return s;
  }

  fs::path files;
  fs::path call_log;
  ToolServer server;
};

TEST(FindSha256, TakesTheFirstWordOfSixtyFourHexDigits) {
  const std::string upper(64, 'A');
  const std::string lower(64, 'a');
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Only a word of exactly 64 hex digits counts: one of 63 is passed over for the next word, one
  // of 65 is not cut down, and a single g spoils a word of the right length. Capitals come back in
  // lower case.
  const std::vector<Case> cases = {
      {digits + "  ffmpeg.zip", digits},
      {"SHA256 (x) = " + upper + "\n", lower},
      {"short " + std::string(63, 'a') + " " + digits, digits},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"\t" + digits + "\u00a0rest", digits},  // a no-break space separates words too
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sha256(c.text), c.want) << c.text;
}

TEST(ToolsFolder, LivesInTheLocalDataFolder) {
  jobs_test::EnvScope data("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(dir(), fs::path("/data/home/Corvanel/tools"));
}

TEST(Ensure, AFreshInstallLeavesTheThreeProgramsAndTheStamp) {
  ScratchDir scratch;
  Publishers pub(scratch);
  SettingsScope scope(pub.settings());
  // Neither "data" nor "tools" exists yet, so the install has to create both levels.
  const fs::path folder = scratch / "data" / "tools";

  std::vector<float> seen;
  auto tools = ensure(folder, [&](float f) { seen.push_back(f); }, [] { return false; });
  ASSERT_TRUE(tools) << tools.error().full();
  EXPECT_EQ(tools->yt_dlp, folder / "yt-dlp");
  EXPECT_EQ(tools->deno, folder / "deno");
  // FFmpeg is not part of what ensure() installs; it has its own call, which shares the folder.
  auto ffmpeg = ensure_ffmpeg(folder, [](float) {}, [] { return false; });
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().full();
  EXPECT_EQ(*ffmpeg, folder / "ffmpeg");

  // The list is compared whole, so a leftover download, archive or lock file would fail here too.
  EXPECT_EQ(jobs_test::names_in(folder), (std::vector<std::string>{"deno", "ffmpeg", "yt-dlp", "yt-dlp.checked"}));
  const std::map<std::string, std::string> published = {
      {"deno", "deno"}, {"ffmpeg", "ffmpeg"}, {"yt-dlp", "yt-dlp_linux"}};
  for (const auto& [program, source] : published) {
    EXPECT_EQ(mode_of(folder / program), 0755) << program;
    EXPECT_EQ(jobs_test::read_text(folder / program), jobs_test::read_text(pub.files / source)) << program;
  }
  // The stamp has no content; what counts is its modification time. The listing above has already
  // shown that it exists, which an empty text alone would not.
  EXPECT_EQ(jobs_test::read_text(folder / "yt-dlp.checked"), "");
  // A fresh yt-dlp is stamped, so the same call never asks it to update.
  EXPECT_FALSE(fs::exists(pub.call_log));

  // Both missing: yt-dlp fills the first half, deno the second.
  ASSERT_FALSE(seen.empty());
  // Sorted reports show that progress doesn't fall back to zero when the second download begins.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_NEAR(seen.back(), 1.0f, kFractionTolerance);
  // A report at 0.5 shows that the finished first download is itself reported; its own 1.0 is
  // scaled to half of the whole.
  EXPECT_TRUE(std::find_if(seen.begin(), seen.end(), [](float f) { return std::abs(f - 0.5f) < kFractionTolerance; }) !=
              seen.end());
  EXPECT_GE(seen.front(), 0.0f);
}

TEST(Ensure, AWrongChecksumInstallsNothingAndLeavesNoFile) {
  ScratchDir scratch;
  Publishers pub(scratch);
  // The digest is well formed, so it passes the parsing and fails only when compared with the
  // downloaded bytes. It is written after Publishers, whose constructor writes the right one.
  Publishers::write(pub.files / "SHA2-256SUMS",
                    "ABCDEF0000000000000000000000000000000000000000000000000000000000  yt-dlp_linux\n");
  SettingsScope scope(pub.settings());
  const fs::path folder = scratch / "tools";

  auto tools = ensure(folder, [](float) {}, [] { return false; });
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().full(), "yt-dlp_linux didn't match its published checksum; try again");
  // Listing a folder that doesn't exist would throw, so this also shows that the folder was made
  // and the rejected download removed from it.
  EXPECT_TRUE(jobs_test::names_in(folder).empty());
}

TEST(Ensure, ReportsAMissingChecksumLine) {
  ScratchDir scratch;
  Publishers pub(scratch);
  // The list is there but names only another file, which gives an error of its own, distinct from
  // a mismatch.
  Publishers::write(pub.files / "SHA2-256SUMS", "0000  yt-dlp_macos\n");
  SettingsScope scope(pub.settings());
  auto tools = ensure(scratch / "tools", [](float) {}, [] { return false; });
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().full(), "No checksum published for yt-dlp_linux");
}

TEST(Ensure, AChecksumInCapitalsStillVerifies) {
  ScratchDir scratch;
  Publishers pub(scratch);
  std::string sum = jobs_test::sha256_of(pub.files / "yt-dlp_linux");
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(sum.begin(), sum.end(), sum.begin(), [](unsigned char c) { return std::toupper(c); });
  Publishers::write(pub.files / "SHA2-256SUMS", sum + "  yt-dlp_linux\n");
  SettingsScope scope(pub.settings());
  auto tools = ensure(scratch / "tools", [](float) {}, [] { return false; });
  EXPECT_TRUE(tools) << tools.error().full();
}

TEST(Ensure, TheDailyUpdateRunsOnlyOnceADayHasPassed) {
  ScratchDir scratch;
  Publishers pub(scratch);
  SettingsScope scope(pub.settings());
  const fs::path folder = scratch / "tools";
  ASSERT_TRUE(ensure(folder, [](float) {}, [] { return false; }));
  // The count after the install is the baseline for the last check of this test.
  const auto requests_after_install = pub.server.requests().size();

  // A day has 86400 seconds, so 86399 is still within it and 86401 below is past it.
  age_file(folder / "yt-dlp.checked", 86399);
  ASSERT_TRUE(ensure(folder, [](float) {}, [] { return false; }));
  EXPECT_FALSE(fs::exists(pub.call_log)) << "no process within the day";

  age_file(folder / "yt-dlp.checked", 86401);
  ASSERT_TRUE(ensure(folder, [](float) {}, [] { return false; }));
  EXPECT_EQ(jobs_test::read_text(pub.call_log), "--ignore-config -U\n");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "yt-dlp.checked").c_str(), &st), 0);
  // The stamp was set back more than a day, so an age under a minute means that the update wrote
  // it anew.
  EXPECT_LT(std::abs(std::time(nullptr) - st.st_mtime), 60) << "stamp renewed";

  // Without a stamp the update counts as due. The log is appended to, so it now holds two lines.
  fs::remove(folder / "yt-dlp.checked");
  ASSERT_TRUE(ensure(folder, [](float) {}, [] { return false; }));
  EXPECT_EQ(jobs_test::read_text(pub.call_log), "--ignore-config -U\n--ignore-config -U\n");
  EXPECT_TRUE(fs::exists(folder / "yt-dlp.checked"));
  EXPECT_EQ(pub.server.requests().size(), requests_after_install) << "an update never touches the network";
}

TEST(Ensure, AHangingSelfUpdateIsStoppedAtItsTimeLimit) {
  ScratchDir scratch;
  const fs::path folder = scratch / "tools";
  fs::create_directories(folder);
  const fs::path pid_file = scratch / "update.pid";
  // exec puts sleep in the place of the shell under the same process id, so the recorded id is
  // that of the process which hangs and no child is left behind when it is killed.
  jobs_test::write_script(folder / "yt-dlp", fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 60\n",
                                                         jobs_test::sh_quote(pid_file)));
  // With both programs in place there is nothing to download, and the time measured is that of the
  // update.
  jobs_test::write_script(folder / "deno", "#!/bin/sh\n");
  Settings s;
  s.update_limit = std::chrono::seconds(1);
  SettingsScope scope(s);

  const auto start = std::chrono::steady_clock::now();
  auto tools = ensure(folder, [](float) {}, [] { return false; });
  // An update that runs out of time is no failure: the installed programs are still returned and
  // the stamp is still written, so the next call doesn't wait for another attempt.
  EXPECT_TRUE(tools) << tools.error().full();
  // Thirty seconds leaves a slow machine plenty of room above the limit of one second, yet stays
  // below the script's sleep of sixty.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(fs::exists(folder / "yt-dlp.checked"));
  const int pid = std::stoi(jobs_test::read_text(pid_file));
  // Signal 0 sends nothing and only asks whether the id exists. A zombie still counts as existing,
  // so the process must have been reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0) << "the update process was ended";
}

TEST(Fetch, WithoutContentLengthVerifiesWithoutProgress) {
  ScratchDir scratch;
  Publishers pub(scratch);
  // The route leaves out the length, and without a total there is no fraction to report, so the
  // progress callback stays silent while the checksum is still compared.
  pub.serve("/plain/yt-dlp_linux", pub.files / "yt-dlp_linux", R"(, "length": false)");
  SettingsScope scope(pub.settings());
  int reports = 0;
  auto part = fetch_verified(pub.server.base() + "/plain/yt-dlp_linux", jobs_test::sha256_of(pub.files / "yt-dlp_linux"),
                             scratch.path(), [&](float) { ++reports; }, [] { return false; });
  ASSERT_TRUE(part) << part.error().full();
  EXPECT_EQ(reports, 0);
  // The result is a file inside the folder passed in, holding the complete download.
  EXPECT_EQ(part->parent_path(), scratch.path());
  EXPECT_EQ(jobs_test::read_text(*part), jobs_test::read_text(pub.files / "yt-dlp_linux"));
}

TEST(Fetch, AnErrorStatusIsAFailedDownload) {
  ScratchDir scratch;
  ToolServer server(scratch.path());
  const std::string url = server.base() + "/nothing/here.zip";
  // The digest is well formed but doesn't come into play, because the status fails the download
  // first. The folder is the one the server uses, so its two files are what remains in the listing
  // below.
  auto part = fetch_verified(url, std::string(64, '0'), scratch / "", [](float) {}, [] { return false; });
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().full(), fmt::format("Could not download {}: HTTP status 404 for url ({})", url, url));
  EXPECT_EQ(jobs_test::names_in(scratch.path()), (std::vector<std::string>{"requests.log", "routes.json"}));
}

TEST(Fetch, AStalledTransferIsAbandoned) {
  ScratchDir scratch;
  Publishers pub(scratch);
  pub.serve("/slow/yt-dlp_linux", pub.files / "yt-dlp_linux", R"(, "stall": 20)");
  Settings s = pub.settings();
  // The transfer has to be given up after about a second below one byte per second.
  s.low_speed_time = std::chrono::seconds(1);
  s.low_speed_bytes = 1;
  SettingsScope scope(s);
  // An empty folder of its own, since the scratch folder already holds the server's files;
  // anything listed in it at the end would be a leftover of the download.
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  const auto start = std::chrono::steady_clock::now();
  auto part = fetch_verified(pub.server.base() + "/slow/yt-dlp_linux", std::string(64, '0'), out, [](float) {},
                             [] { return false; });
  ASSERT_FALSE(part);
  EXPECT_TRUE(part.error().full().starts_with("Could not download ")) << part.error().full();
  // Fifteen lies below the 20 given to "stall", so the call didn't just wait until the server went
  // on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(jobs_test::names_in(out).empty());
}

TEST(Fetch, ACancelReachesAStalledTransfer) {
  ScratchDir scratch;
  Publishers pub(scratch);
  pub.serve("/slow/yt-dlp_linux", pub.files / "yt-dlp_linux", R"(, "stall": 20)");
  SettingsScope scope(pub.settings());
  const fs::path out = scratch / "out";
  fs::create_directories(out);
  // The progress callback raises this flag and the cancel callback reads it, so the cancel comes
  // only after data has arrived and has to be noticed while the transfer is idle.
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  // The first bytes arrived; then the server goes quiet and the user cancels.
  auto part = fetch_verified(pub.server.base() + "/slow/yt-dlp_linux", std::string(64, '0'), out,
                             [&](float) { stop = true; }, [&] { return stop.load(); });
  ASSERT_FALSE(part);
  // The exact text tells a cancel from a failed download, whose message begins with "Could not
  // download".
  EXPECT_EQ(part.error().full(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(jobs_test::names_in(out).empty());
}

TEST(EnsureFfmpeg, AnInstalledProgramNeedsNoNetwork) {
  ScratchDir scratch;
  ToolServer server(scratch.path());
  Settings s;
  s.ffmpeg_server = server.base();
  SettingsScope scope(s);
  const fs::path folder = scratch / "tools";
  fs::create_directories(folder);
  // The program's presence is enough: its content is not compared with anything published, and no
  // progress is reported.
  jobs_test::write_script(folder / "ffmpeg", "#!/bin/sh\n");
  int reports = 0;
  auto ffmpeg = ensure_ffmpeg(folder, [&](float) { ++reports; }, [] { return false; });
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().full();
  EXPECT_EQ(*ffmpeg, folder / "ffmpeg");
  EXPECT_EQ(reports, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST(EnsureFfmpeg, TheArchiveMustKeepTheServersScheme) {
  ScratchDir scratch;
  Publishers pub(scratch);
  // Routing the same path again replaces the working redirect that Publishers set up. The target
  // changes from http to ftp, and the error names the address that was asked, not the target.
  pub.server.route("/ff/redirect/latest/linux/amd64/release/ffmpeg.zip",
                   R"({"status": 302, "location": "ftp://127.0.0.1/ffmpeg.zip"})");
  SettingsScope scope(pub.settings());
  auto ffmpeg = ensure_ffmpeg(scratch / "tools", [](float) {}, [] { return false; });
  ASSERT_FALSE(ffmpeg);
  EXPECT_EQ(ffmpeg.error().full(), fmt::format("{}/ff/redirect/latest/linux/amd64/release/ffmpeg.zip didn't redirect to a "
                                        "download",
                                        pub.server.base()));
}

TEST(EnsureFfmpeg, NoRedirectIsNoDownload) {
  ScratchDir scratch;
  Publishers pub(scratch);
  // An answer without a location ends in the same error as a redirect that is refused.
  pub.server.route("/ff/redirect/latest/linux/amd64/release/ffmpeg.zip", R"({"status": 200})");
  SettingsScope scope(pub.settings());
  auto ffmpeg = ensure_ffmpeg(scratch / "tools", [](float) {}, [] { return false; });
  ASSERT_FALSE(ffmpeg);
  EXPECT_TRUE(ffmpeg.error().full().ends_with("didn't redirect to a download")) << ffmpeg.error().full();
}

TEST(EnsureFfmpeg, ConcurrentInstallsDownloadOnceAndInstallWholeFiles) {
  ScratchDir scratch;
  Publishers pub(scratch);
  SettingsScope scope(pub.settings());
  const fs::path folder = scratch / "tools";
  // The vector has its full size before the first thread starts and doesn't grow, so each thread
  // keeps a valid reference to a slot that it alone writes.
  std::vector<runtime::Result<fs::path>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] { r = ensure_ffmpeg(folder, [](float) {}, [] { return false; }); });
  }
  // All threads are joined before the first ASSERT. Returning while one is still joinable would
  // end the whole test program.
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(jobs_test::read_text(folder / "ffmpeg"), jobs_test::read_text(pub.files / "ffmpeg"));
  const auto requests = pub.server.requests();
  // One archive request for four callers shows that the others waited and then found the program
  // installed.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/ff/builds/ffmpeg-7.zip"), 1);
  EXPECT_EQ(jobs_test::names_in(folder), (std::vector<std::string>{"ffmpeg"}));
}

TEST(UnzipOne, ExplainsWhatIsWrongWithTheArchive) {
  ScratchDir scratch;
  jobs_test::write_script(scratch / "tool", "#!/bin/sh\n");
  jobs_test::make_zip(scratch / "a.zip", {{"bin/other", scratch / "tool"}});
  Publishers::write(scratch / "not.zip", "this is no archive");

  // Each kind of failure names the archive and then its own reason: no such member, not an
  // archive, no file.
  auto missing = unzip_one(scratch / "a.zip", "ffmpeg", scratch / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), fmt::format("Could not unpack {}: no ffmpeg inside", (scratch / "a.zip").string()));
  auto broken = unzip_one(scratch / "not.zip", "ffmpeg", scratch / "out");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full(), fmt::format("Could not unpack {}: Not a zip archive", (scratch / "not.zip").string()));
  auto absent = unzip_one(scratch / "none.zip", "ffmpeg", scratch / "out");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().full(), fmt::format("Could not unpack {}: No such file or directory (os error 2)",
                                        (scratch / "none.zip").string()));
  // "other" is a member only as a whole last name piece.
  EXPECT_FALSE(unzip_one(scratch / "a.zip", "ther", scratch / "out"));
  // "other" matches "bin/other", and the member is written to the very path given, without the
  // "bin" folder.
  ASSERT_TRUE(unzip_one(scratch / "a.zip", "other", scratch / "out"));
  EXPECT_EQ(jobs_test::read_text(scratch / "out"), "#!/bin/sh\n");
}

}  // namespace
