// The kit views' stylesheets are files of their own: what the program carries
// and what the page receives are those files byte for byte.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "desktop-kit/tests/support/identity.hpp"
#include "desktop-kit/ui/banners.hpp"
#include "desktop-kit/ui/connect.hpp"
#include "desktop-kit/ui/header.hpp"
#include "desktop-kit/ui/library_style.hpp"
#include "desktop-kit/ui/modal.hpp"
#include "desktop-kit/ui/picker.hpp"
#include "runtime/fs.hpp"
#include "test_paths.hpp"
#include "webui/tests/support/display.hpp"

namespace {

namespace ui = desktop_kit::ui;

// Reads from the source tree that VELMORIN_SOURCE_DIR names when the test is compiled, so the test
// must run where that tree still exists. A failed read is reported but doesn't stop the caller,
// which carries on with an empty string.
std::string source_file(const char* name) {
  auto file = runtime::fs::read_file(std::string(VELMORIN_SOURCE_DIR "/desktop-kit/ui/") + name);
  EXPECT_TRUE(file) << name << ": " << file.error().message();
  return file ? *file : std::string();
}

TEST(Stylesheets, EachIsItsFileByteForByte) {
  const struct {
    const char* file;
    std::string_view carried;
  } sheets[] = {
      {"banners.css", ui::banners::stylesheet()},
      {"connect.css", ui::connect::stylesheet()},
      {"dialog_window.css", ui::connect::window_stylesheet()},
      {"header.css", ui::header::stylesheet()},
      {"library_style.css", ui::library::stylesheet()},
      {"modal.css", ui::modal::stylesheet()},
      {"picker.css", ui::picker::stylesheet()},
  };
  for (const auto& s : sheets) {
    const std::string file = source_file(s.file);
    // Without this check, an unreadable file and an empty carried sheet would compare equal below.
    EXPECT_FALSE(file.empty()) << s.file;
    EXPECT_EQ(s.carried, file) << s.file;
  }
}

TEST(Stylesheets, TheConnectWindowsPageHoldsItsThreeFilesByteForByte) {
  desktop_kit::testing::install_identity();
  auto w = webui::testing::open_window(webui::dom::component(
      ui::connect::ConnectWindow,
      ui::connect::ConnectWindowProps{.pitch = "Split.",
                                      .try_it = "Split live.mp3",
                                      .note = std::nullopt,
                                      .children = std::nullopt,
                                      .on_close = webui::dom::Callback<>([] {})}));
  ASSERT_TRUE(w) << w.error().message();
  // The bytes as numbers: a text decoding on the way would hide a change.
  auto got = (*w)->eval(
      "return Array.from(document.querySelectorAll('style'),"
      " s => Array.from(new TextEncoder().encode(s.textContent)));");
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> page;
  // Each inner array is one style element. Its numbers run from 0 to 255 and are narrowed to char
  // one by one, so an é, sent as 195 and 169, becomes the same two bytes that the file holds.
  for (const auto& bytes : *got) {
    const auto numbers = bytes.get<std::vector<int>>();
    page.emplace_back(numbers.begin(), numbers.end());
  }
  for (const char* name : {"modal.css", "dialog_window.css", "connect.css"}) {
    const std::string file = source_file(name);
    // The whole string must match, so a style element with even one extra newline doesn't count.
    // Zero means that the sheet is missing or altered, two that the page carries it twice.
    EXPECT_EQ(std::count(page.begin(), page.end(), file), 1) << name;
  }
}

}  // namespace
