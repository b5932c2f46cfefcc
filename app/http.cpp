#include "app/http.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/tool_text.hpp"
#include "runtime/text.hpp"

namespace velmorin::http {

namespace {

constexpr std::string_view kCertificateHint =
    "This computer doesn't trust the certificate the connection came with. On a company network, a proxy that "
    "inspects connections (such as Zscaler) is the usual cause: ask IT to install its root certificate in this "
    "computer's certificate store, then try again.";

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using runtime::text::equal_ascii_case;
using runtime::text::starts_with_ascii_case;

long clamp_to_long(long long v) { return static_cast<long>(std::clamp<long long>(v, 1, std::numeric_limits<long>::max())); }

// What the callbacks of one transfer share with `perform`.
struct Transfer {
  CURL* curl = nullptr;
  const Config* config = nullptr;
  const std::function<bool(const Head&, std::string_view)>* sink = nullptr;
  Head head;
  std::optional<std::string> failure;  // why a callback stopped the transfer
  std::string url;
  bool follow = false;
  // The answer is a redirect about to be followed: its body is nobody's.
  bool redirecting = false;
};

bool is_followed_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (starts_with_ascii_case(line, "HTTP/")) {
    // A new response begins (after a redirect or an interim 100 Continue).
    t->head = Head{};
    return length;
  }
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->head.status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
      t->head.content_length = static_cast<std::uint64_t>(announced);
    }
    t->redirecting = t->follow && is_followed_redirect(code) && t->head.header("location").has_value();
    if (t->config->error_status_fails && code >= 400) {
      t->failure = fmt::format("HTTP status {} for url ({})", code, t->url);
      return 0;  // stops the transfer
    }
    return length;
  }
  if (auto field = tool_text::header_field(line)) t->head.headers.push_back(std::move(*field));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->redirecting) return length;
  if (!(*t->sink)(t->head, std::string_view(data, length))) {
    t->failure = "stopped";
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// libcurl asks this also while no data arrives, about once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->config->keep_going()) return 0;
  t->failure = "stopped";
  return 1;  // aborts the transfer
}

bool header_text_ok(std::string_view s) { return s.find_first_of("\r\n", 0) == std::string_view::npos && s.find('\0') == std::string_view::npos; }

}  // namespace

Config config() {
  Config c;
  c.user_agent = "velmorin/" VELMORIN_VERSION;
  return c;
}

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equal_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request's method, body and header lines, set on `c`; `headers` keeps
// the lines for the transfer's life.
runtime::Result<void> set_request(CURL* c, const Request& request, HeaderList& headers) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    list = curl_slist_append(list, line.c_str());
    headers.release();
    headers.reset(list);
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find(':') != std::string::npos || !header_text_ok(name) || !header_text_ok(value)) {
      return runtime::fail(fmt::format("invalid request header {:?}", name));
    }
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.method == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.body) {
      add("Content-Type: application/json");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      // Without this libcurl labels the empty body as a form.
      add("Content-Type:");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    add("Expect:");  // no 100-continue round trip before larger bodies
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  return {};
}

// Where the request goes, how long it may take, which peers it trusts, and
// the callbacks that fill `t`.
void set_transfer(CURL* c, const Request& request, const Config& config, Transfer& t, char* error_text) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Worker threads: no signals for name-resolution time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.extra_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, config.extra_ca_file->c_str());
  // Redirects are followed here, one hop at a time, rather than by libcurl,
  // which picks the protocols a redirect may go to once for the whole chain.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  t.follow = config.follow_redirects;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, clamp_to_long(config.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, config.low_speed_bytes));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, clamp_to_long(config.low_speed_time.count()));
  // A header of the request's own replaces this one.
  if (!config.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, config.user_agent.c_str());
  // Large reads for large downloads; the sink sees pieces of up to this size.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  if (config.keep_going) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
}

// Runs the transfer, following each redirect the client settings allow.
runtime::Result<Head> perform(CURL* c, const Request& request, const Config& config, Transfer& t, char* error_text) {
  // The limit is for the whole call: each hop gets what the hops before it left.
  const auto started = std::chrono::steady_clock::now();
  std::string at = request.url;
  for (long hops = 0;; ++hops) {
    if (config.timeout) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // A limit of 0 means none to libcurl, so even the shortest limit is at least 1 ms.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, clamp_to_long((*config.timeout - spent).count()));
    }
    t.redirecting = false;
    error_text[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    if (t.failure) return runtime::fail(*t.failure);
    if (rc != CURLE_OK) return runtime::fail(error_text[0] ? std::string(error_text) : curl_easy_strerror(rc));
    if (!t.redirecting) return t.head;

    char* next = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) return t.head;
    if (hops >= config.max_redirects) {
      return runtime::fail(fmt::format("Maximum ({}) redirects followed", config.max_redirects));
    }
    const std::string target(next);
    // Once on https, a redirect may not drop to plain http: what a plain answer
    // carries could have been swapped on the way.
    if (starts_with_ascii_case(at, "https://") && !starts_with_ascii_case(target, "https://")) {
      return runtime::fail(fmt::format("refused the redirect from {} to {}: it leaves https", at, target));
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // As browsers do: a POST answered 301, 302 or 303 goes on as a GET.
    if (request.method == Method::Post && code != 307 && code != 308) curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    at = target;
    curl_easy_setopt(c, CURLOPT_URL, at.c_str());
  }
}

}  // namespace

runtime::Result<Head> stream(const Request& request, const Config& config,
                             const std::function<bool(const Head&, std::string_view)>& sink) {
  init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return runtime::fail("could not set up the web request");
  CURL* c = curl.get();
  HeaderList headers(nullptr, curl_slist_free_all);
  if (auto set = set_request(c, request, headers); !set) return runtime::fail(set.error());

  char error_text[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = c;
  t.config = &config;
  t.sink = &sink;
  t.url = request.url;
  set_transfer(c, request, config, t, error_text);
  return perform(c, request, config, t, error_text);
}

runtime::Result<Response> fetch(const Request& request, const Config& config) {
  std::string body;
  auto head = stream(request, config, [&](const Head&, std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!head) return std::unexpected(std::move(head.error()));
  return Response{std::move(*head), std::move(body)};
}

std::string describe(std::string_view failure_text) {
  const std::string lower = runtime::text::ascii_lower(failure_text);
  if (lower.find("certificate") != std::string::npos) return fmt::format("{}. {}", failure_text, kCertificateHint);
  return std::string(failure_text);
}

std::string describe(const runtime::Error& failure) { return describe(failure.full()); }

}  // namespace velmorin::http
