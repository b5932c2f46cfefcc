#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/fs.hpp"
#include "runtime/tests/support/disk.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::fs::OutputFile;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(OutputFile, TakesTheFinalNameOnlyWhenCommitted) {
  runtime::testing::ScratchDir dir;
  const auto final_path = dir.write("track.wav", "old");
  auto out = OutputFile::create(final_path, dir / "track.part");
  ASSERT_TRUE(out) << out.error().full();
  // Small writes gather in the buffer, a large one goes straight through, and
  // a header is written over its place at the end.
  ASSERT_TRUE(out->write(bytes_of("head")));
  const std::string big(100000, 'b');
  ASSERT_TRUE(out->write(bytes_of(big)));
  ASSERT_TRUE(out->write(bytes_of("tail")));
  ASSERT_TRUE(out->write_at(0, bytes_of("HEAD")));
  EXPECT_EQ(runtime::fs::read_file(final_path).value(), "old");
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(runtime::fs::read_file(final_path).value(), "HEAD" + big + "tail");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OutputFile, DroppedUnfinishedItRemovesOnlyItsOwnFile) {
  runtime::testing::ScratchDir dir;
  {
    auto out = OutputFile::create(dir / "a.flac");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->temp_path().parent_path(), dir.path());
    ASSERT_TRUE(out->write(bytes_of("half")));
  }
  EXPECT_EQ(entries(dir.path()), 0u);

  // A temporary file that cannot be made at all names its path and the cause.
  auto blocked = OutputFile::create(dir / "none" / "b.wav", dir / "none" / "b.part");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full(),
            fmt::format("creating {}: No such file or directory (os error 2)", (dir / "none" / "b.part").string()));

  // A failed rename keeps the finished temporary file and names the target.
  fs::create_directories(dir / "c.wav" / "in");
  auto out = OutputFile::create(dir / "c.wav", dir / "c.part");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write(bytes_of("whole")));
  auto renamed = out->commit();
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().full(), fmt::format("renaming to {}: Is a directory (os error 21)", (dir / "c.wav").string()));
  EXPECT_EQ(runtime::fs::read_file(dir / "c.part").value(), "whole");

  // `keep` leaves an unfinished one for the caller.
  {
    auto kept = OutputFile::create(dir / "d.wav", dir / "d.part");
    ASSERT_TRUE(kept);
    kept->keep();
  }
  EXPECT_TRUE(fs::exists(dir / "d.part"));
}

// Whatever already answers to the temporary name is someone else's: a link to
// the user's file, the user's own file of that name, a dangling link or a
// folder. The file is written under another name and takes its final name,
// and the entry stays exactly as it was, whether the write ends committed or
// dropped.
TEST(OutputFile, NeverOpensOrRemovesWhatHasItsTemporaryName) {
  struct Case {
    const char* what;
    std::function<void(const runtime::testing::ScratchDir&, const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link to the user's file",
       [](const auto& dir, const fs::path& at) { fs::create_symlink(dir.write("victim.txt", "mine"), at); }},
      {"the user's own file", [](const auto&, const fs::path& at) { std::ofstream(at) << "mine"; }},
      {"a dangling link", [](const auto& dir, const fs::path& at) { fs::create_symlink(dir / "nowhere.txt", at); }},
      {"a folder", [](const auto&, const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    for (const bool committed : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, committed ? "committed" : "dropped"));
      runtime::testing::ScratchDir dir;
      const fs::path temp = dir / "02 - Part 1.part";
      c.make(dir, temp);
      const auto before = fs::symlink_status(temp);
      const auto link = fs::is_symlink(before) ? fs::read_symlink(temp) : fs::path();
      {
        auto out = OutputFile::create(dir / "02 - Part 1.wav", temp);
        ASSERT_TRUE(out) << out.error().full();
        EXPECT_NE(out->temp_path(), temp);
        EXPECT_EQ(out->temp_path().parent_path(), dir.path());
        ASSERT_TRUE(out->write(bytes_of("RIFF and the rest")));
        if (committed) {
          ASSERT_TRUE(out->commit());
        }
      }
      EXPECT_EQ(fs::symlink_status(temp).type(), before.type());
      if (fs::is_symlink(before)) {
        EXPECT_EQ(fs::read_symlink(temp), link);
      }
      if (fs::exists(dir / "victim.txt")) {
        EXPECT_EQ(runtime::fs::read_file(dir / "victim.txt").value(), "mine");
      }
      if (fs::is_regular_file(fs::symlink_status(temp))) {
        EXPECT_EQ(runtime::fs::read_file(temp).value(), "mine");
      }
      if (committed) {
        EXPECT_EQ(runtime::fs::read_file(dir / "02 - Part 1.wav").value(), "RIFF and the rest");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "02 - Part 1.wav")));
      }
      // Nothing else is left: the entry, the final file, and the victim or target.
      std::size_t others = 0;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        const auto name = e.path().filename().string();
        if (name != "02 - Part 1.part" && name != "02 - Part 1.wav" && name != "victim.txt") ++others;
      }
      EXPECT_EQ(others, 0u);
    }
  }
}

TEST(OutputFile, CopiesRangesOfAnotherFile) {
  runtime::testing::ScratchDir dir;
  std::string source;
  for (int i = 0; i < 300000; ++i) source += static_cast<char>('a' + i % 26);
  const auto from_path = dir.write("source.bin", source);
  const int from = ::open(from_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  auto out = OutputFile::create(dir / "copy.bin");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write(bytes_of("<")));
  ASSERT_TRUE(out->copy_from(from, 1000, 200000));
  ASSERT_TRUE(out->write(bytes_of(">")));
  auto past = out->copy_from(from, 299990, 20);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "the source ended early");
  ::close(from);
  out.value().keep();
  ASSERT_TRUE(out->close());
  ASSERT_TRUE(out->rename_into_place());
  const std::string copied = runtime::fs::read_file(dir / "copy.bin").value();
  EXPECT_EQ(copied.substr(0, 200002), "<" + source.substr(1000, 200000) + ">");
}

// Once its stop is asked for, every way of writing fails as cancelled, and the
// dropped file leaves nothing; the final name keeps what it had.
TEST(OutputFile, AStopFailsEveryWriteAndLeavesNothing) {
  runtime::testing::ScratchDir dir;
  const auto from_path = dir.write("source.bin", std::string(100000, 's'));
  const auto final_path = dir.write("track.wav", "old");
  const int from = ::open(from_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0);
  const std::string big(100000, 'b');
  const std::vector<std::pair<const char*, std::function<runtime::Result<void>(OutputFile&)>>> writes = {
      {"buffered write", [](OutputFile& out) { return out.write(bytes_of("small")); }},
      {"large write", [&](OutputFile& out) { return out.write(bytes_of(big)); }},
      {"write_at", [](OutputFile& out) { return out.write_at(0, bytes_of("HEAD")); }},
      {"copy", [&](OutputFile& out) { return out.copy_from(from, 0, 100000); }},
      {"close", [](OutputFile& out) { return out.close(); }},
  };
  for (const auto& [name, write] : writes) {
    {
      runtime::cancel::Token stop;
      auto out = OutputFile::create(final_path, dir / "track.part");
      ASSERT_TRUE(out);
      out->stop_when(stop.predicate());
      ASSERT_TRUE(out->write(bytes_of("before the stop")));
      ASSERT_TRUE(out->write(bytes_of(big)));  // unstopped, a write goes through
      stop.stop();
      // A small write may still go into the buffer; its flush at the latest fails.
      auto written = write(*out);
      if (written) written = out->close();
      ASSERT_FALSE(written) << name;
      EXPECT_EQ(written.error(), runtime::cancel::cancelled()) << name;
    }
    EXPECT_EQ(runtime::fs::read_file(final_path).value(), "old") << name;
    EXPECT_EQ(entries(dir.path()), 2u) << name;
  }
  ::close(from);
}

// Files closed unforced reach the disk with the one sync of their file
// system, and a folder that cannot be opened says which.
TEST(SyncFileSystem, PutsUnforcedFilesOnTheDisk) {
  runtime::testing::ScratchDir dir;
  if (!runtime::testing::tells_written_pages(dir.path()))
    GTEST_SKIP() << "this system does not tell written pages from pages on the disk here";
  std::vector<fs::path> made;
  for (const char* name : {"01.wav", "02.wav", "03.wav"}) {
    auto out = OutputFile::create(dir / name, dir / (std::string(name) + ".part"));
    ASSERT_TRUE(out);
    out->unforced();
    const std::string bytes(300000, 'x');
    ASSERT_TRUE(out->write(bytes_of(bytes)));
    ASSERT_TRUE(out->commit());
    made.push_back(dir / name);
  }
  ASSERT_TRUE(runtime::fs::sync_file_system(dir.path()));
  for (const auto& file : made) EXPECT_EQ(runtime::testing::unwritten_pages(file), std::optional<std::uint64_t>(0)) << file;

  auto missing = runtime::fs::sync_file_system(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(),
            fmt::format("forcing {} to disk: No such file or directory (os error 2)", (dir / "gone").string()));
}

}  // namespace

// A file made at the new name between a check and the rename must survive:
// the rename refuses instead of replacing it.
TEST(RenameNoReplace, NeverReplacesAnotherEntry) {
  runtime::testing::ScratchDir dir;
  const auto from = dir.write("take1.mp3", "ours");
  struct Case {
    const char* target;
    const char* made;  // what is there before the rename; null for nothing
    bool renamed;
  } cases[] = {
      {"free.mp3", nullptr, true},
      {"taken.mp3", "theirs", false},
      {"Take1.mp3", "other case", false},  // a file of its own on this file system
  };
  for (const auto& c : cases) {
    const auto to = dir / c.target;
    if (c.made) dir.write(c.target, c.made);
    auto result = runtime::fs::rename_no_replace(from, to);
    EXPECT_EQ(result.has_value(), c.renamed) << c.target;
    if (c.renamed) {
      EXPECT_EQ(*runtime::fs::read_file(to), "ours");
      EXPECT_FALSE(std::filesystem::exists(from));
      ASSERT_TRUE(runtime::fs::rename_no_replace(to, from));  // back for the next case
    } else {
      EXPECT_EQ(result.error().code(), std::errc::file_exists) << result.error().full();
      EXPECT_EQ(*runtime::fs::read_file(to), c.made) << c.target;
      EXPECT_EQ(*runtime::fs::read_file(from), "ours") << c.target;
    }
  }
  EXPECT_FALSE(runtime::fs::rename_no_replace(dir / "missing", dir / "x"));
}
