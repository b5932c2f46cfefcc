/*
 * Gets one banner message from the web and decides whether it may be shown. `fetch` tries the
 * application's own address, then the common one; `get` downloads a body, `from_text` parses it,
 * and `for_app` filters the result against the dismissed ids, read from disk at that moment.
 * Failures on the way become an empty optional, so a caller can't tell an unreachable site from
 * having no notice. `dismiss` writes the JSON array that `dismissed_ids` reads back.
 */
#include "desktop-kit/notice.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop-kit/app.hpp"
#include "desktop-kit/endpoints.hpp"
#include "desktop-kit/folders.hpp"
#include "desktop-kit/http.hpp"
#include "runtime/fs.hpp"
#include "runtime/json.hpp"

namespace desktop_kit::notice {

namespace fs = std::filesystem;
namespace json = runtime::json;

namespace {

json::Expected<std::vector<std::string>> read_strings(json::Reader& in) {
  std::vector<std::string> list;
  auto read = json::read_list(in, list, [](json::Reader& item) { return item.read_string(); });
  if (!read) return std::unexpected(std::move(read.error()));
  return list;
}

// A document without "id" or "text" is refused; the other three keys may be absent and leave their
// optionals empty.
const json::Record<Notice>& kNotice = json::lasting(json::Record<Notice>{"struct Notice",
                                   {
                                       json::field("id", &Notice::id).required(),
                                       json::field("text", &Notice::text).required(),
                                       json::field("url", &Notice::url),
                                       json::field("link_text", &Notice::link_text),
                                       json::field("apps", &Notice::apps),
                                   }});

json::Expected<Notice> read_notice(json::Reader& r) { return kNotice.read(r); }

}  // namespace

runtime::Result<Notice> from_text(std::string_view text) { return json::read_document<Notice>(text, read_notice); }

runtime::async::Task<std::optional<Notice>> get(std::string url) {
  auto pending = http::get_ok(std::move(url), "notice", std::chrono::seconds(5));
  auto body = co_await std::move(pending);
  if (!body) co_return std::nullopt;
  auto notice = from_text(*body);
  if (!notice) co_return std::nullopt;
  co_return std::move(*notice);
}

runtime::async::Task<std::optional<Notice>> fetch() {
  co_await runtime::async::sleep(std::chrono::seconds(4));
  // Looked up after the wait, so an identity that becomes known during those 4 s still counts.
  const app::App* identity = app::app();
  if (std::getenv("DISABLE_UPDATE_CHECK") != nullptr || identity == nullptr) co_return std::nullopt;
  auto own = get(endpoints::app_notice(identity->id));
  auto notice = co_await std::move(own);
  // Only a missing or invalid own notice leads to the common one. An own notice that parses but is
  // then turned down by `for_app`, say because it was dismissed, ends with no notice at all.
  if (!notice) {
    auto common = get(endpoints::common_notice());
    notice = co_await std::move(common);
  }
  if (!notice) co_return std::nullopt;
  co_return for_app(std::move(*notice), identity->id, identity->name, dismissed_ids());
}

std::optional<Notice> for_app(Notice notice, std::string_view id, std::string_view name,
                              const std::vector<std::string>& dismissed) {
  // A list that is present but empty names nobody, so such a notice is shown by no application.
  if (notice.apps && std::ranges::find(*notice.apps, id) == notice.apps->end()) return std::nullopt;
  if (std::ranges::find(dismissed, notice.id) != dismissed.end()) return std::nullopt;
  constexpr std::string_view kPlaceholder = "{app}";
  std::string filled;
  std::string_view rest = notice.text;
  // With the name "Kit", "Get {app} now" matches at 4: "Get " and "Kit" are appended and `rest`
  // becomes " now". The search goes on behind the placeholder, so a name that itself contains
  // "{app}" is not expanded again.
  for (auto at = rest.find(kPlaceholder); at != std::string_view::npos; at = rest.find(kPlaceholder)) {
    filled.append(rest.substr(0, at)).append(name);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  filled.append(rest);
  // `rest` views `notice.text`, so the text may be replaced only after the last piece is copied.
  notice.text = std::move(filled);
  return notice;
}

std::optional<fs::path> dismissed_path() {
  auto maker = folders::maker_data();
  if (!maker) return std::nullopt;
  return *maker / "dismissed-notices.json";
}

std::vector<std::string> dismissed_ids() {
  const auto file = dismissed_path();
  if (!file) return {};
  auto text = runtime::fs::read_file(*file, kMaxDismissedBytes);
  if (!text) return {};
  return ids_from_text(*text);
}

std::vector<std::string> ids_from_text(std::string_view text) {
  auto ids = json::read_document<std::vector<std::string>>(text, read_strings);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

void dismiss(std::string_view id) {
  auto ids = dismissed_ids();
  if (std::ranges::find(ids, id) != ids.end()) return;
  ids.emplace_back(id);
  const auto file = dismissed_path();
  if (!file) return;
  std::error_code ignored;
  fs::create_directories(file->parent_path(), ignored);
  // The default handler would throw on an id that isn't valid UTF-8; `replace` writes U+FFFD for
  // the bad bytes.
  const std::string text = nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)runtime::fs::write_atomic(*file, text);
}

}  // namespace desktop_kit::notice
