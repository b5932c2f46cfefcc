#include "desktop-kit/media.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "runtime/number.hpp"
#include "runtime/random.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace desktop_kit::media {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connections that have not yet asked for a published file, by arrival.
struct Waiting {
  int fd = -1;
  bool heard = false;  // its thread has read bytes of a request
};
struct Strangers {
  std::mutex lock;
  std::map<std::uint64_t, Waiting> waiting;  // arrival number -> connection; guarded by `lock`
  std::uint64_t next = 0;                    // guarded by `lock`
};

// Lives as long as the process, as the connection threads do.
Strangers& strangers() {
  static Strangers* const s = new Strangers;
  return *s;
}

// Whether bytes the connection sent wait to be read: a request its thread has
// not yet come to read.
bool sent_unread(int fd) {
  int pending = 0;
  return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Gives a new connection a waiting place, ending the connection that has
// waited longest when every place is taken; the new one's arrival number. One
// that has sent something, read by its thread or still waiting for it, is
// passed over: on a busy machine the page's own request would otherwise be
// ended by the strangers arriving after it before its thread came to answer
// it. When every one has sent something, the longest waiting goes all the
// same; what sends a byte and waits holds its place no longer than the head's
// time.
std::uint64_t arrive(int fd) {
  Strangers& s = strangers();
  std::lock_guard held(s.lock);
  if (s.waiting.size() >= kMaxWaiting) {
    auto oldest = std::find_if(s.waiting.begin(), s.waiting.end(),
                               [](const auto& w) { return !w.second.heard && !sent_unread(w.second.fd); });
    if (oldest == s.waiting.end()) oldest = s.waiting.begin();
    // Its thread reads the end of its stream and ends; the descriptor is
    // still open, since a thread leaves the table before it closes it.
    ::shutdown(oldest->second.fd, SHUT_RDWR);
    s.waiting.erase(oldest);
  }
  const std::uint64_t number = s.next++;
  s.waiting.emplace(number, Waiting{fd, false});
  return number;
}

// Marks the connection as one that has sent bytes of a request; one no longer
// waiting changes nothing.
void heard(std::uint64_t number) {
  Strangers& s = strangers();
  std::lock_guard held(s.lock);
  if (auto it = s.waiting.find(number); it != s.waiting.end()) it->second.heard = true;
}

// Gives the waiting place up (once the connection asked for a published file,
// or before it is closed); one already taken from it changes nothing.
void leave(std::uint64_t number) {
  Strangers& s = strangers();
  std::lock_guard held(s.lock);
  s.waiting.erase(number);
}

// The places answers are sent from; lives as long as the process, as the
// connection threads do.
struct Places {
  std::mutex lock;
  std::condition_variable freed;
  std::size_t taken = 0;  // guarded by `lock`
};

Places& places() {
  static Places* const p = new Places;
  return *p;
}

// One of the `kMaxServing` places an answer is sent from, waited for while all
// are taken.
class ServingPlace {
 public:
  ServingPlace() {
    Places& p = places();
    std::unique_lock held(p.lock);
    p.freed.wait(held, [&p] { return p.taken < kMaxServing; });
    ++p.taken;
  }
  ~ServingPlace() {
    Places& p = places();
    {
      std::lock_guard held(p.lock);
      --p.taken;
    }
    p.freed.notify_one();
  }
  ServingPlace(const ServingPlace&) = delete;
  ServingPlace& operator=(const ServingPlace&) = delete;
};

using runtime::text::equal_ascii_case;

// The ASCII blanks HTTP allows around values; no Unicode rule applies to the
// bytes of a request.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares without an early exit, so that the time an answer takes says
// nothing about how much of a guessed token was right.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// The path published under the token of `target`, copied out under the lock.
std::optional<fs::path> published(std::string_view target) {
  Server* s = server();
  if (!s) return std::nullopt;
  const std::string_view token = token_of(target);
  std::optional<fs::path> found;
  std::lock_guard lock(s->lock);
  // Every entry is compared, found or not: the table holds at most one.
  for (const auto& [key, path] : s->files) {
    if (same_token(key, token)) found = path;
  }
  return found;
}

// Digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> range_number(std::string_view text) {
  return runtime::parse_number<std::uint64_t>(text, runtime::Sign::Plus);
}

std::string extension_text(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() <= 1 || !runtime::text::is_valid_utf8(ext)) return "mp4";
  return ext.substr(1);
}

std::optional<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

InAppResponse bare(std::uint16_t status) {
  InAppResponse answer;
  answer.status = status;
  return answer;
}

// Reads the connection through a buffer of 8 KiB, a line at a time.
class RequestReader {
 public:
  enum class Line { Ok, End, Fail };

  // `first_bytes` runs once, when the connection's first bytes are read.
  RequestReader(int fd, std::function<void()> first_bytes) : fd_(fd), first_bytes_(std::move(first_bytes)) {}

  // Starts the time the next request head has to arrive in.
  void start_head() { deadline_ = std::chrono::steady_clock::now() + kHeadTimeout; }

  // One line without its line feed. `End` when the stream ended before any
  // byte of it; `Fail` on a read error, an unfinished line at the end, a line
  // longer than `kMaxLine`, or the head's time running out.
  Line next(std::string& line) {
    line.clear();
    for (;;) {
      if (begin_ == end_) {
        if (!readable_in_time()) return Line::Fail;
        ssize_t n;
        do {
          n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Line::Fail;
        if (n == 0) return line.empty() ? Line::End : Line::Fail;
        if (first_bytes_) std::exchange(first_bytes_, nullptr)();
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_.data() + begin_;
      const std::size_t available = end_ - begin_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', available));
      const std::size_t piece = nl ? static_cast<std::size_t>(nl - start) : available;
      if (line.size() + piece > kMaxLine) return Line::Fail;
      line.append(start, piece);
      begin_ += piece;
      if (nl) {
        ++begin_;
        return Line::Ok;
      }
    }
  }

 private:
  // Waits for bytes (or the end) until the deadline.
  bool readable_in_time() const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd wait{.fd = fd_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  std::function<void()> first_bytes_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kHeadTimeout;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Copied { All, Short, Failed };

// Copies `length` bytes of the file from `first` to the connection.
Copied copy_range(int file, int connection, std::uint64_t first, std::uint64_t length) {
  constexpr std::size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  auto offset = static_cast<off_t>(first);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
    const ssize_t n = ::pread(file, buffer.get(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Copied::Failed;
    if (n == 0) return Copied::Short;
    if (!send_all(connection, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return Copied::Failed;
    offset += n;
    length -= static_cast<std::uint64_t>(n);
  }
  return Copied::All;
}

// Serves one request; false when the connection is to end. `proven` is called
// once the request has asked for a published file.
template <typename Proven>
bool serve_one(int fd, RequestReader& reader, Proven& proven) {
  reader.start_head();
  std::string request_line;
  if (reader.next(request_line) != RequestReader::Line::Ok) return false;
  if (!runtime::text::is_valid_utf8(request_line)) return false;

  std::optional<std::string> range;
  std::string line;
  for (std::size_t count = 0;; ++count) {
    if (reader.next(line) != RequestReader::Line::Ok) return false;
    if (trim_ascii(line).empty()) break;
    if (count == kMaxHeaders) return false;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (equal_ascii_case(trim_ascii(std::string_view(line).substr(0, colon)), "range")) {
      range = std::string(trim_ascii(std::string_view(line).substr(colon + 1)));
    }
  }

  std::string_view rest = request_line;
  auto word = [&rest]() {
    rest = trim_ascii(rest);
    const auto end = rest.find_first_of(" \t\r\n\v\f");
    const std::string_view w = rest.substr(0, end);
    rest.remove_prefix(w.size());
    return w;
  };
  const std::string_view method = word();
  const std::string_view target = word();

  // Answered, and the connection closed: a stranger's request holds no place.
  static constexpr std::string_view kNotFound =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const auto path = published(target);
  if (!path || (method != "GET" && method != "HEAD")) {
    (void)send_all(fd, kNotFound);
    return false;
  }
  proven();
  const ServingPlace place;
  const Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    (void)send_all(fd, kNotFound);
    return false;
  }
  const auto size = file_size(file.get());
  if (!size) return false;

  const auto span = byte_range(range, *size);
  if (!span) {
    return send_all(fd, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
                                    "Content-Length: 0\r\n\r\n",
                                    *size));
  }
  const auto [first, last] = *span;
  const std::uint64_t length = last - first + 1;
  const std::string status =
      range ? fmt::format("206 Partial Content\r\nContent-Range: bytes {}-{}/{}", first, last, *size) : "200 OK";
  const std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\n\r\n",
      status, content_type(*path), length);
  if (!send_all(fd, head)) return false;
  if (method == "HEAD") return true;
  // A file that shrank meanwhile cannot fill the promised length; the client
  // would wait for the missing bytes on a kept-alive connection for ever, so
  // ending the connection is the only honest answer left.
  return copy_range(file.get(), fd, first, length) == Copied::All;
}

// Serves one connection to its end. While `waiting` holds its arrival number
// it has a waiting place, until it asks for a published file.
void serve_connection(int fd, std::optional<std::uint64_t> waiting) {
  RequestReader reader(fd, [&] {
    if (waiting) heard(*waiting);
  });
  auto proven = [&] {
    if (waiting) leave(*waiting);
    waiting.reset();
  };
  while (serve_one(fd, reader, proven)) {
  }
  if (waiting) leave(*waiting);
  ::close(fd);
}

void accept_loop(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: give the connections a moment to end instead
      // of spinning on the same failure.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const std::uint64_t number = arrive(fd);
    auto started = runtime::thread::spawn_detached("media-conn", [fd, number] { serve_connection(fd, number); });
    if (!started) {
      leave(number);
      ::close(fd);
    }
  }
}

Server* start_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return nullptr;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return nullptr;
  }
  auto made = std::make_unique<Server>();
  made->port = ntohs(address.sin_port);
  auto started = runtime::thread::spawn_detached("media-server", [listener] { accept_loop(listener); });
  if (!started) {
    ::close(listener);
    return nullptr;
  }
  // Lives as long as the process: connection threads read it until the end.
  return made.release();
}

}  // namespace

Server* server() {
  static Server* const s = start_server();
  return s;
}

std::optional<std::uint64_t> random_token() {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  if (!runtime::random::fill(bytes)) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

std::optional<std::string> publish(const fs::path& path) {
  Server* s = server();
  if (!s) return std::nullopt;
  const auto high = random_token();
  const auto low = random_token();
  if (!high || !low) return std::nullopt;
  std::string token = fmt::format("{:016x}{:016x}", *high, *low);
  const std::string url = fmt::format("http://127.0.0.1:{}/{}.{}", s->port, token, extension_text(path));
  std::lock_guard lock(s->lock);
  s->files.clear();
  s->files.emplace(std::move(token), path);
  return url;
}

void unpublish(std::string_view url) {
  Server* s = server();
  if (!s) return;
  const std::string_view token = token_of(url);
  std::lock_guard lock(s->lock);
  std::erase_if(s->files, [&](const auto& entry) { return same_token(entry.first, token); });
}

std::string_view token_of(std::string_view url) {
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  return url.substr(0, url.find_first_of(".?"));
}

std::string in_app_path(std::string_view url) {
  const auto slash = url.rfind('/');
  return fmt::format("/media/{}", slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::optional<std::string_view> header,
                                                                   std::uint64_t size) {
  if (size == 0) return std::nullopt;
  if (!header) return std::pair<std::uint64_t, std::uint64_t>{0, size - 1};
  std::string_view asked = trim_ascii(*header);
  if (!asked.starts_with("bytes=")) return std::nullopt;
  asked.remove_prefix(6);
  asked = trim_ascii(asked.substr(0, asked.find(',')));
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = trim_ascii(asked.substr(0, dash));
  const std::string_view end_text = trim_ascii(asked.substr(dash + 1));

  std::uint64_t first = 0;
  std::uint64_t last = size - 1;
  if (start_text.empty()) {
    if (end_text.empty()) return std::nullopt;
    const auto suffix = range_number(end_text);
    if (!suffix || *suffix == 0) return std::nullopt;
    first = *suffix > size ? 0 : size - *suffix;
  } else {
    const auto start = range_number(start_text);
    if (!start) return std::nullopt;
    first = *start;
    if (!end_text.empty()) {
      const auto end = range_number(end_text);
      if (!end) return std::nullopt;
      last = std::min(*end, size - 1);
    }
  }
  if (first >= size || last < first) return std::nullopt;
  return std::pair{first, last};
}

std::string_view content_type(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() <= 1 || !runtime::text::is_valid_utf8(ext)) return "video/mp4";
  ext.erase(0, 1);
  ext = runtime::text::ascii_lower(ext);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/mp4"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
  }};
  for (const auto& [name, type] : kTypes) {
    if (name == ext) return type;
  }
  return "video/mp4";
}

InAppResponse in_app_response(const InAppRequest& request) {
  std::string_view path = request.uri;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";

  const auto file_path = published(path);
  if (!file_path) return bare(404);
  const Fd file(::open(file_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return bare(404);
  const auto size = file_size(file.get());
  if (!size) return bare(500);

  std::optional<std::string_view> range;
  for (const auto& [name, value] : request.headers) {
    if (!equal_ascii_case(name, "range")) continue;
    const bool visible =
        std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    range = visible ? std::optional<std::string_view>(value) : std::nullopt;
  }
  const auto span = byte_range(range, *size);
  if (!span) {
    InAppResponse refused = bare(416);
    refused.headers = {{"Content-Range", fmt::format("bytes */{}", *size)}};
    return refused;
  }
  const std::uint64_t first = span->first;
  const std::uint64_t last = std::min(span->second, first + kMaxInAppBody - 1);

  InAppResponse answer = bare(206);
  answer.body.resize(static_cast<std::size_t>(last - first + 1));
  std::size_t got = 0;
  while (got < answer.body.size()) {
    const ssize_t n = ::pread(file.get(), answer.body.data() + got, answer.body.size() - got,
                              static_cast<off_t>(first + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bare(500);
    got += static_cast<std::size_t>(n);
  }
  answer.headers = {
      {"Content-Type", std::string(content_type(*file_path))},
      {"Accept-Ranges", "bytes"},
      {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, *size)},
      {"Content-Length", std::to_string(answer.body.size())},
  };
  return answer;
}

void handle(int fd) { serve_connection(fd, std::nullopt); }

}  // namespace desktop_kit::media
