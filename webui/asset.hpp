// Asset routes: requests of the web view under the application's scheme that
// a view answers itself (a media file for a video element). The answer's body
// is a byte string or a region of a file, which the host streams from a worker
// thread, so a large file is never read whole into memory. `file_response`
// answers byte-range requests, which media elements make when they seek.
//
// Threads: a handler is called on the UI thread; its `Responder` may be called
// from any thread, once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webui::asset {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET"
  std::string path;    // from the root of the application's scheme: "/media/ab12"
  Headers headers;

  // The value of header `name` (letter case ignored), if sent.
  std::optional<std::string> header(std::string_view name) const;
};

struct FileRegion {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  std::string content_type = "application/octet-stream";
  Headers headers;
  // The body: `bytes`, or when `file` is set, that region of the file.
  std::string bytes;
  std::optional<FileRegion> file;
};

using Responder = std::function<void(Response)>;
using Handler = std::function<void(const Request&, Responder)>;

// A byte range asked for with "Range: bytes=first-last" (or "first-" or
// "-suffix") against a body of `size` bytes; none when the header asks for
// something else (the whole body is sent then), and an empty range (first ==
// end) when it cannot be satisfied.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // one past the last byte
};
std::optional<Range> parse_range(std::string_view header, std::uint64_t size);

// The most one answer to a range request carries. WebKit reads an asset's body
// from its stream as fast as the stream gives it and holds in this process
// what the page has not taken yet, so an unbounded range ("bytes=0-", as a
// seek asks) could cost up to the file's size in memory; a client that wants
// more asks again from where the part ended, as HTTP lets a server answer.
inline constexpr std::uint64_t kMaxPart = 4 * 1024 * 1024;

// Answers `request` with the file at `path`: 200 with the whole file, 206 with
// a requested range (its first `kMaxPart` bytes at most, and Content-Range
// saying which), 416 for a range beyond its end, 404 when it cannot be
// opened. Blocking (it looks at the file): call it on a worker thread.
Response file_response(const Request& request, const std::filesystem::path& path, std::string content_type);

}  // namespace webui::asset
