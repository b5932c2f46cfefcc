// What the benchmarks in the real window share: calling a function in the
// page and waiting for its answer while the UI context turns, the script that
// answers once the frame showing a change has been painted, and the median
// and 90th percentile of a series, and opening the window.
//
// Threads: the UI thread (the one that opened the window).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include "runtime/async.hpp"
#include "webui/dom.hpp"
#include "webui/host.hpp"

namespace bench::page {

// Runs the program again under an Xvfb display of its own (through xvfb-run)
// unless it already runs on one; returns only there, or false when xvfb-run
// cannot be started.
inline bool on_own_display(int argc, char** argv) {
  if (getenv("WEBUI_BENCH_ON_XVFB")) return true;
  setenv("WEBUI_BENCH_ON_XVFB", "1", 1);
  std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                             const_cast<char*>("-screen 0 1400x1000x24"), argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("xvfb-run", args.data());
  fmt::print(stderr, "couldn't start xvfb-run: {}\n", std::strerror(errno));
  return false;
}

// Opens the window with `app` and turns the UI context until the page took
// its first patch; none (the reason printed) when it cannot open.
inline std::unique_ptr<webui::host::Window> open_window(webui::host::Config config, webui::dom::Element app) {
  auto window = webui::host::Window::open(std::move(config), std::move(app));
  if (!window) {
    fmt::print(stderr, "{}\n", window.error().message());
    return nullptr;
  }
  while (!(*window)->ready()) g_main_context_iteration(runtime::async::ui_context(), TRUE);
  return std::move(*window);
}

struct Stats {
  double median = 0, p90 = 0;
};

inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.9)};
}

// Calls `body` in the page and turns the UI context until it answered; the
// answer as a number (0 for anything else).
inline double call(WebKitWebView* view, const char* body, GVariant* args) {
  struct Done {
    bool done = false;
    double value = 0;
  } done;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          fmt::print(stderr, "page script failed: {}\n", error->message);
          g_error_free(error);
        }
        auto* d = static_cast<Done*>(data);
        if (v) {
          if (jsc_value_is_number(v)) d->value = jsc_value_to_double(v);
          g_object_unref(v);
        }
        d->done = true;
      },
      &done);
  while (!done.done) g_main_context_iteration(runtime::async::ui_context(), TRUE);
  return done.value;
}

// Answers after the frame that shows the change has been painted.
inline constexpr const char* kAcknowledge =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";

inline GVariant* args_with(const char* name, const std::string& text) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", name, g_variant_new_string(text.c_str()));
  return g_variant_builder_end(&b);
}

}  // namespace bench::page
