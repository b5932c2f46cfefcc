/*
 * Exercises replacing a program with a downloaded version, from the offer to the restart. The
 * sandbox builds an old and a new program, serves packed archives and hands an offer to the
 * installer, which downloads, checks the digest, unpacks, stages the new program beside the old
 * one and leaves the swap to a script that waits for the application to quit. A started program
 * writes its version to a mark file, and a record in the data folder lets the next start tell
 * whether the swap worked. The later tests take the pieces alone: targets, names, file search, the
 * record and quitting.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop-kit/self_update.hpp"
#include "desktop-kit/update_check.hpp"
#include "runtime/process.hpp"
#include "runtime/sha256.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/shell.hpp"
#include "support/identity.hpp"
#include "support/site.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace self_update = desktop_kit::self_update;
using desktop_kit::testing::install_identity;
using desktop_kit::testing::read_bytes;
using desktop_kit::testing::write_bytes;
using desktop_kit::update_check::UpdateInfo;
using runtime::process::Command;
using runtime::testing::EnvScope;
using runtime::testing::ScratchDir;

// Runs a shell command of the test; the test fails unless it exits with 0.
void run(const std::string& command) { ASSERT_TRUE(runtime::testing::succeeds(command)); }

// Single quotes keep spaces and dollar signs literal for the shell, provided that the path holds
// no single quote itself.
std::string q(const fs::path& path) { return "'" + path.string() + "'"; }

// A real x86-64 program, compiled now, that writes `version` into the file
// named by VELMORIN_UPDATE_MARK: proof that it ran.
void compile_program(const fs::path& out, std::string_view version) {
  // The source lies beside the output and is removed again at the end, because tests expect the
  // install folder to hold exactly one name.
  const fs::path source = out.string() + ".c";
  // Doubled braces come out of fmt as single ones, and the lone pair takes the version. Without
  // the mark variable the program writes nothing and exits with 1.
  write_bytes(source, fmt::format(R"(#include <stdio.h>
#include <stdlib.h>
int main(void) {{
  const char* mark = getenv("VELMORIN_UPDATE_MARK");
  FILE* f = mark ? fopen(mark, "w") : NULL;
  if (!f) return 1;
  fputs("{}", f);
  return fclose(f) != 0;
}}
)",
                                  version));
  // The ASSERT inside run() leaves only run(): after a failed command the test is marked as
  // failed, but the lines below still execute.
  run(fmt::format("cc -O1 -o {} {}", q(out), q(source)));
  fs::remove(source);
}

// Sorted, because a directory iterator promises no order and the tests compare whole lists. Hidden
// files are included, so a forgotten staged file shows up. A folder that can't be opened gives an
// empty list, so an empty result doesn't prove that the folder exists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything an install touches, inside one scratch folder: the install folder
// with the old program, the temporary folder, the local data folder, and an
// HTTPS server (with a certificate made now, trusted by curl through
// CURL_CA_BUNDLE) serving the folder "www".
struct Sandbox {
  // The order of these members matters, as each is built from earlier ones: the paths need dir,
  // the environment scopes need the paths and the certificate, and the server needs www and cert.
  // Destruction runs backwards, so the server goes before the environment is restored, and the
  // scratch folder goes after both.
  runtime::testing::Certificate cert;
  ScratchDir dir;
  fs::path install = dir / "install";
  fs::path program = install / "velmorin";
  fs::path tmp = dir / "tmp";
  fs::path data = dir / "data";
  fs::path www = dir / "www";
  fs::path mark = dir / "ran";
  EnvScope tmpdir{"TMPDIR", tmp.string()};
  EnvScope data_home{"XDG_DATA_HOME", data.string()};
  EnvScope ca{"CURL_CA_BUNDLE", cert.cert.string()};
  EnvScope mark_env{"VELMORIN_UPDATE_MARK", mark.string()};
  desktop_kit::testing::TestSite server{www, cert};
  fs::path new_program = dir / "build" / "velmorin";

  Sandbox() {
    install_identity();
    fs::create_directories(install);
    fs::create_directories(tmp);
    fs::create_directories(www);
    fs::create_directories(new_program.parent_path());
    compile_program(program, "0.1.67");
    compile_program(new_program, "0.1.68");
  }

  // Packs `file` as "velmorin-0.1.68/velmorin" (or under `inside`) into
  // www/`archive`; its SHA-256.
  std::string pack(const fs::path& file, const std::string& archive, const std::string& inside = "velmorin-0.1.68/velmorin") {
    // Each archive is packed from a root of its own, such as pack-v.tar.gz, so files copied in for
    // one archive can't turn up in another.
    const fs::path root = dir / ("pack-" + archive);
    fs::create_directories((root / inside).parent_path());
    fs::copy_file(file, root / inside, fs::copy_options::overwrite_existing);
    // tar is given only the first component of the path: for a/b/c/velmorin that is a, which
    // brings the whole chain of folders along.
    const std::string top = fs::path(inside).begin()->string();
    run(fmt::format("tar -czf {} -C {} {}", q(www / archive), q(root), q(top)));
    return runtime::sha256::of_file(www / archive).value();
  }

  // The address carries a query, so an install through this helper also depends on the name being
  // cut at the question mark: v.tar.gz?src=updater must still count as a .tar.gz.
  UpdateInfo offer(const std::string& archive, std::string sha256, std::string version = "0.1.68") const {
    return UpdateInfo{.version = std::move(version),
                      .tag = "",
                      .url = server.url("/" + archive) + "?src=updater",
                      .sha256 = std::move(sha256),
                      .trusted = true};
  }

  // Installs over the sandbox's program; the script waits for a short-lived
  // stand-in of the application rather than for this test.
  runtime::Result<void> install_offer(const UpdateInfo& offer, std::vector<self_update::Stage>* stages = nullptr,
                                      const self_update::Progress& also = {},
                                      const std::function<void()>& before_quitting = {}) {
    auto target = self_update::target_for(offer.url, program);
    EXPECT_TRUE(target.has_value());
    // The EXPECT above only records a missing target; this return keeps it from being dereferenced
    // below.
    if (!target) return runtime::fail("no target");
    auto app = Command("sleep").arg("0.5").spawn();
    EXPECT_TRUE(app.has_value());
    auto result = self_update::install_for(offer, *target, app->id(), [&](const self_update::Stage& s) {
      if (stages) stages->push_back(s);
      if (also) also(s);
    });
    // Even if sleep has already ended, it stays a zombie under its process id until the wait
    // below. What is changed here therefore comes before the script can see the application gone.
    if (before_quitting) before_quitting();
    (void)app->wait();  // reaped, so the script sees it gone
    return result;
  }

  // Waits for the program to have run; what it wrote.
  std::string wait_for_mark() const {
    // 300 rounds of 100 ms give the script about 30 s. The pause after them is for the program,
    // whose fopen creates the file a moment before the version is in it.
    for (int i = 0; i < 300 && !fs::exists(mark); ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(100ms);
    return read_bytes(mark);
  }

  // The new program waits under this hidden name in the install folder, so a listing of that
  // folder shows whether one was left behind.
  fs::path staged() const { return install / ".velmorin.update"; }
  // Lies outside the work folder, which the script deletes, so it's still there when the next
  // start looks for it.
  fs::path record() const { return data / "lunderby" / "updates" / "velmorin.txt"; }
};

TEST(SelfUpdate, ASandboxedInstallReplacesTheProgramWhichThenRuns) {
  Sandbox box;
  const std::string digest = box.pack(box.new_program, "velmorin-0.1.68-linux-x86_64.tar.gz");
  std::vector<self_update::Stage> stages;
  // An upper-case digest with a line feed matches too.
  std::string published = digest;
  // toupper is defined only for values of unsigned char and EOF, hence the inner cast.
  for (char& c : published) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto result = box.install_offer(box.offer("velmorin-0.1.68-linux-x86_64.tar.gz", published + "\n"), &stages);
  ASSERT_TRUE(result.has_value()) << result.error().message();

  // Three is the least: one download report, the check and the install. More download reports may
  // lie between, so only the first stage and the last two are pinned down.
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), self_update::Stage(self_update::Downloading{0}));
  EXPECT_EQ(stages[stages.size() - 2], self_update::Stage(self_update::Checking{}));
  EXPECT_EQ(stages.back(), self_update::Stage(self_update::Installing{}));
  // The record names the version meant to start, written before the script.
  EXPECT_EQ(read_bytes(box.record()), "0.1.68\n");

  // This wait has to come before the checks on the folders: the program starts only after the
  // swap, while install_for returns before it.
  EXPECT_EQ(box.wait_for_mark(), "0.1.68");
  EXPECT_EQ(read_bytes(box.program), read_bytes(box.new_program));
  EXPECT_EQ(names_in(box.install), std::vector<std::string>{"velmorin"}) << "no staged file, no probe";
  EXPECT_TRUE(names_in(box.tmp).empty()) << "the script deletes the work folder";
  struct stat st {};
  ASSERT_EQ(::stat(box.program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The new version, reading the record, finds itself and reports nothing.
  EXPECT_EQ(self_update::failure_in(read_bytes(box.record()), "0.1.68"), std::nullopt);
}

TEST(SelfUpdate, AFailedSwapStartsTheOldProgramAndTheNextStartSaysWhy) {
  Sandbox box;
  const std::string digest = box.pack(box.new_program, "v.tar.gz");
  // Taken before the install, so the byte comparison below can show that the old program was left
  // as it was.
  const std::string old_program = read_bytes(box.program);
  // The staged program vanishes before the application has quit.
  auto result = box.install_offer(box.offer("v.tar.gz", digest), nullptr, {}, [&] { fs::remove(box.staged()); });
  // The install itself has succeeded: the staged file is lost while the script waits, after
  // install_for has returned. The record is then the way for the failure to reach the user.
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(box.wait_for_mark(), "0.1.67");
  EXPECT_EQ(read_bytes(box.program), old_program);
  EXPECT_TRUE(names_in(box.tmp).empty());
  EXPECT_EQ(read_bytes(box.record()), "0.1.68\nthe new version couldn't take the old one's place\n");
  // The old version, started again, reports it once.
  EXPECT_EQ(self_update::last_failure(), "the new version couldn't take the old one's place");
  EXPECT_EQ(self_update::last_failure(), std::nullopt);
}

TEST(SelfUpdate, AWrongDigestLeavesNoStagedFileAndNoWorkFolder) {
  Sandbox box;
  const std::string digest = box.pack(box.new_program, "v.tar.gz");
  const std::string old_program = read_bytes(box.program);
  // 64 letters have the form of a real digest, so it's the comparison that refuses them. The blank
  // string checks the other end: a digest with nothing left after trimming must count as a
  // mismatch, not as permission to skip the check.
  const std::string wrong = std::string(64, 'a');
  for (const std::string& published : {wrong, std::string("   ")}) {
    auto result = box.install_offer(box.offer("v.tar.gz", published));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "the download doesn't match the published digest");
    EXPECT_EQ(names_in(box.install), std::vector<std::string>{"velmorin"});
    EXPECT_TRUE(names_in(box.tmp).empty());
    // A record left by a refused download would make the next start report an update that never
    // got as far as the swap.
    EXPECT_FALSE(fs::exists(box.record()));
    EXPECT_EQ(read_bytes(box.program), old_program);
  }
}

TEST(SelfUpdate, WhatIsNotAnX86_64LinuxProgramIsRefusedBeforeItIsStaged) {
  Sandbox box;
  const fs::path script = box.dir / "script" / "velmorin";
  write_bytes(script, "#!/bin/sh\necho 'not a program'\n");
  // The compiled program told it is for another processor, or for 32 bits.
  std::string elf = read_bytes(box.new_program);
  std::string arm = elf;
  // Bytes 18 and 19 of an ELF header hold the machine number, low byte first in this file: 183 is
  // 0xB7, so the pair reads 0x00B7. The cast is needed because 183 doesn't fit a signed char.
  arm[18] = static_cast<char>(183);  // EM_AARCH64
  arm[19] = 0;
  std::string elf32 = elf;
  // Byte 4 is the class of the file. The compiled program has 2 there, for 64 bits; the rest of
  // its header stays as it was.
  elf32[4] = 1;  // ELFCLASS32
  const fs::path arm_file = box.dir / "arm" / "velmorin";
  const fs::path elf32_file = box.dir / "elf32" / "velmorin";
  write_bytes(arm_file, arm);
  write_bytes(elf32_file, elf32);
  const fs::path short_elf = box.dir / "short" / "velmorin";
  // The literal is split because \x takes every hex digit that follows, and the E would be one of
  // them. With just the four magic bytes, the file ends before the class and machine fields, which
  // must lead to a refusal and not to reading past the end.
  write_bytes(short_elf, "\x7f" "ELF");

  struct Case {
    fs::path file;
    const char* message;
  } cases[] = {
      {script, "the download holds no Linux program"},
      {arm_file, "the download holds no 64-bit x86-64 Linux program"},
      {elf32_file, "the download holds no 64-bit x86-64 Linux program"},
      {short_elf, "the download holds no 64-bit x86-64 Linux program"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own archive, case0.tgz to case3.tgz, offered with its true digest. The
    // digest check therefore passes, and the refusal comes from looking at the unpacked program.
    const std::string archive = fmt::format("case{}.tgz", n++);
    const std::string digest = box.pack(c.file, archive);
    auto result = box.install_offer(box.offer(archive, digest));
    ASSERT_FALSE(result.has_value()) << c.file;
    EXPECT_EQ(result.error().message(), c.message) << c.file;
    EXPECT_EQ(names_in(box.install), std::vector<std::string>{"velmorin"}) << c.file;
    EXPECT_TRUE(names_in(box.tmp).empty()) << c.file;
  }
}

TEST(SelfUpdate, TheProgramIsFoundTwoFoldersDeepButNotThree) {
  Sandbox box;
  // Here the program lies three folders below the archive's root, one more than the search goes.
  // The default layout of pack(), velmorin-0.1.68/velmorin, puts it one folder deep.
  std::string digest = box.pack(box.new_program, "three.tgz", "a/b/c/velmorin");
  auto result = box.install_offer(box.offer("three.tgz", digest));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "the download holds no velmorin");

  // A missing file is curl's 404, without its "curl: ".
  result = box.install_offer(box.offer("missing.tar.gz", digest));
  // The digest passed is that of three.tgz, which makes no difference: the download fails before
  // there is anything to compare.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("the download failed (")) << result.error().message();
  EXPECT_NE(result.error().message().find("404"), std::string::npos) << result.error().message();
  EXPECT_EQ(result.error().message().find("curl: "), std::string::npos) << result.error().message();

  // curl fetches over https only.
  UpdateInfo plain = box.offer("three.tgz", digest);
  // installable() turns down a plain http address beforehand. install_for is called directly here,
  // so its download step has to refuse the scheme by itself.
  plain.url = fmt::format("http://127.0.0.1:{}/three.tgz", box.server.port()) + "?src=updater";
  result = box.install_offer(plain);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("the download failed")) << result.error().message();
  EXPECT_TRUE(names_in(box.tmp).empty());

  // Not an archive tar can read.
  write_bytes(box.www / "junk.tgz", "no gzip here");
  // The digest is taken from the junk itself, so the check passes and unpacking is the step that
  // fails.
  result = box.install_offer(box.offer("junk.tgz", runtime::sha256::of_file(box.www / "junk.tgz").value()));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("couldn't unpack the download (")) << result.error().message();
  EXPECT_TRUE(names_in(box.tmp).empty());
  EXPECT_EQ(names_in(box.install), std::vector<std::string>{"velmorin"});
}

TEST(SelfUpdate, AnOfferFromAnUntrustedManifestInstallsNothing) {
  Sandbox box;
  const std::string digest = box.pack(box.new_program, "v.tar.gz");
  UpdateInfo offer = box.offer("v.tar.gz", digest);
  offer.trusted = false;
  // installable() only answers a question beforehand; install_for has to refuse the same offer for
  // a caller that never asked.
  EXPECT_FALSE(self_update::installable(offer));
  auto result = box.install_offer(offer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "this update wasn't offered over a secure connection");
  EXPECT_TRUE(names_in(box.tmp).empty());
  EXPECT_EQ(names_in(box.install), std::vector<std::string>{"velmorin"});
}

TEST(SelfUpdate, TheWorkFolderIsPrivateUnguessableAndInsideTheTemporaryFolder) {
  Sandbox box;
  const std::string digest = box.pack(box.new_program, "v.tar.gz");
  // Another user's folder under the name the old rule would have used.
  write_bytes(box.tmp / "velmorin-update-0.1.68" / "planted", "theirs");
  const fs::path victim = box.dir / "victim";
  write_bytes(victim / "keep", "mine");

  // Joined as it is, the second version would lead out of the temporary folder: in
  // tmp/velmorin-update-0.2.0-/../../../victim the first step up reaches tmp, the second the
  // sandbox folder and the third the folder above it.
  for (const std::string version : {"0.1.68", "0.2.0-/../../../victim", ".."}) {
    std::vector<std::string> seen;
    std::optional<fs::path> work;
    struct stat st {};
    // Download progress may be reported many times. Only the first report is looked at, so later
    // ones can't add the same folder to seen again.
    bool looked = false;
    // The work folder is gone when the install returns, so its name and mode have to be caught
    // from inside the progress callback.
    const auto look = [&](const self_update::Stage& stage) {
      // The first report comes before curl starts.
      if (!std::holds_alternative<self_update::Downloading>(stage) || looked) return;
      looked = true;
      for (const auto& name : names_in(box.tmp)) {
        if (name != "velmorin-update-0.1.68") seen.push_back(name);
      }
      // With no folder or several, the right one can't be told. work stays empty, and the size
      // check after the install reports it.
      if (seen.size() != 1) return;
      work = box.tmp / seen[0];
      // lstat describes the entry itself, so a link to a folder wouldn't pass the S_ISDIR check
      // below. A failed ASSERT ends just this lambda, not the test.
      ASSERT_EQ(::lstat(work->c_str(), &st), 0);
    };
    auto result = box.install_offer(box.offer("v.tar.gz", std::string(64, '0'), version), nullptr, look);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(seen.size(), 1u) << version;
    EXPECT_TRUE(seen[0].starts_with("velmorin-update-")) << seen[0];
    EXPECT_EQ(seen[0].find(".."), std::string::npos) << seen[0];
    // A name made of the version alone can be worked out beforehand and may already be taken, as
    // the planted folder shows.
    EXPECT_NE(seen[0], "velmorin-update-" + version);
    ASSERT_TRUE(work.has_value());
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(*work)) << "deleted after the failure";
  }
  EXPECT_EQ(read_bytes(box.tmp / "velmorin-update-0.1.68" / "planted"), "theirs");
  EXPECT_EQ(read_bytes(victim / "keep"), "mine");
  // The full listing shows that none of the versions made anything elsewhere in the sandbox. There
  // is no data folder, because no round got as far as writing a record.
  EXPECT_EQ(names_in(box.dir.path()), (std::vector<std::string>{"build", "install", "pack-v.tar.gz", "tmp", "victim", "www"}));
}

TEST(SelfUpdate, WhatIsUnpackedIsTheFileThatPassedTheDigest) {
  Sandbox box;
  const std::string digest = box.pack(box.new_program, "v.tar.gz");
  // Another archive, with another program, put under the download's name
  // once the download is done.
  const fs::path other = box.dir / "other" / "velmorin";
  fs::create_directories(other.parent_path());
  // This program would write "swapped" to the mark file, so the mark tells which of the two was
  // installed.
  compile_program(other, "swapped");
  box.pack(other, "other.tar.gz");
  const auto swap = [&](const self_update::Stage& stage) {
    if (!std::holds_alternative<self_update::Checking>(stage)) return;
    // The copy goes to a side name first and is then renamed over the download. The rename
    // exchanges the file behind the path and leaves the old file's bytes alone for anyone who has
    // it open; copying straight over it would change those bytes.
    for (const auto& name : names_in(box.tmp)) fs::copy_file(box.www / "other.tar.gz", box.tmp / name / "x.tmp");
    for (const auto& name : names_in(box.tmp)) fs::rename(box.tmp / name / "x.tmp", box.tmp / name / "v.tar.gz");
  };
  auto result = box.install_offer(box.offer("v.tar.gz", digest), nullptr, swap);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The program that ran is the one from the checked archive, though the download's path named
  // another file by the time of the check.
  EXPECT_EQ(box.wait_for_mark(), "0.1.68");
  EXPECT_EQ(read_bytes(box.program), read_bytes(box.new_program));
}

TEST(SelfUpdate, WhoMayReplaceTheProgram) {
  ScratchDir dir;
  const fs::path bin = dir / "bin";
  const fs::path program = bin / "velmorin";
  write_bytes(program, "program");
  const std::string url = "https://example.invalid/velmorin.tar.gz?src=updater";

  auto found = self_update::target_for(url, program);
  ASSERT_TRUE(found.has_value());
  // Both sides are compared as canonical paths, since the scratch folder may itself be reached
  // through a link.
  EXPECT_EQ(found->program, fs::canonical(program));
  EXPECT_EQ(found->staged(), fs::canonical(bin) / ".velmorin.update");
  EXPECT_EQ(desktop_kit::testing::read_bytes(program), "program");
  EXPECT_EQ(names_in(bin), std::vector<std::string>{"velmorin"}) << "the write probe is gone";

  // The ending counts whatever its case and after a query or fragment is cut off:
  // V.TGZ?src=updater fits, v.tar.xz doesn't. A name that is nothing but .tgz is refused too.
  struct Case {
    const char* url;
    bool fits;
  } kinds[] = {
      {"https://d/v.tar.gz", true},       {"https://d/V.TGZ?src=updater", true}, {"https://d/v.Tar.Gz#x", true},
      {"https://d/v.AppImage", false},    {"https://d/v.deb", false},            {"https://d/v.tar.xz", false},
      {"https://d/.tgz", false},          {"https://d/", false},
  };
  for (const auto& c : kinds) EXPECT_EQ(self_update::target_for(c.url, program).has_value(), c.fits) << c.url;

  // Started through a link: the link's target is replaced, the link stays.
  const fs::path link = dir / "velmorin-link";
  fs::create_symlink(program, link);
  found = self_update::target_for(url, link);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->program, fs::canonical(program));

  // A folder marked as a packaged install.
  write_bytes(bin / ".fingerprint", "");
  EXPECT_FALSE(self_update::target_for(url, program).has_value());
  fs::remove(bin / ".fingerprint");
  // The marker counts as a folder just as it does as a file, so both kinds are tried.
  fs::create_directory(bin / ".fingerprint");
  EXPECT_FALSE(self_update::target_for(url, program).has_value());
  fs::remove(bin / ".fingerprint");

  EXPECT_FALSE(self_update::target_for(url, dir / "missing").has_value());

  // Permission bits don't keep root from writing, so for root the file is given to another owner
  // instead. An ordinary user can't give files away, which is why each kind of user gets its own
  // check.
  if (::geteuid() == 0) {
    // A program file another user owns (installed by the administrator).
    ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(self_update::target_for(url, program).has_value());
  } else {
    // A folder this user cannot write to.
    fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(self_update::target_for(url, program).has_value());
    // Without write permission on bin, nothing inside it could be deleted afterwards.
    fs::permissions(bin, fs::perms::owner_all);
  }
}

TEST(SelfUpdate, InstallableNeedsADigestATrustedManifestAndHttps) {
  // Each of these is refused before the running program is looked at.
  const UpdateInfo good{.version = "0.1.68", .tag = "", .url = "https://d/v.tgz?src=updater", .sha256 = "ab", .trusted = true};
  // Each copy differs from good in one field, so a refusal has a single cause. good itself isn't
  // tried, because the answer would depend on where the test binary lies.
  UpdateInfo no_digest = good;
  no_digest.sha256 = "";
  UpdateInfo untrusted = good;
  untrusted.trusted = false;
  UpdateInfo plain = good;
  plain.url = "http://d/v.tgz?src=updater";
  UpdateInfo quoted = good;
  // Still https and still .tgz, so the quotation mark alone has to get it refused.
  quoted.url = "https://d/v\".tgz";
  UpdateInfo appimage = good;
  appimage.url = "https://d/v.AppImage?src=updater";
  for (const auto& offer : {no_digest, untrusted, plain, quoted, appimage}) {
    EXPECT_FALSE(self_update::installable(offer)) << offer.url << " " << offer.sha256 << " " << offer.trusted;
  }
}

TEST(SelfUpdate, DownloadNamesAndVersionsInNames) {
  // The name is what follows the last slash, cut at the first ? or #, with percent escapes left as
  // they are. An empty name, a leading dot, a colon or a backslash gives "update" instead.
  struct Name {
    const char* url;
    const char* name;
  } names[] = {
      {"https://d/a/velmorin-0.1.68.tar.gz?src=updater", "velmorin-0.1.68.tar.gz"},
      {"https://d/v.tgz#part?x", "v.tgz"},
      {"https://d/a%20b.tgz", "a%20b.tgz"},
      {"https://d/", "update"},
      {"https://d/.hidden.tgz", "update"},
      {"https://d/c:x.tgz", "update"},
      {"https://d/a\\b.tgz", "update"},
      {"v.tgz", "v.tgz"},
  };
  for (const auto& n : names) EXPECT_EQ(self_update::file_name(n.url), n.name) << n.url;

  // An unfit character becomes _, and so does a dot that would follow another dot in the result.
  // In "..." the second dot turns into _, so the third follows an underscore and stays, giving
  // "._."; likewise "/../" gives "_.__". An empty version becomes "_", so there is always
  // something to put in a name.
  struct Version {
    const char* version;
    const char* safe;
  } versions[] = {
      {"0.1.68", "0.1.68"},
      {"v0.2.0-beta.1+build_7", "v0.2.0-beta.1+build_7"},
      {"0.2.0-/../../../home/u", "0.2.0-_.__.__.__home_u"},
      {"..", "._"},
      {"...", "._."},
      {"", "_"},
      {"a b\n", "a_b_"},
  };
  for (const auto& v : versions) {
    const std::string safe = self_update::safe_version(v.version);
    EXPECT_EQ(safe, v.safe) << v.version;
    // Without slashes and double dots, the result stays a single component of a path and can't
    // climb out of a folder.
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_EQ(safe.find(".."), std::string::npos);
  }
}

TEST(SelfUpdate, FindFileLooksTwoFoldersDownWithoutFollowingLinks) {
  ScratchDir dir;
  write_bytes(dir / "a" / "b" / "velmorin", "two deep");
  write_bytes(dir / "x" / "y" / "z" / "other", "three deep");
  // The last argument is the number of folders allowed between the root and the file: a/b/velmorin
  // needs 2 and x/y/z/other needs 3. One less finds nothing.
  EXPECT_EQ(self_update::find_file(dir.path(), "velmorin", 2), dir / "a" / "b" / "velmorin");
  EXPECT_EQ(self_update::find_file(dir.path(), "velmorin", 1), std::nullopt);
  EXPECT_EQ(self_update::find_file(dir.path(), "other", 2), std::nullopt);
  EXPECT_EQ(self_update::find_file(dir.path(), "other", 3), dir / "x" / "y" / "z" / "other");
  EXPECT_EQ(self_update::find_file(dir / "missing", "velmorin", 2), std::nullopt);

  ScratchDir links;
  // Through the second link, folder/b/velmorin would lie two folders deep, within the limit.
  // Finding nothing therefore means that links are skipped, not that the depth ran out.
  fs::create_symlink(dir / "a" / "b" / "velmorin", links / "velmorin");
  fs::create_directory_symlink(dir / "a", links / "folder");
  EXPECT_EQ(self_update::find_file(links.path(), "velmorin", 2), std::nullopt);
  // A folder of the name is no file either.
  fs::create_directories(links / "velmorin-dir" / "velmorin");
  EXPECT_EQ(self_update::find_file(links.path(), "velmorin", 2), std::nullopt);

  EXPECT_EQ(self_update::sha256(dir / "a" / "b" / "velmorin").value(),
            runtime::sha256::of_file(dir / "a" / "b" / "velmorin").value());
}

TEST(SelfUpdate, TheRecordReportsAnUpdateThatDidNotTakeEffectOnce) {
  // The first line that isn't blank is the version meant to start, the next one the reason, both
  // trimmed; without a reason a stock sentence is given. A failure is reported only if that
  // version is newer than the running one: 0.1.68 against 0.1.67 is, while 0.1.66 or an equal
  // version isn't. "soon" and "dev" can't be ordered as versions and report nothing.
  struct Case {
    const char* record;
    const char* running;
    std::optional<std::string> failure;
  } cases[] = {
      {"0.1.68\n", "0.1.67", "the update didn't finish after the app quit"},
      {"0.1.68\nthe new version couldn't take the old one's place\n", "0.1.67",
       "the new version couldn't take the old one's place"},
      {"\n  0.1.68  \n\n  why  \n", "0.1.67", "why"},
      {"0.1.68\n", "0.1.68", std::nullopt},
      {"0.1.66\nwhy\n", "0.1.67", std::nullopt},
      {"\n \n\t\n", "0.1.67", std::nullopt},
      {"", "0.1.67", std::nullopt},
      {"soon\n", "0.1.67", std::nullopt},
      {"0.1.68\n", "dev", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(self_update::failure_in(c.record, c.running), c.failure) << c.record;

  install_identity();
  ScratchDir dir;
  EnvScope data("XDG_DATA_HOME", (dir / "data").string());
  const auto record = self_update::record_file();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, dir / "data" / "lunderby" / "updates" / "velmorin.txt");
  EXPECT_EQ(self_update::last_failure(), std::nullopt);
  // 9.0.0 is well above the running version, so the record counts as an update that never took
  // effect.
  write_bytes(*record, "9.0.0\n");
  EXPECT_EQ(self_update::last_failure(), "the update didn't finish after the app quit");
  // Reading the record uses it up; if it stayed, each later start would repeat the message.
  EXPECT_FALSE(fs::exists(*record));
  EXPECT_EQ(self_update::last_failure(), std::nullopt);

  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask, and the path falls back to
  // .local/share under HOME.
  EnvScope relative("XDG_DATA_HOME", "relative/data");
  EnvScope home("HOME", (dir / "home").string());
  EXPECT_EQ(self_update::record_file(), dir / "home" / ".local" / "share" / "lunderby" / "updates" / "velmorin.txt");
}

TEST(SelfUpdate, QuittingForTheSwapRunsTheApplicationsShutdownFirst) {
  // In this style the child runs the test binary anew instead of going on from a bare fork, which
  // would copy only the calling thread along with whatever locks other threads held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hook is set inside the lambda, so it exists only in the child process and no later test
  // inherits it.
  const auto quit = [] {
    install_identity();
    desktop_kit::testing::on_shutdown() = [] { std::fputs("saved the cutlist, cancelled the jobs\n", stderr); };
    self_update::quit_for_swap();
  };
  // quit_for_swap() has to end the process itself with code 0; returning would fail the test. The
  // text on stderr shows that the hook ran before that.
  EXPECT_EXIT(quit(), ::testing::ExitedWithCode(0), "saved the cutlist, cancelled the jobs");
}

}  // namespace
