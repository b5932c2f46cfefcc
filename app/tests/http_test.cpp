/*
 * Runs the application's web client against a Python test server on this machine, so requests,
 * redirects and TLS handshakes cross real connections. Two entrances are tested: the kit's hook,
 * which gives an answer or nothing, and the client itself, which also gives the reason for a
 * failure. Paths of the server choose its behaviour; "/echo" returns the request as JSON, so the
 * tests compare what arrived rather than what was asked for. The timing tests allow far less time
 * than the server would wait, so a limit that does not work fails them. Every test that connects
 * starts its own servers and shares no state with the others.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http.hpp"
#include "app/kit.hpp"
#include "desktop-kit/http.hpp"
#include "runtime/async.hpp"
#include "runtime/process.hpp"
#include "support/jobs_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::async::block_on;
using runtime::process::Command;
namespace kit_http = desktop_kit::http;

// The test web server of http_server.py on 127.0.0.1, killed at the end.
class Server : public jobs_test::PythonServer {
 public:
  // The extra arguments go on to the script: none for plain http, "--tls" with a certificate and a
  // key for https. The caller still names the matching scheme to url().
  explicit Server(std::vector<std::string> extra = {}) : PythonServer("http_server.py", extra) {}
};

using runtime::testing::Certificate;

// The fixed user agent lets the tests compare complete header lists, and the 5 s limit keeps a
// hanging server from blocking the run. Tests change single fields of the returned request
// afterwards.
kit_http::Request kit_request(std::string url, kit_http::Method method = kit_http::Method::Get) {
  return kit_http::Request{.url = std::move(url),
                           .user_agent = "velmorin/0.1.67 (test)",
                           .headers = {},
                           .body = std::nullopt,
                           .timeout = 5s,
                           .method = method};
}

// Waits on the calling thread until the hook's task ends, so the tests read as plain sequential
// code.
std::optional<kit_http::Response> through_hook(kit_http::Request request) {
  return block_on(velmorin::kit::http(std::move(request)));
}

// The headers the server received, in order, leaving out those libcurl adds
// on its own.
std::vector<std::pair<std::string, std::string>> received_headers(const nlohmann::json& echo) {
  // A list of pairs and not a map: repeated names and their order must survive for the
  // comparisons. User-Agent, Content-Type and Content-Length are kept, so the expected lists must
  // name them.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : echo["headers"]) {
    const std::string name = h[0];
    if (name == "Host" || name == "Accept") continue;
    out.emplace_back(name, h[1]);
  }
  return out;
}

TEST(KitHook, SendsTheUserAgentThenTheHeadersInOrder) {
  Server server;
  auto request = kit_request(server.url("http", "/echo"));
  // X-Api-Key comes twice with another header between, so merging or regrouping equal names would
  // show. An empty value is a special case in libcurl, which takes "Name:" as an order to leave
  // the header out and needs "Name;" to send it empty.
  request.headers = {{"X-Api-Key", "k1"}, {"X-Trace", "t"}, {"X-Api-Key", "k2"}, {"X-Empty", ""}};
  auto answer = through_hook(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  const auto echo = nlohmann::json::parse(answer->body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(received_headers(echo), (std::vector<std::pair<std::string, std::string>>{
                                        {"User-Agent", "velmorin/0.1.67 (test)"},
                                        {"X-Api-Key", "k1"},
                                        {"X-Trace", "t"},
                                        {"X-Api-Key", "k2"},
                                        {"X-Empty", ""},
                                    }));
  EXPECT_EQ(echo["body"], "");

  // A GET never carries a body, even when one is given.
  request.headers.clear();
  // With the headers cleared, the user agent must be all that is left: a Content-Type or
  // Content-Length in the echo would mean that the body had an effect.
  request.body = "{\"ignored\":true}";
  auto get = through_hook(request);
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(received_headers(nlohmann::json::parse(get->body)),
            (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "velmorin/0.1.67 (test)"}}));
}

TEST(KitHook, PostCarriesJsonOnlyWithABody) {
  Server server;
  auto with_body = kit_request(server.url("http", "/echo"), kit_http::Method::Post);
  // The body is 16 bytes long: 8 for "events" with its quotes, 5 for [1,2], and 3 for the colon
  // and the braces. That is the Content-Length expected below.
  with_body.body = R"({"events":[1,2]})";
  auto answer = through_hook(with_body);
  ASSERT_TRUE(answer.has_value());
  auto echo = nlohmann::json::parse(answer->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"events":[1,2]})");
  EXPECT_EQ(received_headers(echo), (std::vector<std::pair<std::string, std::string>>{
                                        {"User-Agent", "velmorin/0.1.67 (test)"},
                                        {"Content-Type", "application/json"},
                                        {"Content-Length", "16"},
                                    }));

  // Without a body: an empty one, and no form content type.
  auto bodiless = kit_request(server.url("http", "/echo"), kit_http::Method::Post);
  // libcurl on its own labels a POST as application/x-www-form-urlencoded, so the exact list below
  // also proves that this default is switched off.
  answer = through_hook(bodiless);
  ASSERT_TRUE(answer.has_value());
  echo = nlohmann::json::parse(answer->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(received_headers(echo), (std::vector<std::pair<std::string, std::string>>{
                                        {"User-Agent", "velmorin/0.1.67 (test)"},
                                        {"Content-Length", "0"},
                                    }));
}

TEST(KitHook, EveryStatusIsAnAnswerAndEveryFailureIsNone) {
  Server server;
  // Error statuses count as answers here, unlike in fetch(), which by default turns a 404 into a
  // failure.
  for (int status : {200, 204, 304, 404, 500}) {
    auto answer = through_hook(kit_request(server.url("http", fmt::format("/status/{}", status))));
    ASSERT_TRUE(answer.has_value()) << status;
    EXPECT_EQ(answer->status, status);
    // HTTP allows no body with 204 and 304, so only their status can be compared.
    if (status != 204 && status != 304) {
      EXPECT_EQ(answer->body, fmt::format("status {}", status));
    }
  }
  // A body that is not text.
  EXPECT_FALSE(through_hook(kit_request(server.url("http", "/bytes"))).has_value());
  // Nothing listening (the port of a server that has ended).
  std::string gone;
  {
    // The inner block ends this server before the request is made, while the copied address lives
    // on outside it.
    Server short_lived;
    gone = short_lived.url("http", "/status/200");
  }
  EXPECT_FALSE(through_hook(kit_request(gone)).has_value());
  // Only web addresses.
  EXPECT_FALSE(through_hook(kit_request("file:///etc/hostname")).has_value());
}

TEST(KitHook, ASlowServerGivesNoAnswerWithinTheTimeLimit) {
  // The margin covers a loaded machine; the server itself would take 20 s.
  constexpr auto kMargin = 5s;
  Server server;
  auto request = kit_request(server.url("http", "/sleep/20000"));
  request.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(through_hook(request).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the time limit ended the request, and not an early failure such as
  // a refused connection.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, request.timeout + kMargin);

  // A limit too short to express in milliseconds still limits.
  request.timeout = 10ns;
  // 10 ns cut down to whole milliseconds is 0, which libcurl takes as no limit at all. Without
  // rounding up, this request would wait the server's full 20 s and break the margin.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(through_hook(request).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - again, kMargin);
}

TEST(KitHook, HttpsTrustsOnlyKnownCertificates) {
  Certificate cert;
  // The certificate is declared before the server, so it is destroyed after it.
  Server server({"--tls", cert.cert.string(), cert.key.string()});
  const auto url = server.url("https", "/status/200");

  // The system's roots do not know the test's certificate.
  EXPECT_FALSE(through_hook(kit_request(url)).has_value());
  // The same address again through the client, because the hook's empty result cannot say why it
  // failed. The reason must be the certificate, which the hint in the description shows.
  auto refused = velmorin::http::fetch({.method = velmorin::http::Method::Get, .url = url, .headers = {}, .body = {}},
                                       velmorin::http::config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(velmorin::http::describe(refused.error()).find("ask IT to install its root certificate"),
            std::string::npos)
      << refused.error().message();

  auto settings = velmorin::http::config();
  // Only this copy of the settings gets the extra root. It goes to perform(), since the hook's own
  // call takes no settings.
  settings.extra_ca_file = cert.cert;
  auto answer = velmorin::kit::perform(kit_request(url), settings);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "status 200");
}

// Uses a TLS server and a plain one together, so that a redirect can change the scheme in either
// direction.
TEST(HttpClient, RedirectsFromHttpsNeverGoToPlainHttp) {
  Certificate cert;
  Server tls({"--tls", cert.cert.string(), cert.key.string()});
  Server plain;
  auto settings = velmorin::http::config();
  settings.extra_ca_file = cert.cert;
  // Holds the settings by reference: later changes to the redirect limit and to following apply to
  // every call after them.
  auto get = [&](std::string url) {
    return velmorin::http::fetch({.method = velmorin::http::Method::Get, .url = std::move(url), .headers = {}, .body = {}},
                                 settings);
  };
  // The target is appended as it is, so calls can be nested to build a chain. The outermost
  // address is requested first and the innermost is the last stop.
  const auto to = [](const std::string& target) { return "/redirect?to=" + target; };

  // One hop, from https straight to http.
  auto downgrade = get(tls.url("https", to(plain.url("http", "/status/200"))));
  EXPECT_FALSE(downgrade.has_value());

  // The rule holds at every hop, not only for a chain that starts on https.
  auto chain = get(plain.url("http", to(tls.url("https", to(plain.url("http", "/status/200"))))));
  // The chain runs http, https, http. The first hop is allowed and the second refused, and the
  // message proves that this rule, not a connection error, ended it.
  ASSERT_FALSE(chain.has_value()) << chain->body;
  EXPECT_NE(chain.error().message().find("it leaves https"), std::string::npos) << chain.error().message();
  // The chain runs http, https, https: moving up to https and staying there are both allowed.
  auto upgrade = get(plain.url("http", to(tls.url("https", to(tls.url("https", "/status/200"))))));
  ASSERT_TRUE(upgrade.has_value()) << upgrade.error().message();
  EXPECT_EQ(upgrade->head.status, 200);
  EXPECT_EQ(upgrade->body, "status 200");

  // A redirected POST goes on as a GET, and the redirects' own bodies reach
  // nobody.
  auto posted = velmorin::http::fetch({.method = velmorin::http::Method::Post,
                                       .url = plain.url("http", to(tls.url("https", "/echo"))),
                                       .headers = {},
                                       .body = "{}"},
                                      settings);
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  // Parsing would also fail if the redirect's body had been put in front of the final one.
  EXPECT_EQ(nlohmann::json::parse(posted->body)["method"], "GET");

  // A loop ends at the limit.
  settings.max_redirects = 3;
  // Four redirects in a row against a limit of three: the fourth is refused, so "/status/200" is
  // never reached.
  auto looping = get(plain.url("http", to(plain.url("http", to(plain.url("http", to(plain.url("http", to("/status/200")))))))));
  ASSERT_FALSE(looping.has_value());
  EXPECT_EQ(looping.error().message(), "Maximum (3) redirects followed");
  // The get helper sees these settings, so the small limit must not stay in force for the requests
  // below.
  settings.max_redirects = 10;

  auto https_to_https = get(tls.url("https", to(tls.url("https", "/status/200"))));
  ASSERT_TRUE(https_to_https.has_value()) << https_to_https.error().message();
  EXPECT_EQ(https_to_https->body, "status 200");

  auto http_to_http = get(plain.url("http", to(plain.url("http", "/status/200"))));
  ASSERT_TRUE(http_to_http.has_value()) << http_to_http.error().message();
  EXPECT_EQ(http_to_http->body, "status 200");

  // Not following: the redirect itself is the answer, with its location.
  settings.follow_redirects = false;
  // With following off, a 302 is a success and not an error status. The location comes back as the
  // server sent it, still relative.
  auto unfollowed = get(plain.url("http", to("/elsewhere")));
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(unfollowed->head.header("location"), "/elsewhere");
}

TEST(HttpClient, ErrorStatusesFailByDefaultAndStreamsStopOnRequest) {
  Server server;
  velmorin::http::Request request{.method = velmorin::http::Method::Get,
                                  .url = server.url("http", "/status/404"),
                                  .headers = {},
                                  .body = {}};
  auto failed = velmorin::http::fetch(request, velmorin::http::config());
  ASSERT_FALSE(failed.has_value());
  // The message names the status and the full address, so both are part of what callers may show.
  EXPECT_EQ(failed.error().message(), fmt::format("HTTP status 404 for url ({})", request.url));

  request.url = server.url("http", "/big");
  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  auto streamed = velmorin::http::stream(request, velmorin::http::config(),
                                         [&](const velmorin::http::Head& head, std::string_view piece) {
                                           // The head comes with each piece, so the announced
                                           // length is known before the transfer ends. The
                                           // callback's pieces must add up to the same 1,048,576
                                           // bytes (1 << 20).
                                           announced = head.content_length;
                                           received += piece.size();
                                           return true;
                                         });
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(received, 1u << 20);
  EXPECT_EQ(announced, 1u << 20);
  EXPECT_EQ(streamed->content_length, 1u << 20);

  // Returning false from the callback ends the transfer as a failure, even though the server did
  // nothing wrong.
  auto stopped = velmorin::http::stream(request, velmorin::http::config(),
                                        [](const velmorin::http::Head&, std::string_view) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped");

  // A line break in a header would smuggle in further headers.
  request.headers = {{"X-Name", "a\r\nInjected: yes"}};
  // The address still is "/big", which was read without trouble above, so the header alone makes
  // the request fail.
  EXPECT_FALSE(velmorin::http::fetch(request, velmorin::http::config()).has_value());
}

TEST(HttpClient, AStalledDownloadIsAbandoned) {
  // The server stops sending after 10 of 100 bytes and would wait 30 s.
  constexpr auto kMargin = 10s;
  Server server;
  auto settings = velmorin::http::config();
  // An overall limit could end the transfer too, and the test would then prove nothing about the
  // stall guard.
  ASSERT_FALSE(settings.timeout.has_value());  // downloads have no overall limit...
  settings.low_speed_time = 1s;                 // ...but the stall guard, shortened here
  const auto start = std::chrono::steady_clock::now();
  auto stalled = velmorin::http::fetch(
      {.method = velmorin::http::Method::Get, .url = server.url("http", "/stall"), .headers = {}, .body = {}},
      settings);
  EXPECT_FALSE(stalled.has_value());
  // At most 11 s, well below the 30 s that the server would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings.low_speed_time + kMargin);
}

TEST(HttpClient, SendsTheApplicationsUserAgentUnlessTheRequestNamesOne) {
  Server server;
  velmorin::http::Request request{.method = velmorin::http::Method::Get,
                                  .url = server.url("http", "/echo"),
                                  .headers = {},
                                  .body = {}};
  // Reads the request by reference, so the header set further down takes effect on the second
  // call. It collects every User-Agent received, because sending both the default and the
  // request's own would be an error that a single lookup hides.
  const auto agents = [&]() {
    std::vector<std::string> out;
    auto answer = velmorin::http::fetch(request, velmorin::http::config());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns one. The check after it does the early return.
    EXPECT_TRUE(answer.has_value());
    if (!answer) return out;
    for (const auto& [name, value] : received_headers(nlohmann::json::parse(answer->body))) {
      if (name == "User-Agent") out.push_back(value);
    }
    return out;
  };
  EXPECT_EQ(agents(), std::vector<std::string>{"velmorin/" VELMORIN_VERSION});
  request.headers = {{"User-Agent", "velmorin/0.1.67 (notice)"}};
  EXPECT_EQ(agents(), std::vector<std::string>{"velmorin/0.1.67 (notice)"});
}

TEST(HttpClient, KeepGoingStopsATransferWhileNothingArrives) {
  // The server sends 10 of 100 bytes, then nothing for 30 s; the stall guard
  // would wait 60 s, so only the caller's test can end it sooner.
  constexpr auto kMargin = 10s;
  Server server;
  auto settings = velmorin::http::config();
  std::atomic<bool> got_bytes{false};
  std::atomic<int> asked_after{0};
  settings.keep_going = [&] {
    // Lets the transfer run until the first bytes are in, so the stop falls in the silence after
    // them and not during connecting.
    if (!got_bytes.load()) return true;
    ++asked_after;
    return false;
  };
  std::size_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  auto stopped = velmorin::http::stream(
      {.method = velmorin::http::Method::Get, .url = server.url("http", "/stall"), .headers = {}, .body = {}}, settings,
      [&](const velmorin::http::Head&, std::string_view piece) {
        received += piece.size();
        got_bytes = true;
        return true;
      });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped");
  EXPECT_EQ(received, 10u);
  // Exactly one: after the first refusal the client must not ask again.
  EXPECT_EQ(asked_after.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMargin);
}

TEST(HttpClient, DescribeAddsTheCertificateHint) {
  const std::string hint =
      "This computer doesn't trust the certificate the connection came with. On a company network, a proxy that "
      "inspects connections (such as Zscaler) is the usual cause: ask IT to install its root certificate in this "
      "computer's certificate store, then try again.";
  // The hinted texts spell "certificate" with a small and a capital letter, so both forms must be
  // recognised. The empty text must stay empty, without a stray ". " or hint.
  struct Case {
    std::string text;
    bool hinted;
  } cases[] = {
      {"SSL certificate problem: unable to get local issuer certificate", true},
      {"Certificate has expired", true},
      {"Failed to connect to 127.0.0.1 port 9: Connection refused", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmorin::http::describe(c.text), c.hinted ? c.text + ". " + hint : c.text) << c.text;
  }
}

}  // namespace
