/*
 * Walks the chunks of a RIFF/WAVE file from byte 12 until the data chunk, keeping the fmt body met
 * on the way, and turns the two into a `Layout`. Sample bytes are not read, only headers and the
 * fmt body. `copyable` later interprets that kept body, so a layout can be read successfully and
 * still not be copyable.
 */
#include "audio/wav.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "runtime/bytes.hpp"

namespace velmorin_audio::wav {

runtime::Result<Layout> Layout::read(const file::File& f) {
  const int fd = f.fd();
  auto size = f.size();
  if (!size) return std::unexpected(size.error());
  std::array<std::uint8_t, 12> riff{};
  if (*size < 12) return runtime::fail("not a RIFF/WAVE file (RF64 and others aren't supported yet)");
  if (auto ok = file::read_exact_at(fd, 0, riff); !ok) return std::unexpected(ok.error());
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return runtime::fail("not a RIFF/WAVE file (RF64 and others aren't supported yet)");
  std::optional<std::vector<std::uint8_t>> fmt;
  std::uint64_t pos = 12;
  while (pos + 8 <= *size) {
    std::array<std::uint8_t, 8> h{};
    if (auto ok = file::read_exact_at(fd, pos, h); !ok) return std::unexpected(ok.error());
    // Held in 64 bits so that adding a size near 4 GiB to `pos` cannot wrap.
    const std::uint64_t body = runtime::bytes::le32(h.data() + 4);
    if (std::memcmp(h.data(), "fmt ", 4) == 0) {
      // Checked before the allocation, so a bogus size cannot ask for more memory than the file
      // has bytes.
      if (pos + 8 + body > *size) return runtime::fail("the fmt chunk runs past the end of the file");
      std::vector<std::uint8_t> bytes(body);
      if (auto ok = file::read_exact_at(fd, pos + 8, bytes); !ok) return std::unexpected(ok.error());
      // A second fmt chunk ahead of the data replaces the first.
      fmt = std::move(bytes);
    } else if (std::memcmp(h.data(), "data", 4) == 0) {
      if (!fmt) return runtime::fail("data chunk before fmt chunk");
      // Without bytes 12-13 there is no block alignment to map frames to bytes.
      if (fmt->size() < 14) return runtime::fail("the fmt chunk is too short to describe the samples");
      const std::uint16_t align = runtime::bytes::le16(fmt->data() + 12);
      if (align == 0) return runtime::fail("invalid block alignment");
      Layout layout;
      layout.fmt = std::move(*fmt);
      layout.data_start = pos + 8;
      const std::uint64_t there = *size - layout.data_start;
      layout.data_len = body == 0 || body > there ? there : body;
      layout.block_align = align;
      return layout;
    }
    // Chunk bodies are padded to an even length and the size field leaves the pad byte out: a
    // 5-byte body at 12 puts the next header at 26.
    pos += 8 + body + (body % 2);
  }
  return runtime::fail("no data chunk");
}

bool Layout::copyable() const {
  // Stricter than the 14 bytes `read` accepts, since the bit depth sits in bytes 14-15.
  if (fmt.size() < 16) return false;
  const std::uint16_t tag = runtime::bytes::le16(fmt.data());
  const std::uint16_t channels = runtime::bytes::le16(fmt.data() + 2);
  const std::uint16_t bits = runtime::bytes::le16(fmt.data() + 14);
  std::uint16_t kind = tag;
  if (tag == 0xFFFE) {
    // WAVE_FORMAT_EXTENSIBLE: the real format is the sub-format GUID, whose
    // first two bytes are the old format tag and the rest a fixed suffix.
    static constexpr std::uint8_t suffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (fmt.size() < 40 || std::memcmp(fmt.data() + 26, suffix, sizeof suffix) != 0) return false;
    kind = runtime::bytes::le16(fmt.data() + 24);
  }
  if (kind != 1 && kind != 3) return false;
  if (channels == 0 || bits == 0) return false;
  // Bits round up to whole bytes: 2 channels of 20 bits need an alignment of 6.
  return block_align == std::uint32_t{channels} * ((bits + 7u) / 8u);
}

}  // namespace velmorin_audio::wav
