/*
 * Checks how a Range header becomes part of a file, first in the parser alone and then through
 * whole responses. parse_range turns the header text and a body size into a half-open pair of
 * offsets. file_response takes a request and a path and answers with a status, headers and a slice
 * of the file given as offset and length. The tests read that slice description and never the
 * bytes, so a file of over 2 GiB costs no reading here.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/tests/support/scratch.hpp"
#include "webui/asset.hpp"

namespace {

using webui::asset::parse_range;
using webui::asset::Range;

// The response's headers are put into a throwaway request, so that the lookup is the one requests
// use. The tests ask for the same header as "Content-Range" and as "content-range", and so rely on
// that lookup ignoring case.
std::optional<std::string> header(const webui::asset::Response& r, const char* name) {
  webui::asset::Request probe{"", "", r.headers};
  return probe.header(name);
}

TEST(Asset, RangeHeadersAgainstABodySize) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  // The second number is one past the last byte, so "0-99" gives {0, 100}. A suffix longer than
  // the body starts at 0, and an end past the body is cut to 1000. No value means the header is
  // malformed, reversed, in another unit or lists several ranges.
  const Case cases[] = {
      {"bytes=0-99", {{0, 100}}},
      {"bytes=100-", {{100, 1000}}},
      {"bytes=-10", {{990, 1000}}},
      {"bytes=-5000", {{0, 1000}}},
      {"bytes=990-5000", {{990, 1000}}},
      {"bytes=1000-", {{1000, 1000}}},  // beyond the end: unsatisfiable
      {"bytes=5-4", std::nullopt},
      {"bytes=0-1,5-6", std::nullopt},
      {"items=0-1", std::nullopt},
      {"bytes=x-1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.header, 1000);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->first, c.want->first) << c.header;
      EXPECT_EQ(got->end, c.want->second) << c.header;
    }
  }
}

TEST(Asset, FileResponsesAnswerRangesWithoutReadingTheFile) {
  runtime::testing::ScratchDir dir;
  auto path = dir.write("clip.mp4", std::string(5000, 'x'));
  webui::asset::Request whole{"GET", "/media/t", {}};
  auto all = webui::asset::file_response(whole, path, "video/mp4");
  EXPECT_EQ(all.status, 200);
  ASSERT_TRUE(all.file);
  EXPECT_EQ(all.file->length, 5000u);
  webui::asset::Request part{"GET", "/media/t", {{"range", "bytes=4000-"}}};
  auto tail = webui::asset::file_response(part, path, "video/mp4");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.file->offset, 4000u);
  EXPECT_EQ(tail.file->length, 1000u);
  // The header names the last byte itself: offset 4000 and length 1000 end at 4999.
  EXPECT_EQ(header(tail, "Content-Range"), "bytes 4000-4999/5000");
  webui::asset::Request beyond{"GET", "/media/t", {{"Range", "bytes=6000-"}}};
  auto refused = webui::asset::file_response(beyond, path, "video/mp4");
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(header(refused, "content-range"), "bytes */5000");
  EXPECT_EQ(webui::asset::file_response(whole, dir / "missing.mp4", "video/mp4").status, 404);
}

// WebKit reads a body ahead of the page into this process's memory, so every
// part of a large file is bounded, however much a range asks for.
TEST(Asset, RangesOfALargeFileAreAnsweredInBoundedParts) {
  runtime::testing::ScratchDir dir;
  // Past 2 GiB, so an offset or size kept in a signed 32-bit number would show up as a wrong
  // answer.
  constexpr std::uint64_t kSize = (std::uint64_t{2} << 30) + 12345;
  constexpr std::uint64_t kPart = webui::asset::kMaxPart;
  auto path = dir.path() / "large.mp4";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, kSize);
  struct Case {
    std::string range;
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {"bytes=0-", 0, kPart},
      {"bytes=1073741824-", std::uint64_t{1} << 30, kPart},
      {"bytes=0-2147483647", 0, kPart},  // a closed range larger than a part
      {fmt::format("bytes=-{}", 2 * kPart), kSize - 2 * kPart, kPart},  // a long suffix: its first part
      {"bytes=100-199", 100, 100},  // a short range as asked
      {fmt::format("bytes={}-", kSize - 1000), kSize - 1000, 1000},  // the end within one part
      {fmt::format("bytes={}-", kSize - kPart), kSize - kPart, kPart},
  };
  for (const auto& c : cases) {
    webui::asset::Request request{"GET", "/media/t", {{"Range", c.range}}};
    auto r = webui::asset::file_response(request, path, "video/mp4");
    EXPECT_EQ(r.status, 206) << c.range;
    ASSERT_TRUE(r.file) << c.range;
    EXPECT_EQ(r.file->offset, c.offset) << c.range;
    EXPECT_EQ(r.file->length, c.length) << c.range;
    // The total stays the size of the whole file even when the part is shorter than the range
    // asked for, which tells the reader there is more to fetch.
    EXPECT_EQ(header(r, "Content-Range"), fmt::format("bytes {}-{}/{}", c.offset, c.offset + c.length - 1, kSize))
        << c.range;
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes") << c.range;
  }
}

}  // namespace
