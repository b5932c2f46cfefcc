/*
 * Turns the kit's requests into calls of the application's hook. `get_ok` rests on `get` and `get`
 * on `send`, so the User-Agent and the check for an identity live in one place, and a missing
 * answer travels up as none.
 */
#include "desktop-kit/http.hpp"

#include <fmt/format.h>

#include "desktop-kit/app.hpp"

namespace desktop_kit::http {

std::string user_agent(std::string_view id, std::string_view version, std::string_view purpose) {
  return fmt::format("{}/{} ({})", id, version, purpose);
}

// Parameters come by value so that the coroutine owns them while it is suspended.
runtime::async::Task<std::optional<Response>> send(Method method, std::string url,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   std::optional<std::string> body, std::string purpose,
                                                   std::chrono::nanoseconds timeout) {
  const app::App* identity = app::app();
  // An identity may be stored with an empty hook, and calling that would throw.
  if (!identity || !identity->http) co_return std::nullopt;
  Request request{
      .url = std::move(url),
      .user_agent = user_agent(identity->id, identity->version, purpose),
      .headers = std::move(headers),
      .body = std::move(body),
      .timeout = timeout,
      .method = method,
  };
  // The identity is never freed, so the hook outlives the task it returns.
  auto pending = identity->http(std::move(request));
  auto answer = co_await std::move(pending);
  co_return answer;
}

runtime::async::Task<std::optional<Response>> get(std::string url, std::string purpose,
                                                  std::chrono::nanoseconds timeout) {
  auto pending = send(Method::Get, std::move(url), {}, std::nullopt, std::move(purpose), timeout);
  auto answer = co_await std::move(pending);
  co_return answer;
}

runtime::async::Task<std::optional<std::string>> get_ok(std::string url, std::string purpose,
                                                        std::chrono::nanoseconds timeout) {
  auto pending = get(std::move(url), std::move(purpose), timeout);
  auto answer = co_await std::move(pending);
  // 204 passes, even with an empty body, which is not none; 304 does not.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return std::move(answer->body);
}

}  // namespace desktop_kit::http
