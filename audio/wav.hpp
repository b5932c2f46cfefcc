// The structure of a WAV recording: where its samples lie and how long they
// run. The analysis and the sources decode exactly these bytes, and the byte
// copies of an export copy them, so every part of the program counts the same
// frames. Plain values and positioned reads, usable from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/file.hpp"
#include "runtime/error.hpp"

namespace velmorin_audio::wav {

struct Layout {
  std::vector<std::uint8_t> fmt;  // the "fmt " chunk's body
  std::uint64_t data_start = 0;   // file offset of the "data" body
  // Its length, never past the end of the file. A recorder that stopped
  // before it wrote its header back leaves a size of 0 (or one larger than
  // what reached the disk): the samples then run to the end of the file.
  std::uint64_t data_len = 0;
  std::uint16_t block_align = 0;  // bytes per frame, never 0

  // Reads the layout of an open WAV file (positioned reads; the file's own
  // position is not used). Errors: "not a RIFF/WAVE file (RF64 and others
  // aren't supported yet)", "the fmt chunk runs past the end of the file",
  // "data chunk before fmt chunk", "the fmt chunk is too short to describe the
  // samples", "invalid block alignment", "no data chunk", and read errors.
  static runtime::Result<Layout> read(const file::File& file);

  // The whole frames the data holds.
  std::uint64_t frames() const { return data_len / block_align; }

  // True when frame numbers map to byte offsets: integer PCM, float, or an
  // extensible format with one of those sub-formats, and a block alignment of
  // channels × whole bytes per sample. Compressed WAVs (ADPCM and the like)
  // are decoded instead.
  bool copyable() const;
};

}  // namespace velmorin_audio::wav
