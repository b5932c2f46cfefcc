#include "app/kit.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "runtime/text.hpp"

namespace velmorin::kit {

namespace {

// Rounded up, so a limit below a millisecond is not taken for none.
std::chrono::milliseconds limit_of(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(1);
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  return ms.count() == 0 ? std::chrono::milliseconds(1) : ms;
}

}  // namespace

std::optional<desktop_kit::http::Response> perform(const desktop_kit::http::Request& request,
                                                   velmorin::http::Config settings) {
  settings.timeout = limit_of(request.timeout);
  settings.error_status_fails = false;

  velmorin::http::Request call;
  call.url = request.url;
  call.method = request.method == desktop_kit::http::Method::Post ? velmorin::http::Method::Post
                                                                  : velmorin::http::Method::Get;
  call.headers.emplace_back("User-Agent", request.user_agent);
  for (const auto& header : request.headers) call.headers.push_back(header);
  if (call.method == velmorin::http::Method::Post) call.body = request.body;

  auto answer = velmorin::http::fetch(call, settings);
  if (!answer || !runtime::text::is_valid_utf8(answer->body)) return std::nullopt;
  return desktop_kit::http::Response{answer->head.status, std::move(answer->body)};
}

runtime::async::Task<std::optional<desktop_kit::http::Response>> http(desktop_kit::http::Request request) {
  // Named, not a temporary of the co_await: g++ 12 mishandles the lifetime of
  // temporaries holding lambdas in co_await expressions.
  auto work = runtime::async::spawn_blocking([request = std::move(request)]() -> std::optional<desktop_kit::http::Response> {
    // The kit hears of no failure, whatever it was.
    try {
      return perform(request, velmorin::http::config());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  auto answer = co_await std::move(work);
  co_return answer;
}

}  // namespace velmorin::kit
