#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bench/status.hpp"
#include "desktop-kit/media.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"
#include "runtime/tests/support/video.hpp"

namespace {

namespace fs = std::filesystem;
namespace media = desktop_kit::media;
using runtime::testing::ScratchDir;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Seconds between ffprobe's length of the served movie and the clip's:
// the container's frames round its ends.
constexpr double kProbedSecondsTolerance = 0.1;

std::string bytes_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// A plain TCP client, so that the tests see the server's bytes exactly as
// they go over the wire.
class Connection {
 public:
  explicit Connection(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    wait_at_most(std::chrono::seconds(10));
  }

  // How long one read waits for bytes before it counts as stalled.
  void wait_at_most(std::chrono::seconds limit) {
    timeval time{.tv_sec = limit.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What `recv` gave: bytes, the end of the stream, or nothing in time (10 s
  // unless `wait_at_most` said otherwise).
  enum class Got { Bytes, End, TimedOut };
  Got read_some(std::string& into) {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      return Got::Bytes;
    }
    if (n == 0 || errno == ECONNRESET) return Got::End;
    return Got::TimedOut;
  }

  // One answer: its head (up to the blank line) and a body of its
  // Content-Length; none when the connection ends or stalls first.
  std::optional<std::pair<std::string, std::string>> answer(bool expect_body = true) {
    for (;;) {
      if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoull(head.substr(at + 16));
        }
        if (!expect_body) length = 0;
        while (pending_.size() < end + 4 + length) {
          if (read_some(pending_) != Got::Bytes) return std::nullopt;
        }
        std::string body = pending_.substr(end + 4, length);
        pending_.erase(0, end + 4 + length);
        return std::pair{std::move(head), std::move(body)};
      }
      if (read_some(pending_) != Got::Bytes) return std::nullopt;
    }
  }

  // Reads until the connection ends; false when it stalls instead.
  bool drain_to_end(std::size_t& total) {
    total = pending_.size();
    pending_.clear();
    for (;;) {
      std::string chunk;
      switch (read_some(chunk)) {
        case Got::Bytes: total += chunk.size(); break;
        case Got::End: return true;
        case Got::TimedOut: return false;
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string get(std::string_view target, std::string_view extra = {}) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra);
}

std::string target_of(const std::string& url) { return url.substr(url.rfind('/')); }

// This process's resident memory in kB; the server runs inside it.
long resident_kb() { return bench::status_kb("VmRSS"); }

// The highest resident memory seen while it lives, sampled every 5 ms.
class PeakMemory {
 public:
  PeakMemory() : sampler_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), resident_kb());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~PeakMemory() { stop(); }
  long stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// Whether this process holds the file open: an answer still being sent.
bool holds_open(const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

TEST(MediaByteRange, FollowsTheRangeRulesOnAThousandByteFile) {
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<Range>>> cases = {
      {std::nullopt, Range{0, 999}},
      {"bytes=0-", Range{0, 999}},
      {"bytes=-500", Range{500, 999}},
      {"bytes=-5000", Range{0, 999}},
      {"bytes=0-999999", Range{0, 999}},
      {"bytes=0-99,200-299", Range{0, 99}},
      {"  bytes= 10 - 20 ", Range{10, 20}},
      {"bytes=+5-+6", Range{5, 6}},
      {"bytes=999-", Range{999, 999}},
      {"bytes=-0", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=10-5", std::nullopt},
      {"bytes=1000-", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {"bytes =0-1", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=+-5", std::nullopt},
      {"bytes=-5-", std::nullopt},
      {"bytes=1x-5", std::nullopt},
      {"bytes=18446744073709551616-", std::nullopt},
      {"items=0-1", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(media::byte_range(header, 1000), expected) << (header ? *header : "(no header)");
  }
  EXPECT_EQ(media::byte_range(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(media::byte_range("bytes=0-", 0), std::nullopt);
}

TEST(MediaNames, TokensPathsAndTypes) {
  EXPECT_EQ(media::token_of("http://127.0.0.1:4000/abc123.mp4"), "abc123");
  EXPECT_EQ(media::token_of("/media/abc123.mov?t=5"), "abc123");
  EXPECT_EQ(media::token_of("/abc123?x.y"), "abc123");
  EXPECT_EQ(media::token_of("abc123"), "abc123");
  EXPECT_EQ(media::in_app_path("http://127.0.0.1:4000/abc123.MOV?t=1"), "/media/abc123.MOV?t=1");

  const std::vector<std::pair<const char*, std::string_view>> types = {
      {"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.mp3", "audio/mpeg"},
      {"a.m4a", "audio/mp4"},   {"a.aac", "audio/mp4"},  {"a.wav", "audio/wav"},   {"a.ogg", "audio/ogg"},
      {"a.Flac", "audio/flac"}, {"a.mp4", "video/mp4"},  {"a.mov", "video/mp4"},   {"a.m4v", "video/mp4"},
      {"a", "video/mp4"},       {"a.txt", "video/mp4"},  {"a.\xff", "video/mp4"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(media::content_type(path), type) << path;
}

TEST(MediaPublish, AddressCarriesA128BitTokenAndTheExtension) {
  ScratchDir dir;
  const auto mov = media::publish(dir / "clip.MOV");
  ASSERT_TRUE(mov);
  const std::string prefix = fmt::format("http://127.0.0.1:{}/", media::server()->port);
  ASSERT_TRUE(mov->starts_with(prefix)) << *mov;
  const std::string rest = mov->substr(prefix.size());
  ASSERT_EQ(rest.size(), 32u + 4u) << rest;
  EXPECT_EQ(rest.substr(32), ".MOV");
  EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), 32u);

  const auto bare = media::publish(dir / "noext");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ends_with(".mp4"));
  EXPECT_NE(media::token_of(*bare), media::token_of(*mov));
}

class MediaServer : public ::testing::Test {
 protected:
  // Publishes a file of `size` bytes; its URL.
  std::string publish_bytes(std::string_view name, std::size_t size) {
    const fs::path path = dir_.write(name, bytes_of(size));
    auto url = media::publish(path);
    EXPECT_TRUE(url);
    return url.value_or("");
  }

  // curl's dump of the head and its exit status.
  static std::pair<std::string, int> curl_head(const std::string& url, std::vector<std::string> extra = {}) {
    runtime::process::Command curl("curl");
    curl.args({"-sS", "-o", "/dev/null", "-D", "-", "--max-time", "20"});
    curl.args(extra);
    curl.arg(url);
    auto out = curl.output();
    if (!out) return {"", -1};
    return {out->out, out->status.code().value_or(-1)};
  }

  ScratchDir dir_;
};

TEST_F(MediaServer, CurlGetsWholeFilesRangesAndTheErrorAnswers) {
  const std::string url = publish_bytes("clip.mp4", 1000);

  auto whole = runtime::process::Command("curl").args({"-sS", "--max-time", "20", url}).output();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->status.success()) << whole->err;
  EXPECT_EQ(whole->out, bytes_of(1000));

  EXPECT_EQ(curl_head(url).first,
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
            "Cache-Control: no-store\r\n\r\n");
  EXPECT_EQ(curl_head(url, {"-H", "Range: bytes=-500"}).first,
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 500-999/1000\r\nContent-Type: video/mp4\r\n"
            "Accept-Ranges: bytes\r\nContent-Length: 500\r\nCache-Control: no-store\r\n\r\n");
  auto tail = runtime::process::Command("curl").args({"-sS", "--max-time", "20", "-r", "-500", url}).output();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->out, bytes_of(1000).substr(500));

  EXPECT_EQ(curl_head(url, {"-H", "Range: bytes=1000-"}).first,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */1000\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(curl_head(url, {"-I"}).first, curl_head(url).first);

  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(curl_head(url, {"-X", "POST"}).first, not_found);
  std::string wrong = url;
  const auto last_digit = wrong.rfind('.') - 1;
  wrong[last_digit] = wrong[last_digit] == '0' ? '1' : '0';
  EXPECT_EQ(curl_head(wrong).first, not_found);
  // A prefix of the token is not the token.
  const std::string prefix = url.substr(0, url.rfind('.') - 1) + ".mp4";
  EXPECT_EQ(curl_head(prefix).first, not_found);

  const std::string second = publish_bytes("other.mp4", 10);
  EXPECT_EQ(curl_head(url).first, not_found);
  media::unpublish(second);
  EXPECT_EQ(curl_head(second).first, not_found);

  const std::string empty = publish_bytes("empty.wav", 0);
  const std::string empty_answer =
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(curl_head(empty).first, empty_answer);
  EXPECT_EQ(curl_head(empty, {"-H", "Range: bytes=0-"}).first, empty_answer);
}

TEST_F(MediaServer, OneConnectionServesRequestsInOrderUntilOneAsksForNothingPublished) {
  const std::string url = publish_bytes("song.mp3", 1000);
  Connection c(port_of(url));
  ASSERT_TRUE(c.connected());
  const std::string target = target_of(url);
  ASSERT_TRUE(c.send(get(target, "Range: bytes=0-9\r\n") + get(target + "?start=1", "range:bytes=990-\r\n") +
                     fmt::format("HEAD {} HTTP/1.1\r\n\r\n", target) + get("/nothing.mp3") + get(target)));

  auto first = c.answer();
  ASSERT_TRUE(first);
  EXPECT_NE(first->first.find("Content-Range: bytes 0-9/1000\r\nContent-Type: audio/mpeg\r\n"), std::string::npos);
  EXPECT_EQ(first->second, "abcdefghij");
  auto second = c.answer();
  ASSERT_TRUE(second);
  EXPECT_NE(second->first.find("Content-Range: bytes 990-999/1000"), std::string::npos);
  EXPECT_EQ(second->second, bytes_of(1000).substr(990));
  auto third = c.answer(false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->first.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(third->first.find("Content-Length: 1000\r\n"), std::string::npos);
  // A request for nothing published is answered, and its connection closed:
  // the request after it is never read.
  auto fourth = c.answer();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->first, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::size_t got = 1;
  EXPECT_TRUE(c.drain_to_end(got));
  EXPECT_EQ(got, 0u);
}

TEST_F(MediaServer, ListensOnTheLoopbackAddressOnly) {
  const std::string url = publish_bytes("a.mp4", 10);
  // 127.0.0.2 is a local address too: a listener on every address would take it.
  Connection other(port_of(url), "127.0.0.2");
  EXPECT_FALSE(other.connected());
}

TEST_F(MediaServer, AnOverlongRequestLineOrTooManyHeadersEndTheConnection) {
  const std::string url = publish_bytes("a.mp4", 10);
  const std::string target = target_of(url);
  {
    // Request line and headers right at the limits are served.
    std::string headers;
    for (int i = 0; i < 100; ++i) headers += fmt::format("X-H{}: {}\r\n", i, i);
    const std::string padded = target + "?" + std::string(media::kMaxLine - target.size() - 15, 'q');
    const std::string line = fmt::format("GET {} HTTP/1.1\r", padded);
    ASSERT_EQ(line.size(), media::kMaxLine);
    Connection c(port_of(url));
    ASSERT_TRUE(c.send(line + "\n" + headers + "\r\n"));
    auto answer = c.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->first.starts_with("HTTP/1.1 200 OK"));
  }
  {
    Connection c(port_of(url));
    std::string headers;
    for (int i = 0; i < 101; ++i) headers += fmt::format("X-H{}: {}\r\n", i, i);
    ASSERT_TRUE(c.send(get(target, headers)));
    std::size_t got = 0;
    EXPECT_TRUE(c.drain_to_end(got));
    EXPECT_EQ(got, 0u);
  }
  {
    Connection c(port_of(url));
    // Never a line feed: the server must give up at the limit, not wait or grow.
    (void)c.send("GET /" + std::string(media::kMaxLine + 1, 'x'));
    std::size_t got = 0;
    EXPECT_TRUE(c.drain_to_end(got));
    EXPECT_EQ(got, 0u);
  }
}

// The page may read with many connections at once: beyond the places answers
// are sent from, its requests wait for a place and are all answered.
TEST_F(MediaServer, ManyReadersWithTheTokenAreAllAnswered) {
  const std::string url = publish_bytes("a.mp4", 1000);
  constexpr std::size_t kReaders = 200;
  static_assert(kReaders > media::kMaxServing);
  std::vector<std::unique_ptr<Connection>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Connection>(port_of(url)));
    ASSERT_TRUE(readers.back()->connected()) << i;
    ASSERT_TRUE(readers.back()->send(get(target_of(url), fmt::format("Range: bytes={}-{}\r\n", i, i + 9))));
  }
  // Every connection stays open until all are answered.
  std::size_t answered = 0;
  for (std::size_t i = 0; i < kReaders; ++i) {
    auto answer = readers[i]->answer();
    if (answer && answer->second == bytes_of(1000).substr(i, 10)) ++answered;
  }
  EXPECT_EQ(answered, kReaders);
}

// A local program without the token that keeps many connections asking for
// "/" holds no place: each request is answered 404 and its connection closed,
// and the page's requests are answered meanwhile.
TEST_F(MediaServer, StrangersAskingAgainAndAgainKeepNoRequestOut) {
  const std::string url = publish_bytes("a.mp4", 10);
  std::vector<std::unique_ptr<Connection>> strangers;
  std::size_t closed = 0;
  for (std::size_t i = 0; i < media::kMaxServing; ++i) {
    strangers.push_back(std::make_unique<Connection>(port_of(url)));
    ASSERT_TRUE(strangers.back()->send(get("/")));
    auto answer = strangers.back()->answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->first.starts_with("HTTP/1.1 404 Not Found\r\n"));
    std::size_t got = 1;
    if (strangers.back()->drain_to_end(got) && got == 0) ++closed;
  }
  EXPECT_EQ(closed, strangers.size());
  std::size_t answered = 0;
  for (int i = 0; i < 10; ++i) {
    Connection page(port_of(url));
    if (page.send(get(target_of(url))) && page.answer()) ++answered;
  }
  EXPECT_EQ(answered, 10u);
}

// Idle strangers that connect again whenever they are closed fill every
// waiting place over and over; a new connection still ends the one that has
// waited longest, so the page's requests are answered.
TEST_F(MediaServer, IdleStrangersThatComeBackKeepNoNewConnectionOut) {
  const std::string url = publish_bytes("a.mp4", 10);
  constexpr std::size_t kIdle = 300;
  static_assert(kIdle > media::kMaxWaiting);
  // Bounded: at most this many connections are made again.
  constexpr std::size_t kMostReconnects = 100000;
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Connection>(port_of(url)));
  std::atomic<bool> done{false};
  std::atomic<std::size_t> reconnects{0};
  std::thread returner([&] {
    std::vector<pollfd> fds(kIdle);
    while (!done && reconnects < kMostReconnects) {
      for (std::size_t i = 0; i < kIdle; ++i) fds[i] = pollfd{.fd = idle[i]->fd(), .events = POLLIN, .revents = 0};
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < kIdle; ++i) {
        if (fds[i].revents == 0) continue;
        std::string ignored;
        if (idle[i]->read_some(ignored) == Connection::Got::Bytes) continue;
        idle[i] = std::make_unique<Connection>(port_of(url));
        ++reconnects;
      }
    }
  });
  std::size_t answered = 0;
  for (int i = 0; i < 48; ++i) {
    Connection page(port_of(url));
    if (page.send(get(target_of(url))) && page.answer()) ++answered;
  }
  done = true;
  returner.join();
  EXPECT_EQ(answered, 48u);
  std::printf("the idle strangers connected %zu times again\n", reconnects.load());
}

// Any program on this computer can connect. Ones that send a byte, or a byte
// now and then, and wait must neither keep the page's requests out nor stay.
TEST_F(MediaServer, IdleConnectionsNeitherKeepRequestsOutNorStay) {
  const std::string url = publish_bytes("a.mp4", 10);
  using Clock = std::chrono::steady_clock;
  const auto opened = Clock::now();
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i < media::kMaxServing; ++i) {
    idle.push_back(std::make_unique<Connection>(port_of(url)));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send("G"));
  }
  // One more sends its head a byte every half second, slower than its time allows.
  Connection trickle(port_of(url));
  ASSERT_TRUE(trickle.connected());
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    const std::string head = get(target_of(url));
    for (std::size_t i = 0; i < head.size() && !stop; ++i) {
      if (!trickle.send(head.substr(i, 1))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const auto all_open = Clock::now();

  // The page's request is answered at once meanwhile.
  auto page = runtime::process::Command("curl").args({"-sS", "--max-time", "5", url}).output();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->status.success()) << page->err;
  EXPECT_EQ(page->out, bytes_of(10));

  // The waiting ones end without an answer once their head is late, and not before.
  idle.push_back(nullptr);
  std::size_t ended_quietly = 0;
  for (auto& c : idle) {
    Connection& connection = c ? *c : trickle;
    connection.wait_at_most(media::kHeadTimeout + std::chrono::seconds(20));
    std::size_t got = 1;
    if (!connection.drain_to_end(got) || got != 0) break;
    ++ended_quietly;
  }
  const auto ended = Clock::now();
  stop = true;
  trickler.join();
  EXPECT_EQ(ended_quietly, idle.size());
  EXPECT_GE(ended - opened, media::kHeadTimeout);
  EXPECT_LE(ended - all_open, media::kHeadTimeout + std::chrono::seconds(15));
}

// Connections that never send a request have a bound of their own, so that
// they cannot use up the process's threads: a new one beyond it ends the one
// that has waited longest, and is served.
TEST_F(MediaServer, ANewConnectionBeyondTheWaitingBoundEndsTheLongestWaiting) {
  const std::string url = publish_bytes("a.mp4", 10);
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i + 1 < media::kMaxWaiting; ++i) {
    idle.push_back(std::make_unique<Connection>(port_of(url)));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Connections are taken in order: once one made after them is answered,
  // the server has taken every one of them. It leaves its waiting place when
  // it asks for the file, and one more idle connection takes the last.
  {
    Connection marker(port_of(url));
    ASSERT_TRUE(marker.send(get(target_of(url))));
    ASSERT_TRUE(marker.answer());
  }
  idle.push_back(std::make_unique<Connection>(port_of(url)));
  Connection extra(port_of(url));
  ASSERT_TRUE(extra.send(get(target_of(url))));
  auto answer = extra.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, bytes_of(10));
  std::size_t got = 1;
  EXPECT_TRUE(idle.front()->drain_to_end(got));
  EXPECT_EQ(got, 0u);
}

// A connection that has begun its request is not idle: a new one that finds
// every waiting place taken ends the longest waiting of those that sent
// nothing, though the begun one waited longer, and the begun one is served.
TEST_F(MediaServer, ARequestBegunIsNotTheOneANewConnectionEnds) {
  const std::string url = publish_bytes("a.mp4", 10);
  const std::string request = get(target_of(url));
  Connection begun(port_of(url));
  ASSERT_TRUE(begun.send(request.substr(0, request.size() / 2)));
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i + 1 < media::kMaxWaiting; ++i) {
    idle.push_back(std::make_unique<Connection>(port_of(url)));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Every place is taken; this one's arrival ends one of the others, and
  // once it is answered the server has taken them all.
  {
    Connection marker(port_of(url));
    ASSERT_TRUE(marker.send(request));
    ASSERT_TRUE(marker.answer());
  }
  std::size_t got = 1;
  EXPECT_TRUE(idle.front()->drain_to_end(got));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(begun.send(request.substr(request.size() / 2)));
  auto answer = begun.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, bytes_of(10));
}

TEST_F(MediaServer, AFileThatShrinksWhileSentEndsTheConnection) {
  constexpr std::size_t kSize = 64 * 1024 * 1024;
  const fs::path path = dir_ / "growing.mp4";
  fs::resize_file(dir_.write("growing.mp4"), kSize);
  const auto url = media::publish(path);
  ASSERT_TRUE(url);
  Connection c(port_of(*url));
  ASSERT_TRUE(c.send(get(target_of(*url))));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) ASSERT_EQ(c.read_some(head), Connection::Got::Bytes);
  ASSERT_NE(head.find("Content-Length: 67108864\r\n"), std::string::npos);
  fs::resize_file(path, 1024 * 1024);
  std::size_t total = 0;
  // Without the close the client waits for bytes that never come.
  ASSERT_TRUE(c.drain_to_end(total));
  EXPECT_LT(total, kSize);
}

TEST_F(MediaServer, FfprobeAndFfmpegSeekThroughTheServer) {
  const fs::path clip = dir_ / "clip.mp4";
  auto made = runtime::process::Command("ffmpeg")
                  .args({"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=6:size=160x120:rate=25",
                         "-f", "lavfi", "-i", "sine=frequency=440:duration=6", "-c:v", "mpeg4", "-c:a", "aac",
                         "-shortest", clip.string()})
                  .output();
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : "");
  const auto url = media::publish(clip);
  ASSERT_TRUE(url);

  auto probe = runtime::process::Command("ffprobe")
                   .args({"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", *url})
                   .output();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->status.success()) << probe->err;
  EXPECT_EQ(probe->out, "video\naudio\n");

  const fs::path frame = dir_ / "frame.png";
  auto seek = runtime::process::Command("ffmpeg")
                  .args({"-nostdin", "-v", "error", "-ss", "4", "-i", *url, "-frames:v", "1", frame.string()})
                  .output();
  ASSERT_TRUE(seek);
  EXPECT_TRUE(seek->status.success()) << seek->err;
  EXPECT_GT(fs::file_size(frame), 0u);
}

// A web view asks "bytes=N-" at the start and at every seek and reads only what
// it plays: answers held whole would each cost the rest of the file in memory.
TEST_F(MediaServer, ATwoGigabyteVideoIsStreamedReadAndSeekedInLittleMemory) {
  constexpr std::uint64_t kSize = (std::uint64_t{2} << 30) + (std::uint64_t{1} << 20);
  auto clip = runtime::testing::sparse_video(dir_.path(), 10, kSize);
  ASSERT_TRUE(clip) << clip.error().message();
  const auto url = media::publish(*clip);
  ASSERT_TRUE(url);
  std::string file_bytes(64 * 1024, '\0');

  const long before = resident_kb();
  PeakMemory peak;
  {
    // Open-ended ranges from the start, past 2^31 and at the last byte, all
    // open at once, each read for a while and then dropped as a seek drops it.
    const std::vector<std::uint64_t> starts = {0, std::uint64_t{1} << 30, std::uint64_t{2} << 30, kSize - 70000,
                                               kSize - 1};
    std::vector<std::unique_ptr<Connection>> open;
    for (std::uint64_t first : starts) {
      open.push_back(std::make_unique<Connection>(port_of(*url)));
      Connection& c = *open.back();
      ASSERT_TRUE(c.send(get(target_of(*url), fmt::format("Range: bytes={}-\r\n", first))));
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) ASSERT_EQ(c.read_some(got), Connection::Got::Bytes);
      const auto body_at = got.find("\r\n\r\n") + 4;
      const std::string head = got.substr(0, body_at);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << head;
      EXPECT_NE(head.find(fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, kSize - 1, kSize)),
                std::string::npos)
          << head;
      EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", kSize - first)), std::string::npos) << head;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSize - first, 64 * 1024));
      while (got.size() - body_at < want) ASSERT_EQ(c.read_some(got), Connection::Got::Bytes);
      std::ifstream in(*clip, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(first));
      in.read(file_bytes.data(), static_cast<std::streamsize>(want));
      EXPECT_EQ(got.substr(body_at, want), file_bytes.substr(0, want)) << "from " << first;
    }
  }
  // Every dropped answer stops: the server lets go of the file.
  bool released = false;
  for (int i = 0; i < 500 && !released; ++i) {
    released = !holds_open(*clip);
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);

  // The whole body, read to its end by curl.
  auto whole = runtime::process::Command("curl")
                   .args({"-sS", "-o", "/dev/null", "--max-time", "300", "-w", "%{http_code} %{size_download}", *url})
                   .output();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->out, fmt::format("200 {}", kSize)) << whole->err;

  // ffmpeg finds the movie header behind the 2 GiB of media data and seeks.
  auto probe = runtime::process::Command("ffprobe")
                   .args({"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", *url})
                   .output();
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->status.success()) << probe->err;
  EXPECT_NEAR(std::stod(probe->out), 10.0, kProbedSecondsTolerance);
  for (const char* at : {"8", "2", "6"}) {
    const fs::path frame = dir_ / fmt::format("frame{}.png", at);
    auto seek = runtime::process::Command("ffmpeg")
                    .args({"-nostdin", "-v", "error", "-ss", at, "-i", *url, "-frames:v", "1", frame.string()})
                    .output();
    ASSERT_TRUE(seek);
    EXPECT_TRUE(seek->status.success()) << seek->err;
    EXPECT_GT(fs::file_size(frame), 0u) << at;
  }

  const long highest = peak.stop();
  ASSERT_GT(before, 0);
  // A bound, not a target: 5 answers held whole would be over 6 GB, and the
  // whole-file read alone over 2 GB. The sanitizer build's allocator keeps
  // freed blocks resident for a while, so what the reads went through counts
  // too (53-59 MB there).
  EXPECT_LT(highest - before, 96 * 1024) << "resident " << before << " kB before, peak " << highest << " kB";
}

TEST_F(MediaServer, InAppAnswersCarryAtMostFourMebibytes) {
  const std::string url = publish_bytes("big.mp4", 10 * 1024 * 1024);
  auto whole = media::in_app_response({.uri = "media://" + media::in_app_path(url), .headers = {}});
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.body.size(), media::kMaxInAppBody);
  EXPECT_EQ(whole.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "video/mp4"},
                               {"Accept-Ranges", "bytes"},
                               {"Content-Range", "bytes 0-4194303/10485760"},
                               {"Content-Length", "4194304"},
                           }));
  EXPECT_EQ(whole.body, bytes_of(media::kMaxInAppBody));

  auto tail = media::in_app_response({.uri = media::in_app_path(url), .headers = {{"range", "bytes=-26"}}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body.size(), 26u);
  EXPECT_EQ(tail.headers[2].second, "bytes 10485734-10485759/10485760");

  auto beyond = media::in_app_response({.uri = media::in_app_path(url), .headers = {{"Range", "bytes=99999999-"}}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Range", "bytes */10485760"}}));
  EXPECT_TRUE(beyond.body.empty());

  // A header with bytes outside visible ASCII counts as no header at all.
  auto odd = media::in_app_response({.uri = media::in_app_path(url), .headers = {{"Range", "bytes=\x01-5"}}});
  EXPECT_EQ(odd.status, 206);
  EXPECT_EQ(odd.headers[2].second, "bytes 0-4194303/10485760");

  EXPECT_EQ(media::in_app_response({.uri = "/media/0123.mp4", .headers = {}}).status, 404);
  media::unpublish(url);
  EXPECT_EQ(media::in_app_response({.uri = media::in_app_path(url), .headers = {}}).status, 404);

  const auto missing = media::publish(dir_ / "missing.mp4");
  ASSERT_TRUE(missing);
  EXPECT_EQ(media::in_app_response({.uri = media::in_app_path(*missing), .headers = {}}).status, 404);
}

}  // namespace
