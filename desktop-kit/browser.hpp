// Web pages handed to the desktop's browser. Only a plain web address passes:
// one of the two web schemes, nothing that a shell or a desktop file would
// read as a space or a quote.
//
// Threads: both functions may be called from any thread; `open` never waits
// for the browser.
#pragma once

#include <string_view>

namespace desktop_kit::browser {

// Whether `text`, trimmed of white space, is an "http://" or "https://" address
// (scheme in any letter case) without white space, quotes, backquotes, "|",
// "^", "<" or ">".
bool is_web_url(std::string_view text);

// Hands the trimmed address to "xdg-open" on a short-lived thread of its own
// and returns true at once; false, with nothing started, when `is_web_url`
// refuses the text.
bool open(std::string_view text);

}  // namespace desktop_kit::browser
