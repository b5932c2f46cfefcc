// The local media server: makes one file at a time playable by the web view,
// which cannot read local files itself. The file is published under a random
// token and served with byte ranges in two ways: by a small HTTP/1.1 server on
// 127.0.0.1 (the page's video element points at `publish`'s address), and as
// an in-memory answer for the web view's own "media" asset handler
// (`in_app_path`, `in_app_response`).
//
// The token is the only thing that keeps other local users' programs from
// reading the published file through the port, so it carries 128 bits from the
// system's random source and is compared in constant time.
//
// Threads: every function may be called from any thread. The server starts on
// the first call that needs it (once, whoever comes first; the others wait)
// and then runs its accepting thread "media-server" and one thread per
// connection for the rest of the process. The table of published files sits
// behind one mutex that is held only to read or change the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop_kit::media {

// Limits of what one connection may ask of the loopback server; a request
// beyond them ends its connection without an answer.
inline constexpr std::size_t kMaxLine = 8 * 1024;
inline constexpr std::size_t kMaxHeaders = 100;
// Every request head must arrive whole within this time of the server's
// starting to wait for it (after the connection is taken, or after the
// previous answer), else the connection ends: any local program can connect,
// and one that sends a byte and waits must not hold a place for ever.
inline constexpr std::chrono::seconds kHeadTimeout{10};
// Any local program can connect, but only the page knows the token. A request
// for anything not published is answered 404 and its connection closed at
// once, so strangers never hold a place among the served. Connections that
// have not yet asked for a published file wait for their request in one of
// `kMaxWaiting` places; a new one that finds them all taken ends the one that
// has waited longest of those that have sent nothing (of all, when every one
// has), so idle strangers cannot keep the page's new connections out, nor
// end a request the page has sent before its thread comes to it. Connections
// that have asked for a published file leave those places, and answers are
// sent to at most `kMaxServing` of them at once; a further request waits for
// a place instead of being closed.
inline constexpr std::size_t kMaxWaiting = 256;
inline constexpr std::size_t kMaxServing = 64;

// The most one in-app answer holds in memory; the web view asks for the rest.
inline constexpr std::uint64_t kMaxInAppBody = 4 * 1024 * 1024;

struct Server {
  std::mutex lock;
  std::map<std::string, std::filesystem::path> files;  // token -> path; guarded by `lock`
  std::uint16_t port = 0;                               // set before the server is shared
};

// The process's server, started on first use; none when it could not start
// (then for the rest of the process).
Server* server();

// Publishes `path` under a fresh token, withdrawing every earlier publication:
// "http://127.0.0.1:{port}/{token}.{extension}". None without a server or
// without random bytes for the token. The file is not looked at here.
std::optional<std::string> publish(const std::filesystem::path& path);

// Withdraws the publication of a URL that `publish` gave; an unknown token
// changes nothing.
void unpublish(std::string_view url);

// "/media/{token}.{extension}": what the web view asks its asset handler for.
std::string in_app_path(std::string_view url);

// One request the web view made to its "media" asset handler.
struct InAppRequest {
  std::string uri;  // the request's URI ("media:///media/{token}.mp4") or its path alone
  std::vector<std::pair<std::string, std::string>> headers;
};

// The whole answer to it, the body held in memory (at most `kMaxInAppBody`).
struct InAppResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
  std::string body;                                          // bytes of the file
};

// Answers a web-view request: 206 with at most 4 MiB of the asked range (also
// when no range was asked), 404 for a token that is not published or a file
// that cannot be opened, 416 for a range that cannot be served, 500 when the
// file cannot be read. Blocks on file work.
InAppResponse in_app_response(const InAppRequest& request);

// The token in a published URL or in-app path: after the last "/", before the
// first "." or "?".
std::string_view token_of(std::string_view url);

// The inclusive byte range (first, last) that a Range header value asks of a
// file of `size` bytes (the whole file without a header); none when it cannot
// be served. Only the first range of a list counts.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::optional<std::string_view> header,
                                                                   std::uint64_t size);

// The MIME type by the path's extension; "video/mp4" for anything unknown.
std::string_view content_type(const std::filesystem::path& path);

// 64 bits from the operating system's random source; none when it fails.
std::optional<std::uint64_t> random_token();

// Serves the requests of one accepted connection, one after another, until it
// ends, it is late with a request head (`kHeadTimeout`), or it asks for
// something not published (answered 404); closes `fd`. Runs on the
// connection's own thread.
void handle(int fd);

}  // namespace desktop_kit::media
