/*
 * Turns PNG bytes into a square RGBA icon in three stages: a gdk-pixbuf loader decodes them, the
 * result is brought to four channels, and libswscale resamples it straight into the icon's own
 * buffer. A stage that fails returns an error, while the `unique_ptr` deleters release what was
 * made before it. `window_icon` runs this on the embedded image and turns an error into no icon.
 */
#include "app/views/icon.hpp"

#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velmorin::views::icon {

namespace {

// Gives back one reference, so it may hold only objects whose reference the caller owns.
struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct FreeSws {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

}  // namespace

runtime::Result<webui::host::Icon> scaled(std::span<const std::uint8_t> bytes, int size) {
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return runtime::fail("no PNG decoder");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // Closed even after a failed write, or the decoder's state stays behind.
  GError* closing = nullptr;
  // After a failed write `error` is already set, and GLib must not be handed a set error to fill,
  // so the close reports into `closing`. The call stands left of `&& ok` so that an earlier
  // failure cannot skip it.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? &error : &closing) && ok;
  if (closing) g_error_free(closing);
  if (!ok) {
    // The text is copied before the error that owns it is freed.
    std::string message = error ? error->message : "not an image";
    if (error) g_error_free(error);
    return runtime::fail(message);
  }
  // Borrowed from the loader, which keeps the reference; that is why it is a plain pointer without
  // `Unref`.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return runtime::fail("not an image");
  // Every pixel with its alpha, whatever the file held.
  std::unique_ptr<GdkPixbuf, Unref> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return runtime::fail("not an 8-bit image");

  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  // libswscale's Lanczos has three lobes unless told otherwise.
  std::unique_ptr<SwsContext, FreeSws> scaler(sws_getContext(width, height, AV_PIX_FMT_RGBA, size, size,
                                                             AV_PIX_FMT_RGBA, SWS_LANCZOS, nullptr, nullptr, nullptr));
  if (!scaler) return runtime::fail("cannot scale the image");
  // Four bytes a pixel: a size of 64 takes 16384 bytes. The cast makes the whole product a
  // `size_t`.
  webui::host::Icon icon{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
  const std::uint8_t* source[4] = {gdk_pixbuf_get_pixels(rgba.get()), nullptr, nullptr, nullptr};
  // Rows of a pixbuf may be padded, so their length is asked for and not computed as width times
  // four. The target's rows are packed, 256 bytes each at size 64. Packed RGBA uses only the first
  // of the four planes.
  const int source_stride[4] = {gdk_pixbuf_get_rowstride(rgba.get()), 0, 0, 0};
  std::uint8_t* target[4] = {icon.rgba.data(), nullptr, nullptr, nullptr};
  const int target_stride[4] = {size * 4, 0, 0, 0};
  // The return value is the number of rows written, so anything but `size` means an incomplete
  // icon.
  if (sws_scale(scaler.get(), source, source_stride, 0, height, target, target_stride) != size) {
    return runtime::fail("cannot scale the image");
  }
  return icon;
}

std::optional<webui::host::Icon> window_icon() {
  auto icon = scaled(png(), 64);
  if (!icon) return std::nullopt;
  return std::move(*icon);
}

}  // namespace velmorin::views::icon
