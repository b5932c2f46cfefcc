// The decoding library's error codes as the texts every message of the audio
// unit shows. Pure; safe from any thread.
#pragma once

#include <string>

namespace velmorin_audio::av_error {

// The library's own text for `err`, or "error N" when it has none.
std::string text(int err);

}  // namespace velmorin_audio::av_error
