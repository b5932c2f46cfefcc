/*
 * Opens a GTK window with a WebKit view and connects a render::Root to the page inside it. What
 * the root renders goes through HostPage as calls to webuiBridge, held in a queue until the page
 * reports that it is ready. Strings from the page come back to HostPage::message, which dispatches
 * events to the root and feeds running scripts. Requests under the configured scheme end in
 * HostPage::serve, which answers from the configuration or from a registered asset handler. GTK
 * signals for keys, drags and file dialogs work on the same HostPage state, which belongs to the
 * UI thread; answers from other threads are posted there.
 */
#include "webui/host.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "runtime/async.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"
#include "webui/bridge.hpp"
#include "webui/keyboard.hpp"
#include "webui/page_message.hpp"

namespace webui::host {

namespace {

// Chunks a streamed body is written in; the socket's buffer bounds what is
// in flight, so a file of any size costs the same memory.
constexpr std::size_t kStreamChunk = 256 * 1024;

// Builds the page that serve returns for "/". Style sheets are linked by their index in the
// configuration, the same index by which serve looks them up: the second one is
// /webui/style/1.css.
std::string page_html(const Config& config) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<script src=\"/webui/bridge.js\"></script>";
  for (std::size_t i = 0; i < config.stylesheets.size(); ++i) {
    html += fmt::format("<link rel=\"stylesheet\" href=\"/webui/style/{}.css\">", i);
  }
  html += "</head><body>";
  // Before the bridge's first patch, so the page's first paint is in the look
  // the script gives it; the script takes itself out of the body it
  // belongs to the views.
  if (!config.first_paint_script.empty()) {
    // The backslash put before the slash leaves the value of a JavaScript string unchanged but
    // keeps the HTML parser from seeing an end tag. The step of 3 passes over the replacement just
    // written.
    std::string script = config.first_paint_script;
    // Text of a script element ends at its first "</script".
    for (std::size_t at = 0; (at = script.find("</", at)) != std::string::npos; at += 3) script.replace(at, 2, "<\\/");
    // The line break before the removal keeps a script that ends in a line comment from swallowing
    // it.
    html += "<script>" + script + "\ndocument.currentScript.remove();</script>";
  }
  html += "</body></html>";
  return html;
}

// Does not throw on bad input: undefined, null, a value without a JSON form and text that does not
// parse all become a null json. The third argument of parse turns its exceptions off.
nlohmann::json to_json(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  auto json = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  return json.is_discarded() ? nlohmann::json() : json;
}

// The file-chooser filter of an accept list: ".wav" and "audio/*" tokens.
GtkFileFilter* accept_filter(std::string_view accept) {
  // Stays null until a usable token turns up, so an empty list or one of bare commas gives no
  // filter at all, rather than a filter that matches nothing.
  GtkFileFilter* filter = nullptr;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    auto token = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token.empty()) continue;
    if (!filter) filter = gtk_file_filter_new();
    if (token.front() == '.') {
      // GTK's patterns are case-sensitive; recordings come as .WAV as often.
      const std::string lower = runtime::text::ascii_lower(token);
      std::string upper(token);
      for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(filter, ("*" + lower).c_str());
      gtk_file_filter_add_pattern(filter, ("*" + upper).c_str());
    } else {
      gtk_file_filter_add_mime_type(filter, std::string(token).c_str());
    }
  }
  if (filter) gtk_file_filter_set_name(filter, "Supported files");
  return filter;
}

void open_in_browser(const std::string& uri) {
  // Only what a browser opens: never a file or another program's scheme.
  if (!uri.starts_with("https://") && !uri.starts_with("http://") && !uri.starts_with("mailto:")) return;
  // The address is passed as one argument with no shell in between, so characters such as & and ;
  // keep their plain meaning. GLib reaps the child itself, as no flag asks it not to.
  const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// Writes a file region into a socket until it is done or the reader left.
void stream_file(asset::FileRegion region, int out) {
  // Runs on a thread of its own and owns out, which it closes at the end whatever happened; the
  // reader sees that as the end of the body. If the file cannot be opened, the body ends without a
  // byte.
  int in = ::open(region.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    std::vector<char> buffer(kStreamChunk);
    std::uint64_t at = region.offset, left = region.length;
    while (left > 0) {
      // The last read is cut to what is left: a region of 600000 bytes is read as 262144, 262144
      // and 75712.
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      ssize_t got = ::pread(in, buffer.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      // Zero means that the file ends before the region does, and a negative value is a read
      // error. Either way the body stops short.
      if (got <= 0) break;
      ssize_t sent = 0;
      while (sent < got) {
        // The socket may take only part of the chunk, so the loop goes on from sent. MSG_NOSIGNAL
        // makes a reader that has left show up as an error; otherwise SIGPIPE would by default end
        // the process.
        ssize_t n = ::send(out, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += n;
      }
      if (sent < got) break;
      at += static_cast<std::uint64_t>(got);
      left -= static_cast<std::uint64_t>(got);
    }
    ::close(in);
  }
  ::close(out);
}

}  // namespace

// The page half that lives in this process: the web view and its queue.
struct HostPage final : render::Page, std::enable_shared_from_this<HostPage> {
  Config config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Not owned: Window::State holds the root. It is null until Window::open has made the root and
  // again once ~Window has dropped it, so users test it first.
  render::Root* root = nullptr;
  // Set by the page's Ready message and not reset afterwards. Until then, calls into the page are
  // queued.
  bool loaded = false;
  bool closed = false;
  // Calls made before the page was ready, in the order they were made. Patches, scripts and focus
  // requests share this one queue, so a script cannot overtake the patch that creates its element.
  std::deque<std::function<void()>> waiting;
  std::map<std::string, asset::Handler, std::less<>> assets;
  std::uint64_t next_eval = 1;
  // Scripts that have not ended yet, by id. message uses the entry to deliver what a script sends
  // while it runs, and the script's end removes it.
  std::unordered_map<std::uint64_t, render::Evaluation> evaluations;
  // The accept list of the file input whose dialog opens next, and the
  // files its dialog gave, which its change event carries.
  std::string accept;
  std::vector<std::filesystem::path> chosen;
  // The drag over the view now and the files it carries.
  GdkDragContext* drag = nullptr;
  // Replaced whenever the drag's data arrives, cleared when another drag begins, and emptied by
  // the drop event that carries it.
  std::vector<std::filesystem::path> drag_files;
  // The page's element that has the focus, as the page last said (0: none),
  // and the hardware codes of the keys down now.
  std::uint32_t focused = 0;
  std::unordered_set<unsigned> held;
  std::uint64_t taken = 0;
  std::optional<std::pair<std::uint32_t, unsigned>> to_page;  // the last press left to the page: time, key

  // Runs f now or queues it until Ready. The functions may capture a plain this, because the queue
  // is a member and goes with the page.
  void when_loaded(std::function<void()> f) {
    if (loaded) {
      f();
    } else {
      waiting.push_back(std::move(f));
    }
  }

  // Calls `body` as an async function in the page with `args` as its
  // parameters; `done` gets its value.
  void call(const std::string& body, GVariant* args, std::function<void(runtime::Result<nlohmann::json>)> done) {
    // Travels through the C callback as its data pointer. The weak pointer is needed because a
    // done function may hold a plain pointer to the page, which can be gone when the script ends.
    struct Pending {
      std::weak_ptr<HostPage> page;
      std::function<void(runtime::Result<nlohmann::json>)> done;
    };
    if (!view) {
      // The arguments come as a floating reference that nobody will take now, so it is claimed and
      // dropped to free them.
      g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    auto* pending = new Pending{weak_from_this(), std::move(done)};
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), args, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Owning the data from the first line on frees it at each return below.
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // This test comes after the finish call, because the value or error has to be released
          // even when nobody waits for it.
          if (p->page.expired() || !p->done) {
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            return;
          }
          // No value means that the script failed. A script that returns nothing still gives a
          // value, undefined, which ends as a success holding null.
          if (!value) {
            std::string message = error ? error->message : "The script failed.";
            if (error) g_error_free(error);
            p->done(runtime::fail(std::move(message)));
            return;
          }
          auto json = to_json(value);
          g_object_unref(value);
          p->done(std::move(json));
        },
        pending);
  }

  // Builds the dictionary whose keys become parameter names in the page: the pair "n" and 12 lets
  // the body read n as 12. The result is floating, for call to hand on or free.
  static GVariant* arguments(std::initializer_list<std::pair<const char*, GVariant*>> members) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : members) g_variant_builder_add(&b, "{sv}", name, value);
    return g_variant_builder_end(&b);
  }

  void apply(std::string patch) override {
    when_loaded([this, patch = std::move(patch)] {
      // The patch goes as a string argument rather than as part of the script, so quotes and line
      // breaks in it need no escaping. A failure is logged and not reported to the root.
      call("webuiBridge.apply(p)", arguments({{"p", g_variant_new_string(patch.c_str())}}), [](auto result) {
        if (!result) g_warning("webui: a patch failed in the page: %s", result.error().message().c_str());
      });
    });
  }

  render::Evaluation evaluate(std::string script) override {
    render::Evaluation evaluation;
    auto id = next_eval++;
    // Stored before the script can start, so that a value it sends early finds its entry in
    // message.
    evaluations.emplace(id, evaluation);
    when_loaded([this, id, script = std::move(script)] {
      // Gives the script a send function tied to its id. Sent values come back as Evaluated
      // messages, while the script's return value ends the evaluation.
      std::string body = "const send = (value) => webuiBridge.send(webuiEvaluation, value);\n" + script;
      // JavaScript numbers are doubles, so the id crosses as one; whole numbers are exact up to
      // 2^53.
      call(body, arguments({{"webuiEvaluation", g_variant_new_double(static_cast<double>(id))}}),
           [this, id](runtime::Result<nlohmann::json> result) {
             auto it = evaluations.find(id);
             if (it == evaluations.end()) return;
             // Copied and erased before it is finished, so that code run by finish can start
             // another script without disturbing the entry in use here.
             auto evaluation = it->second;
             evaluations.erase(it);
             evaluation.finish(std::move(result));
           });
    });
    return evaluation;
  }

  dom::Reply<runtime::Result<dom::Rect>> client_rect(std::uint32_t node) override {
    dom::Reply<runtime::Result<dom::Rect>> reply;
    // The answer comes after this method has returned, so the replier is captured by value. If the
    // page is not ready yet, the request waits with the patches queued before it and measures the
    // element after they are applied.
    when_loaded([this, node, r = reply.replier()] {
      call("return webuiBridge.rect(n)", arguments({{"n", g_variant_new_double(node)}}), [r](auto result) {
        if (!result) return r.answer(runtime::fail(result.error()));
        const auto& j = *result;
        if (!j.is_object()) return r.answer(runtime::fail("The page gave no rectangle."));
        // A member missing from the object counts as 0; a result that is no object at all, such as
        // null, has already failed above.
        r.answer(dom::Rect{j.value("x", 0.0), j.value("y", 0.0), j.value("width", 0.0), j.value("height", 0.0)});
      });
    });
    return reply;
  }

  dom::Reply<runtime::Result<void>> focus(std::uint32_t node) override {
    dom::Reply<runtime::Result<void>> reply;
    when_loaded([this, node, r = reply.replier()] {
      call("webuiBridge.focus(n)", arguments({{"n", g_variant_new_double(node)}}), [r](auto result) {
        if (!result) return r.answer(runtime::fail(result.error()));
        r.answer({});
      });
    });
    return reply;
  }

  void set_title(std::string title) override {
    if (window) gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  }

  void focus_window() override {
    if (!window) return;
    // GTK would stamp the request with the time of this window's last input,
    // which the X server (and a window manager) refuse once the user has
    // worked in another window since: the request is stamped with now.
    guint32 now = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Without a realized window, or on a display that is not X11, there is no server time to ask
    // for, and the request keeps GDK_CURRENT_TIME.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) now = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(window), now);
  }

  dom::Reply<std::optional<std::filesystem::path>> choose_folder(std::string title) override {
    dom::Reply<std::optional<std::filesystem::path>> reply;
    // A native dialog belongs to no parent container, so the reference made here keeps it alive
    // until the response handler drops it.
    auto* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                               nullptr, nullptr);
    // Lives on the heap because the dialog answers later. The destroy function given with the
    // signal connection deletes it when the dialog goes.
    auto* replier = new dom::Reply<std::optional<std::filesystem::path>>::Replier(reply.replier());
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
          auto* r = static_cast<dom::Reply<std::optional<std::filesystem::path>>::Replier*>(data);
          std::optional<std::filesystem::path> folder;
          // Any other response leaves folder empty, and the request is still answered, so the
          // caller learns of a cancelled dialog too.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              folder = name;
              g_free(name);
            }
          }
          r->answer(std::move(folder));
          g_object_unref(d);
        }),
        replier, [](gpointer data, GClosure*) { delete static_cast<dom::Reply<std::optional<std::filesystem::path>>::Replier*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return reply;
  }

  void add_asset_handler(std::string name, asset::Handler handler) override { assets[std::move(name)] = std::move(handler); }

  void remove_asset_handler(std::string_view name) override {
    if (auto it = assets.find(name); it != assets.end()) assets.erase(it);
  }

  // ---- Requests under the scheme

  static void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, const asset::Response& r) {
    // Takes over the caller's reference to the stream and drops it at the end, but leaves the
    // request's reference to the caller. The headers need no release here, since the response
    // takes ownership of them.
    auto* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void answer_bytes(WebKitURISchemeRequest* request, asset::Response r) {
    auto length = static_cast<gint64>(r.bytes.size());
    // g_bytes_new copies the data, so the response may go away while WebKit is still reading the
    // stream.
    auto* bytes = g_bytes_new(r.bytes.data(), r.bytes.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    finish(request, stream, length, r);
  }

  // Fixed paths are tried first and asset handlers after them, so a handler cannot replace the
  // index page, the bridge script or a configured style sheet.
  void serve(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto text = [&](std::string body, const char* type) {
      asset::Response r;
      r.content_type = type;
      r.bytes = std::move(body);
      answer_bytes(request, std::move(r));
    };
    if (path == "/" || path == "/index.html") return text(page_html(config), "text/html");
    if (path == "/webui/bridge.js") return text(std::string(bridge::script()), "text/javascript");
    if (path.starts_with("/webui/style/")) {
      // 13 is the length of "/webui/style/". strtoul stops at the dot, so "/webui/style/2.css"
      // gives 2. An index past the end falls through to the asset handlers.
      auto index = std::strtoul(path.c_str() + 13, nullptr, 10);
      if (index < config.stylesheets.size()) return text(config.stylesheets[index], "text/css");
    }
    auto name = std::string_view(path).substr(1);
    // Just the first segment chooses the handler: "/media/7/a.wav" gives "media". The handler gets
    // the whole path.
    name = name.substr(0, name.find('/'));
    auto it = assets.find(name);
    if (it == assets.end()) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    asset::Request req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.path = path;
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer data) {
            static_cast<asset::Headers*>(data)->emplace_back(name, value);
          },
          &req.headers);
    }
    // A handler may answer long after this method has returned. This reference keeps the request
    // alive until then, and each way of answering drops it after finishing the request.
    g_object_ref(request);
    // The request is finished exactly once, on the UI thread, whichever
    // thread answers.
    auto responder = [request](asset::Response r) {
      if (!r.file) {
        runtime::async::post([request, r = std::move(r)]() mutable {
          answer_bytes(request, std::move(r));
          g_object_unref(request);
        });
        return;
      }
      auto answer_500 = [request] {
        runtime::async::post([request] {
          asset::Response failed;
          failed.status = 500;
          answer_bytes(request, std::move(failed));
          g_object_unref(request);
        });
      };
      int fds[2];
      // One end is written by the streaming thread and the other becomes the stream that WebKit
      // reads. A full socket buffer blocks the writer, so it goes no faster than the reader.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return answer_500();
      // The thread works from its own copy, because r is moved into the task posted below.
      auto region = *r.file;
      auto streaming =
          runtime::thread::spawn_detached("asset-stream", [region, out = fds[1]] { stream_file(region, out); });
      // stream_file closes the writing end once it runs. If no thread was started, both ends are
      // still owned here and have to be closed.
      if (!streaming) {
        ::close(fds[0]);
        ::close(fds[1]);
        return answer_500();
      }
      // TRUE makes the stream close the descriptor when it goes, and the writer's next send then
      // fails and ends its thread. The length told to WebKit is that of the region, known before
      // anything has been read.
      runtime::async::post([request, r = std::move(r), in = fds[0], length = region.length]() mutable {
        finish(request, g_unix_input_stream_new(in, TRUE), static_cast<gint64>(length), r);
        g_object_unref(request);
      });
    };
    it->second(req, std::move(responder));
  }

  // ---- Messages from the page

  void message(const std::string& text) {
    // Parses the text into one of the message types and handles each in its own branch. A type
    // without a branch has no effect.
    std::visit(
        [this](auto&& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, page_message::Ready>) {
            loaded = true;
            // Runs the queue from the front, so patches reach the page in the order in which they
            // were rendered.
            while (!waiting.empty()) {
              auto f = std::move(waiting.front());
              waiting.pop_front();
              f();
            }
          } else if constexpr (std::is_same_v<M, page_message::Evaluated>) {
            // An id that is no longer in the map belongs to a script that has ended, and its value
            // is dropped.
            auto found = evaluations.find(m.id);
            if (found != evaluations.end()) found->second.deliver(std::move(m.value));
          } else if constexpr (std::is_same_v<M, page_message::Chooser>) {
            // Has to be in place before WebKit asks for the dialog, because choose_files uses it
            // up.
            accept = std::move(m.accept);
          } else if constexpr (std::is_same_v<M, page_message::Focus>) {
            focused = m.node;
          } else if constexpr (std::is_same_v<M, page_message::NodeEvent>) {
            if (!root) return;
            // The page's message is joined here with the paths that the dialog or the drag left in
            // this process.
            if (m.file_input) m.event.files = chosen;
            // Taking the list empties it, so the files go with one drop and not with a later one.
            if (m.event.kind == "drop") m.event.files = std::exchange(drag_files, {});
            root->dispatch(m.node, m.event, m.bubbles);
          }
        },
        page_message::parse(text));
  }

  // ---- Keys read from the toolkit

  // Whether the press went to an element that takes key presses; the page
  // gets it otherwise. The toolkit does not say whether the keyboard repeats
  // a key, so the keys held down are counted here. A press the page leaves
  // alone the web view hands to the toolkit again, for the window's
  // accelerators: that copy (the same key at the same time) is passed on
  // untouched, or the press would act twice, the second time in the state
  // the first left.
  bool key_press(const GdkEventKey& k) {
    // If the press of key 38 at time 5000 was left to the page, to_page holds that pair, and the
    // copy with the same two values is let through. Clearing the pair means that one copy is
    // skipped for each press.
    if (to_page && to_page->first == k.time && to_page->second == k.hardware_keycode) {
      to_page.reset();
      return false;
    }
    // The insertion fails when the key is already in the set, which means it was not released
    // since its last press. The release and focus-out handlers take keys out again.
    const bool repeat = !held.insert(k.hardware_keycode).second;
    if (loaded && root) {
      auto event = keyboard::key_down({k.hardware_keycode, k.keyval, k.state, repeat});
      // The press is offered to the element that the page last named as focused. Returning true
      // ends its handling in GTK, so the page does not see it and no copy comes back; to_page is
      // therefore left alone.
      if (root->take_key(focused, event)) {
        ++taken;
        return true;
      }
    }
    to_page = {k.time, k.hardware_keycode};
    return false;
  }

  void choose_files(WebKitFileChooserRequest* request) {
    // The dialog answers after the signal handler has returned, so the request is held until the
    // response handler below drops it.
    g_object_ref(request);
    auto* dialog = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), webkit_file_chooser_request_get_select_multiple(request));
    // Taking the list empties it, so a later dialog that comes without a list of its own shows
    // files of every kind.
    if (auto* filter = accept_filter(std::exchange(accept, {}))) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    struct Pending {
      std::weak_ptr<HostPage> page;
      WebKitFileChooserRequest* request;
    };
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          std::vector<std::string> files;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n; n = n->next) files.emplace_back(static_cast<char*>(n->data));
            g_slist_free_full(names, g_free);
          }
          // WebKit waits for one of the two answers, so a cancelled dialog has to be reported as
          // well. Accepting without a file counts as cancelling.
          if (files.empty()) {
            webkit_file_chooser_request_cancel(p->request);
          } else {
            // Stored before WebKit gets the files, because that sets off the change event whose
            // message picks them up from chosen.
            if (auto page = p->page.lock()) page->chosen.assign(files.begin(), files.end());
            std::vector<const char*> argv;
            for (const auto& f : files) argv.push_back(f.c_str());
            // WebKit expects an array ended by null. The pointers lead into files, which must stay
            // unchanged until the call below.
            argv.push_back(nullptr);
            webkit_file_chooser_request_select_files(p->request, argv.data());
          }
          g_object_unref(p->request);
          g_object_unref(d);
        }),
        new Pending{weak_from_this(), request}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

};

struct Window::State {
  std::shared_ptr<HostPage> page;
  std::unique_ptr<render::Root> root;
  WebKitWebContext* context = nullptr;
  bool running = false;
};

namespace {

// Each handler gets the plain page pointer as its data. ~Window finds the handlers by that same
// pointer to disconnect them, so a new one here should pass it too.
void connect_view(HostPage* page) {
  auto* view = page->view;
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* self = static_cast<HostPage*>(data);
                     // Responses are left to WebKit's default. The cast below is right just for
                     // the two navigation types, so this test has to come first.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // A link that wants a new window never opens one here: it goes to the user's
                     // browser, if open_in_browser accepts its scheme.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       open_in_browser(uri);
                       return TRUE;
                     }
                     if (uri.starts_with(self->config.scheme + ":")) {
                       webkit_policy_decision_use(decision);
                     } else {
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   page);
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     // Items are collected first and removed after the loop, since removing one
                     // during the walk would change the list under the iterator.
                     std::vector<WebKitContextMenuItem*> drop;
                     for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
                       auto* item = static_cast<WebKitContextMenuItem*>(i->data);
                       switch (webkit_context_menu_item_get_stock_action(item)) {
                         case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
                         case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                         case WEBKIT_CONTEXT_MENU_ACTION_STOP:
                         case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
                           drop.push_back(item);
                           break;
                         default:
                           break;
                       }
                     }
                     for (auto* item : drop) webkit_context_menu_remove(menu, item);
                     return FALSE;
                   }),
                   page);
  g_signal_connect(view, "run-file-chooser",
                   G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                     // Returning TRUE afterwards tells WebKit that the request is handled, so it
                     // does not open a dialog of its own.
                     static_cast<HostPage*>(data)->choose_files(request);
                     return TRUE;
                   }),
                   page);
  // WebKit asks for a drag's data while it moves over the view (the page's
  // drag events need its types); the file list it gets then is what the
  // page's drop event carries.
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) -> gboolean {
                     auto* p = static_cast<HostPage*>(self);
                     // Motion is reported many times during one drag, and a different context
                     // marks a new one. FALSE is returned in both cases, so that WebKit's own drag
                     // handling still runs.
                     if (p->drag != context) {
                       p->drag = context;
                       p->drag_files.clear();
                     }
                     return FALSE;
                   }),
                   page);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                  guint, gpointer self) {
                     auto* p = static_cast<HostPage*>(self);
                     gchar** uris = gtk_selection_data_get_uris(data);
                     // Data that holds no list of addresses, such as dragged text, leaves the
                     // stored files as they are.
                     if (!uris) return;
                     std::vector<std::filesystem::path> files;
                     for (gchar** u = uris; *u; ++u) {
                       // An address that is not a local file has no file name and is left out.
                       if (char* name = g_filename_from_uri(*u, nullptr, nullptr)) {
                         files.emplace_back(name);
                         g_free(name);
                       }
                     }
                     g_strfreev(uris);
                     p->drag = context;
                     p->drag_files = std::move(files);
                   }),
                   page);
}

}  // namespace

// Looks for a render node such as /dev/dri/renderD128 and turns hardware acceleration fully on or
// off by it. The search runs once per process. A directory that is missing or cannot be read
// counts as no GPU.
void paint_as_the_machine_can(WebKitWebView* view) {
  static const bool gpu = [] {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(view),
      gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Builds everything in the order in which the parts need each other: context and scheme, message
// handler, view, window, and the root last. Fails when there is no display. The caller owns the
// window, and nothing is handled until a main loop runs.
runtime::Result<std::unique_ptr<Window>> Window::open(Config config, dom::Element app) {
  if (!gtk_init_check(nullptr, nullptr)) return runtime::fail("Couldn't open the window: there is no display.");
  auto state = std::make_unique<State>();
  auto page = state->page = std::make_shared<HostPage>();
  page->config = std::move(config);
  // The configuration now lives in the page. The parameter has been moved from, so the rest of
  // this method reads c.
  const auto& c = page->config;

  auto data = (c.data_dir / "data").string(), cache = (c.data_dir / "cache").string();
  auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
  state->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(
      state->context, c.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        // The context may outlive the page, so the callback holds a weak pointer, deleted by the
        // function registered along with it.
        auto page = static_cast<std::weak_ptr<HostPage>*>(data)->lock();
        if (!page) return;
        page->serve(request);
      },
      new std::weak_ptr<HostPage>(page), [](gpointer data) { delete static_cast<std::weak_ptr<HostPage>*>(data); });
  auto* security = webkit_web_context_get_security_manager(state->context);
  // Puts the scheme on a level with https, so that web features reserved for secure origins work
  // in the page.
  webkit_security_manager_register_uri_scheme_as_secure(security, c.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, c.scheme.c_str());

  auto* content = webkit_user_content_manager_new();
  std::string handler(bridge::message_handler);
  // The page reaches the handler by this name, and the signal connected below must carry the same
  // name as its detail.
  webkit_user_content_manager_register_script_message_handler(content, handler.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     // page_message::parse works on text, so a message of another type is dropped
                     // here.
                     if (!jsc_value_is_string(value)) return;
                     char* text = jsc_value_to_string(value);
                     static_cast<HostPage*>(data)->message(text);
                     g_free(text);
                   }),
                   page.get());

  // Context and content manager can be set only while the view is constructed, so they are passed
  // as properties. The view keeps its own reference to the manager.
  page->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  paint_as_the_machine_can(page->view);
  auto* settings = webkit_web_view_get_settings(page->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // The configuration counts colours from 0 to 255 and GDK from 0 to 1, so 128 becomes about
  // 0.502.
  GdkRGBA background{c.background.red / 255.0, c.background.green / 255.0, c.background.blue / 255.0,
                     c.background.alpha / 255.0};
  webkit_web_view_set_background_color(page->view, &background);
  connect_view(page.get());
  g_signal_connect(page->view, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* k, gpointer data) -> gboolean {
                     return static_cast<HostPage*>(data)->key_press(*k) ? TRUE : FALSE;
                   }),
                   page.get());
  g_signal_connect(page->view, "key-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* k, gpointer data) -> gboolean {
                     static_cast<HostPage*>(data)->held.erase(k->hardware_keycode);
                     return FALSE;
                   }),
                   page.get());
  // A key let go while another window had the keyboard is never seen here.
  g_signal_connect(page->view, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<HostPage*>(data)->held.clear();
                     return FALSE;
                   }),
                   page.get());

  page->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The web view draws nothing until the web process has its first frame;
  // until then the window's own background shows, which is the page's, not
  // the toolkit theme's.
  auto* css = gtk_css_provider_new();
  // CSS takes the colours as 0 to 255 but the alpha as a fraction, so an alpha of 128 is written
  // as 0.502. fmt writes a decimal point here whatever the locale, as CSS needs.
  const std::string rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.3f}); }}", int(c.background.red),
                                       int(c.background.green), int(c.background.blue), c.background.alpha / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(page->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_title(GTK_WINDOW(page->window), c.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(page->window), c.width, c.height);
  // The pixel data must be exactly four bytes per pixel, 4096 for an icon of 32 by 32, because the
  // pixbuf trusts the sizes it is given. An icon that does not fit is left out and the window
  // opens without it.
  if (c.icon && c.icon->width > 0 && c.icon->height > 0 &&
      c.icon->rgba.size() == static_cast<std::size_t>(c.icon->width) * c.icon->height * 4) {
    auto* bytes = g_bytes_new(c.icon->rgba.data(), c.icon->rgba.size());
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, c.icon->width, c.icon->height,
                                             c.icon->width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(page->window), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(page->window), GTK_WIDGET(page->view));
  g_signal_connect(page->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<HostPage*>(data);
                     p->closed = true;
                     // The widgets are going away, whether the user or close() caused it. Null
                     // pointers make later calls such as set_title and call return early.
                     p->window = nullptr;
                     p->view = nullptr;
                     // gtk_main_quit may be called only while a main loop runs, and the window can
                     // also be destroyed before run().
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   page.get());
  gtk_widget_show_all(page->window);
  webkit_web_view_load_uri(page->view, (c.scheme + "://app/").c_str());

  // The root can be made after loading has begun: the page's Ready message arrives through the
  // main loop, and patches rendered before it are queued.
  state->root = std::make_unique<render::Root>(page, std::move(app));
  page->root = state->root.get();
  state->root->on_invalidate([weak = std::weak_ptr<HostPage>(page)] {
    runtime::async::post([weak] {
      // The task may run after ~Window, when the page is gone or has lost its root.
      if (auto p = weak.lock(); p && p->root) p->root->flush();
    });
  });
  return std::unique_ptr<Window>(new Window(std::move(state)));
}

Window::Window(std::unique_ptr<State> state) : state_(std::move(state)) {}

Window::~Window() {
  auto& page = *state_->page;
  // The root goes first, while the page it writes to is still whole. The handlers are cut off
  // next, so that destroying the window below does not call back into this page or quit a main
  // loop.
  state_->root.reset();
  page.root = nullptr;
  if (page.view) g_signal_handlers_disconnect_by_data(page.view, &page);
  if (page.window) {
    g_signal_handlers_disconnect_by_data(page.window, &page);
    gtk_widget_destroy(page.window);
    // The destroy handler would have cleared this, but it was disconnected above.
    page.window = nullptr;
  }
  page.view = nullptr;
  if (state_->context) g_object_unref(state_->context);
}

void Window::run() {
  // The window may have been closed already. Its destroy handler then found no loop to quit, and
  // gtk_main would wait for an end that has passed.
  if (state_->page->closed) return;
  gtk_main();
}

// Goes through the destroy handler, which sets closed and ends the main loop. A second call finds
// no window and does nothing.
void Window::close() {
  if (state_->page->window) gtk_widget_destroy(state_->page->window);
}

bool Window::closed() const { return state_->page->closed; }
bool Window::ready() const { return state_->page->loaded; }
std::uint64_t Window::keys_taken() const { return state_->page->taken; }
render::Page& Window::page() { return *state_->page; }
render::Root& Window::root() { return *state_->root; }
GtkWidget* Window::widget() { return state_->page->window; }
WebKitWebView* Window::web_view() { return state_->page->view; }

// Gives 0 when the window is closed or not yet realized, or when the display is not X11.
unsigned long Window::x_window() const {
  auto* w = state_->page->window;
  if (!w) return 0;
  GdkWindow* gdk = gtk_widget_get_window(w);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

runtime::Result<void> run(Config config, dom::Element app) {
  // The window is owned by this call: it blocks in the main loop until the window is closed and
  // takes it down on return.
  auto window = Window::open(std::move(config), std::move(app));
  if (!window) return runtime::fail(window.error());
  (*window)->run();
  return {};
}

}  // namespace webui::host
