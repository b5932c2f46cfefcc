/*
 * Lets only text shaped like a plain web address through, then hands it to the desktop from a
 * detached thread.
 */
#include "desktop-kit/browser.hpp"

#include <string>

#include "runtime/process.hpp"
#include "runtime/text.hpp"
#include "runtime/thread.hpp"

namespace desktop_kit::browser {

bool is_web_url(std::string_view text) {
  // Checked first because the loop below decodes the text code point by code point.
  if (!runtime::text::is_valid_utf8(text)) return false;
  const std::string_view url = runtime::text::trim(text);
  if (url.empty()) return false;
  using runtime::text::starts_with_ascii_case;
  if (!starts_with_ascii_case(url, "http://") && !starts_with_ascii_case(url, "https://")) return false;
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t cp = runtime::text::next_code_point(url, pos);
    // The ends are already trimmed, so this finds white space inside the address.
    if (runtime::text::is_white_space(cp)) return false;
    switch (cp) {
      case U'"':
      case U'\'':
      case U'`':
      case U'|':
      case U'^':
      case U'<':
      case U'>':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool open(std::string_view text) {
  if (!is_web_url(text)) return false;
  std::string url(runtime::text::trim(text));
  auto started = runtime::thread::spawn_detached("open-page", [url = std::move(url)] {
    auto child = runtime::process::Command("xdg-open").arg(url).spawn();
    // Waiting collects the finished child, which would otherwise stay behind as a zombie.
    if (child) (void)child->wait();
  });
  (void)started;  // the page is not opened then; nothing is reported either way
  return true;
}

}  // namespace desktop_kit::browser
