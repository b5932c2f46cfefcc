// The kit's web requests. The kit carries no network client: every request
// is built here, given the User-Agent "{id}/{version} ({purpose})", and handed
// to the hook that the application put into its identity (`desktop_kit::app`).
// A request that gets no answer (no identity yet, no connection, time limit,
// TLS, a body that is not text) yields none; no error text ever comes back.
//
// Threads: `send`, `get` and `get_ok` are tasks of the UI thread's runtime;
// the hook does the network work on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async.hpp"

namespace desktop_kit::http {

enum class Method : std::uint8_t {
  Get = 0,
  Post = 1,
};

// A web request as the application's hook receives it.
struct Request {
  std::string url;         // the full address, query included
  std::string user_agent;  // the complete "User-Agent" value
  // Further headers, sent in this order after "User-Agent" (a name may repeat).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // a JSON document, only with Post
  std::chrono::nanoseconds timeout{0};  // the longest the whole request may take
  Method method = Method::Get;
};

// An answer of any HTTP status, with its whole body as text.
struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// The application's hook: performs one request; none when no answer came.
using Hook = std::function<runtime::async::Task<std::optional<Response>>(Request)>;

// The User-Agent text of this application for a request made for `purpose`:
// "velmorin/0.1.67 (notice)".
std::string user_agent(std::string_view id, std::string_view version, std::string_view purpose);

// Sends a request through the application's hook and yields its answer
// exactly; none at once, without calling the hook, before the identity is set.
runtime::async::Task<std::optional<Response>> send(Method method, std::string url,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   std::optional<std::string> body, std::string purpose,
                                                   std::chrono::nanoseconds timeout);

// A GET without further headers; an answer of any status.
runtime::async::Task<std::optional<Response>> get(std::string url, std::string purpose,
                                                  std::chrono::nanoseconds timeout);

// `get`, keeping only the body of an answer with a status from 200 to 299.
runtime::async::Task<std::optional<std::string>> get_ok(std::string url, std::string purpose,
                                                        std::chrono::nanoseconds timeout);

}  // namespace desktop_kit::http
