// The page bridge's script as the web view receives it from the host.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs.hpp"
#include "webui/bridge.hpp"
#include "webui/dom.hpp"
#include "webui/tests/support/display.hpp"

namespace {

using namespace webui::dom;
using webui::testing::open_window;

TEST(Bridge, ThePageReceivesTheScriptFileByteForByte) {
  auto file = runtime::fs::read_file(WEBUI_SOURCE_DIR "/bridge.js");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_FALSE(file->empty());
  EXPECT_EQ(webui::bridge::script(), *file);

  auto w = open_window(el("p").text("bridge"));
  ASSERT_TRUE(w) << w.error().message();
  // The bytes as numbers: a text decoding on the way would hide a change.
  auto got = (*w)->eval(
      "const r = await fetch('/webui/bridge.js');"
      "return Array.from(new Uint8Array(await r.arrayBuffer()));");
  ASSERT_TRUE(got) << got.error().message();
  const auto bytes = got->get<std::vector<int>>();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *file);
}

}  // namespace
