/*
 * Checks the app's embedded icon and its scaling against ffmpeg's tools, which decode and scale
 * the same PNG on their own. The image's bytes are written to a scratch file, and what the tools
 * report or produce is compared with the app's result. Input that isn't an image must give an
 * error.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/views/icon.hpp"
#include "runtime/process.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

// The arguments go to the program as a list. A failure is recorded and returns an empty text;
// ASSERT can't be used here, because it needs a function returning void.
std::string run(std::vector<std::string> argv) {
  runtime::process::Command cmd(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  auto out = cmd.output();
  EXPECT_TRUE(out && out->status.success()) << argv[0] << ": " << (out ? out->err : out.error().full());
  return out ? out->out : "";
}

TEST(WindowIcon, TheEmbeddedImageIsTheSquareRgbaPng) {
  runtime::testing::ScratchDir dir;
  auto png = velmorin::views::icon::png();
  auto file = dir.write("icon.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  // Read by an independent decoder.
  EXPECT_EQ(run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,pix_fmt",
                 "-of", "csv=p=0", file.string()}),
            "1024,1024,rgba\n");
}

TEST(WindowIcon, ScaledTo64WithThreeLobeLanczosAsFfmpegScalesIt) {
  runtime::testing::ScratchDir dir;
  auto png = velmorin::views::icon::png();
  auto file = dir.write("icon.png", std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  auto icon = velmorin::views::icon::window_icon();
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 64);
  ASSERT_EQ(icon->height, 64);
  ASSERT_EQ(icon->rgba.size(), 64u * 64 * 4);

  // The command-line tool's Lanczos (param0 3: three lobes), RGBA throughout.
  const auto raw = dir / "lanczos.rgba";
  run({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "scale=64:64:flags=lanczos:param0=3", "-pix_fmt", "rgba",
       "-f", "rawvideo", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Has to hold before the loop, which indexes both buffers by the same position.
  ASSERT_EQ(want.size(), icon->rgba.size());
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // char may be signed, so without the cast a byte of 200 would count as -56.
    worst = std::max(worst, std::abs(int(std::uint8_t(want[i])) - int(icon->rgba[i])));
  }
  // The largest difference in any channel of any pixel, out of 255.
  EXPECT_LE(worst, 2);

  // A plain bilinear scale would look different at the sharp bars.
  const auto bilinear = dir / "bilinear.rgba";
  run({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "scale=64:64:flags=bilinear", "-pix_fmt", "rgba", "-f",
       "rawvideo", bilinear.string()});
  std::ifstream bin(bilinear, std::ios::binary);
  std::string other((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  int apart = 0;
  // Bounded by both sizes, as this output's length isn't asserted.
  for (std::size_t i = 0; i < other.size() && i < icon->rgba.size(); ++i) {
    apart = std::max(apart, std::abs(int(std::uint8_t(other[i])) - int(icon->rgba[i])));
  }
  // Shows that the limit of 2 above can tell one filter from another.
  EXPECT_GT(apart, 8);
  // Transparent corners stay transparent.
  EXPECT_EQ(icon->rgba[3], 0);
}

TEST(WindowIcon, BytesThatAreNoImageGiveAnError) {
  // Begins like a PNG but is shorter than the format's eight-byte signature.
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(velmorin::views::icon::scaled(junk, 64));
  EXPECT_FALSE(velmorin::views::icon::scaled({}, 64));
}

}  // namespace
