// The window icon: the program's own PNG, embedded in it, decoded and scaled
// at start with a three-lobe Lanczos filter to the size the window asks for.
//
// Threads: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/error.hpp"
#include "webui/host.hpp"

namespace velmorin::views::icon {

// The embedded PNG (1024 x 1024, 8-bit RGBA).
std::span<const std::uint8_t> png();

// Decodes `png` and scales it to `size` x `size` 8-bit RGBA; an error for
// bytes that are not an image.
runtime::Result<webui::host::Icon> scaled(std::span<const std::uint8_t> png, int size);

// The embedded image at 64 x 64; none when it cannot be made.
std::optional<webui::host::Icon> window_icon();

}  // namespace velmorin::views::icon
