// The application's one HTTP client, configured in one place: certificates
// checked against the system's root store, only http and https, a redirect
// from https never to plain http, and time limits on every transfer (a
// connect time-out and an abort of a stalled transfer, besides the whole-call
// limit a request may set), so a dead server can never hold a worker for ever.
//
// Threads: every function blocks its calling thread for the transfer and may
// be called from any thread except the UI thread; requests share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace velmorin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How a request is carried out.
struct Config {
  // The longest the whole request may take; none for downloads of unknown
  // size, which the connect and low-speed limits guard instead.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // is abandoned.
  long low_speed_bytes = 100;
  std::chrono::seconds low_speed_time{60};
  bool follow_redirects = true;
  long max_redirects = 10;
  // Whether an answer with a status of 400 or more counts as a failure.
  bool error_status_fails = true;
  // Trusted in place of the system's root file. Only tests set it, for a
  // certificate they made; the application never does.
  std::optional<std::filesystem::path> extra_ca_file;
  // Sent as "User-Agent" unless the request carries that header itself; empty
  // sends none.
  std::string user_agent;
  // Asked while the transfer runs, also while no byte arrives (about once a
  // second then), so that a stalled transfer can still be called off; false
  // stops it, and the request fails with "stopped". Called on the requesting
  // thread.
  std::function<bool()> keep_going;
};

// The settings of every request of the application: the client's defaults
// with the limits above, and the application's name and version as its user
// agent ("velmorin/0.1.67").
Config config();

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order (a name may repeat). Names and values may not hold
  // line breaks.
  Headers headers;
  // Sent with a POST: with a body as "application/json", without one as an
  // empty body with no content type.
  std::optional<std::string> body;
};

// The start of an answer: its status, its headers as received (of the last
// response when redirects were followed) and its announced length.
struct Head {
  std::uint16_t status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;

  // The first value of the header `name`, compared without regard to ASCII
  // letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;  // bytes as received
};

// Performs the request and collects the whole body.
runtime::Result<Response> fetch(const Request& request, const Config& config);

// Performs the request and hands the body to `sink` piece by piece as it
// arrives, with the answer's head. `sink` returning false stops the transfer,
// which then fails with "stopped".
runtime::Result<Head> stream(const Request& request, const Config& config,
                             const std::function<bool(const Head&, std::string_view)>& sink);

// The text shown to the user for a failed request: the failure's text, with a
// hint about company proxies when it concerns a certificate.
std::string describe(const runtime::Error& failure);
std::string describe(std::string_view failure_text);

}  // namespace velmorin::http
