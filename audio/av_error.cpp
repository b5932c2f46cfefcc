/*
 * Asks libavutil to describe an error code in a zeroed stack buffer and returns the result as an
 * owned string.
 */
#include "audio/av_error.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <fmt/format.h>

namespace velmorin_audio::av_error {

std::string text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) return fmt::format("error {}", err);
  return buf;
}

}  // namespace velmorin_audio::av_error
