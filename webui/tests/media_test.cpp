// Asset routes of the real host under the web view's own loader: a sparse
// video file over 2 GiB, asked for by byte ranges as a media element asks.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/video.hpp"
#include "webui/asset.hpp"
#include "webui/dom.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using namespace webui::dom;
using webui::testing::open_window;
using webui::testing::turn_until;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kSize = 2 * kGiB + (std::uint64_t{1} << 20);

// The bytes of the file itself, read here apart from the host.
std::vector<int> bytes_at(const std::filesystem::path& path, std::uint64_t offset, std::size_t length) {
  std::vector<unsigned char> buffer(length);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto got = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return {buffer.begin(), buffer.end()};
}

// Whether this process holds the file open (a streaming answer in flight).
bool holds_open(const std::filesystem::path& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// The movie header's offset: the box after the media data.
std::uint64_t moov_offset(const std::filesystem::path& path) {
  std::uint64_t at = 0;
  for (int i = 0; i < 8; ++i) {
    auto head = bytes_at(path, at, 8);
    if (head.size() < 8) break;
    std::string type(head.begin() + 4, head.end());
    if (type == "moov") return at;
    at += (std::uint64_t(head[0]) << 24) | (std::uint64_t(head[1]) << 16) | (std::uint64_t(head[2]) << 8) | head[3];
  }
  return 0;
}

TEST(Media, AnAssetRouteAnswersTheWebViewsRangesOfASparseFileOverTwoGigabytes) {
  runtime::testing::ScratchDir dir;
  auto clip = runtime::testing::sparse_video(dir.path(), 10, kSize);
  ASSERT_TRUE(clip) << clip.error().message();
  ASSERT_EQ(std::filesystem::file_size(*clip), kSize);
  const auto moov = moov_offset(*clip);
  ASSERT_GT(moov, 2 * kGiB);

  auto w = open_window(el("p").text("media"));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  std::mutex lock;
  std::vector<std::thread> workers;
  struct Join {
    std::vector<std::thread>& workers;
    ~Join() {
      for (auto& worker : workers) worker.join();
    }
  } join{workers};
  t.window->page().add_asset_handler("media", [&, path = *clip](const webui::asset::Request& request,
                                                                  webui::asset::Responder respond) {
    // As the video preview answers: each request on a thread of its own.
    std::lock_guard guard(lock);
    workers.emplace_back([request, respond, path] { respond(webui::asset::file_response(request, path, "video/mp4")); });
  });

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::uint64_t offset;  // where the answer's bytes come from in the file
    std::size_t length;
  };
  const std::string size = std::to_string(kSize);
  const std::vector<Case> cases = {
      {fmt::format("bytes={}-{}", moov, moov + 63), 206, fmt::format("bytes {}-{}/{}", moov, moov + 63, size), moov, 64},
      {"bytes=0-31", 206, "bytes 0-31/" + size, 0, 32},
      {fmt::format("bytes={}-{}", kGiB + 5, kGiB + 20), 206, fmt::format("bytes {}-{}/{}", kGiB + 5, kGiB + 20, size),
       kGiB + 5, 16},
      {"bytes=-24", 206, fmt::format("bytes {}-{}/{}", kSize - 24, kSize - 1, size), kSize - 24, 24},
      {"bytes=" + size + "-", 416, "bytes */" + size, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = t.eval("const r = await fetch('/media/clip.mp4', { headers: { Range: " + nlohmann::json(c.range).dump() +
                      " } });"
                      "const b = new Uint8Array(await r.arrayBuffer());"
                      "return { status: r.status, range: r.headers.get('Content-Range'), bytes: Array.from(b) };");
    ASSERT_TRUE(got) << c.range << ": " << got.error().message();
    EXPECT_EQ(got->value("status", 0), c.status) << c.range;
    EXPECT_EQ(got->value("range", std::string()), c.content_range) << c.range;
    auto want = bytes_at(*clip, c.offset, c.length);
    EXPECT_EQ(got->value("bytes", std::vector<int>()), want) << c.range;
  }

  // A seek's open-ended range, read to its end, is one bounded part that says
  // so and carries the file's own bytes, here into the movie header; a media
  // element asks on from where it ends.
  const auto from = moov + 1024 - webui::asset::kMaxPart;
  auto part = t.eval(
      fmt::format("const range = 'bytes={}-', limit = {};", from, webui::asset::kMaxPart + (1 << 20)) +
      "const r = await fetch('/media/clip.mp4', { headers: { Range: range } }); const reader = r.body.getReader();"
      "let n = 0, last = [];"
      "while (n <= limit) { const { value, done } = await reader.read(); if (done) break; n += value.length;"
      "  last = last.concat(Array.from(value.slice(-4096))).slice(-4096); }"
      "if (n > limit) await reader.cancel();"
      "return { status: r.status, range: r.headers.get('Content-Range'), read: n, last };");
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->value("status", 0), 206);
  EXPECT_EQ(part->value("range", std::string()),
            fmt::format("bytes {}-{}/{}", from, from + webui::asset::kMaxPart - 1, size));
  EXPECT_EQ(part->value("read", std::uint64_t{0}), webui::asset::kMaxPart);
  EXPECT_EQ(part->value("last", std::vector<int>()), bytes_at(*clip, moov + 1024 - 4096, 4096));

  // The whole body, as a media element first asks for it, is streamed: the
  // page reads a few megabytes and lets go, and the answer stops there.
  auto head = t.eval(
      "const r = await fetch('/media/clip.mp4'); const reader = r.body.getReader(); let n = 0;"
      "while (n < 8 * 1024 * 1024) { const { value, done } = await reader.read(); if (done) break; n += value.length; }"
      "await reader.cancel(); return { status: r.status, read: n };");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->value("status", 0), 200);
  EXPECT_GE(head->value("read", 0), 8 * 1024 * 1024);
  EXPECT_TRUE(turn_until([&] { return !holds_open(*clip); }))
      << "the file stays open after the page let go of its body";
}

// WebKitGTK plays media only from http, https, file, blob and data sources,
// so a video element given an asset route fails at once; the video preview
// then shows its message, and only hears of it through the element's error
// event, which does not bubble and carries the element's state.
TEST(Media, AVideoFromAnAssetRouteReportsItsFailureToItsElement) {
  runtime::testing::ScratchDir dir;
  auto clip = runtime::testing::sparse_video(dir.path(), 2, 4 * 1024 * 1024);
  ASSERT_TRUE(clip) << clip.error().message();
  std::optional<nlohmann::json> failed;
  int outer = 0;
  auto app = el("div")
                 .on("error", [&](Event&) { ++outer; })
                 .add(el("video")
                          .attr("src", "/media/clip.mp4")
                          .attr("preload", "auto")
                          .on("error", [&](Event& e) { failed = e.data; }));
  auto w = open_window(el("div"));
  ASSERT_TRUE(w) << w.error().message();
  auto& t = **w;
  t.window->page().add_asset_handler("media", [path = *clip](const webui::asset::Request& request,
                                                             webui::asset::Responder respond) {
    respond(webui::asset::file_response(request, path, "video/mp4"));
  });
  t.window->root().render(app);
  ASSERT_TRUE(turn_until([&] { return failed.has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(failed->value("readyState", -1), 0);
  EXPECT_EQ(outer, 0);
  EXPECT_EQ(t.eval("return document.querySelector('video').error.code;").value_or(nullptr), 4);
}

}  // namespace
