// The application's side of the kit: the hook through which the kit makes
// every web request, carried out by the application's HTTP client.
//
// Threads: `http` is awaited in tasks on the UI thread and does its work on the
// runtime's blocking pool; `perform` blocks and belongs on a worker thread.
#pragma once

#include <optional>

#include "app/http.hpp"
#include "desktop-kit/http.hpp"
#include "runtime/async.hpp"

namespace velmorin::kit {

// The kit's web-request hook: performs `request` on the blocking pool with the
// application's client settings. Every HTTP status is an answer; any failure
// (no connection, time limit, certificate, a body that is not UTF-8 text)
// gives none.
runtime::async::Task<std::optional<desktop_kit::http::Response>> http(desktop_kit::http::Request request);

// One kit request on the calling thread with the given client settings, whose
// whole-call limit becomes the request's time-out: "User-Agent" first, then the
// request's headers in order; a body only with a POST.
std::optional<desktop_kit::http::Response> perform(const desktop_kit::http::Request& request,
                                                   velmorin::http::Config settings);

}  // namespace velmorin::kit
