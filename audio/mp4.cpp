/*
 * Answers two questions about a movie file by loading its `moov` payload into memory and walking
 * the nested boxes there. `read_moov` hops from header to header on disk; both queries then search
 * the buffer with `children` and `child`. The spans these return point into the bytes they were
 * given, so the buffer must outlive them. A missing or short box ends a lookup with an empty
 * result.
 */
#include "audio/mp4.hpp"

#include <algorithm>
#include <cstring>

#include "audio/file.hpp"
#include "runtime/bytes.hpp"

namespace velmorin_audio::mp4 {

namespace {

using runtime::bytes::be32;
std::uint64_t be64(const std::uint8_t* p) { return runtime::bytes::be(p, 8); }

bool is(const Box& b, std::string_view type) { return std::string_view(b.type.data(), 4) == type; }

std::optional<std::array<char, 4>> handler_of(std::span<const std::uint8_t> trak) {
  auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = child(*mdia, "hdlr");
  // The type sits at payload byte 8, after version, flags and a 4-byte field, so 12 bytes are the
  // least that can hold it.
  if (!hdlr || hdlr->size() < 12) return std::nullopt;
  std::array<char, 4> t{};
  std::memcpy(t.data(), hdlr->data() + 8, 4);
  return t;
}

std::optional<double> audio_delay_of_trak(std::span<const std::uint8_t> trak) {
  auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto hdlr = child(*mdia, "hdlr");
  if (!hdlr || hdlr->size() < 12 || std::memcmp(hdlr->data() + 8, "soun", 4) != 0) return std::nullopt;
  auto mdhd = child(*mdia, "mdhd");
  if (!mdhd || mdhd->empty()) return std::nullopt;
  std::uint32_t timescale;
  // Version 1 stores two 64-bit times before the timescale, putting it at 4 + 8 + 8 = 20; with the
  // 32-bit times of version 0 it is at 4 + 4 + 4 = 12.
  if ((*mdhd)[0] == 1) {
    if (mdhd->size() < 24) return std::nullopt;
    timescale = be32(mdhd->data() + 20);
  } else {
    if (mdhd->size() < 16) return std::nullopt;
    timescale = be32(mdhd->data() + 12);
  }
  auto edts = child(trak, "edts");
  if (!edts) return std::nullopt;
  auto elst = child(*edts, "elst");
  if (!elst || elst->size() < 8) return std::nullopt;
  const bool v1 = (*elst)[0] == 1;
  const std::size_t entry = v1 ? 20 : 12;
  // The stored count is outside input: no more entries are visited than the
  // payload can hold.
  const std::uint64_t count = std::min<std::uint64_t>(be32(elst->data() + 4), (elst->size() - 8) / entry);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = elst->data() + 8 + i * entry;
    // The version 0 value is sign-extended, so 0xFFFFFFFF becomes -1, the mark of an empty edit,
    // and the loop goes on to the next entry. A media time of 1024 at timescale 48000 gives about
    // 0.021 s.
    const std::int64_t media_time = v1 ? static_cast<std::int64_t>(be64(e + 8))
                                       : static_cast<std::int64_t>(static_cast<std::int32_t>(be32(e + 4)));
    if (media_time >= 0 && timescale != 0) return static_cast<double>(media_time) / static_cast<double>(timescale);
  }
  return std::nullopt;
}

}  // namespace

std::vector<Box> children(std::span<const std::uint8_t> bytes) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const std::uint8_t* p = bytes.data() + at;
    const std::uint64_t left = bytes.size() - at;
    std::uint64_t size = be32(p);
    std::uint64_t header = 8;
    // A size of 1 announces a 64-bit size after the type; 0 means the box runs to the end of the
    // range.
    if (size == 1) {
      if (left < 16) break;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    // A size below the header length would wrap the payload length. Sizes that pass keep `at`
    // within the range, so the subtraction in the loop condition cannot wrap either.
    if (size < header || size > left) break;
    Box b;
    std::memcpy(b.type.data(), p + 4, 4);
    b.payload = bytes.subspan(at + header, static_cast<std::size_t>(size - header));
    out.push_back(b);
    at += static_cast<std::size_t>(size);
  }
  return out;
}

std::optional<std::span<const std::uint8_t>> child(std::span<const std::uint8_t> bytes, std::string_view type) {
  for (const Box& b : children(bytes)) {
    if (is(b, type)) return b.payload;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_moov(const std::filesystem::path& path) {
  auto f = file::File::open(path);
  if (!f) return std::nullopt;
  auto size_or = f->size();
  if (!size_or) return std::nullopt;
  const std::uint64_t size = *size_or;
  std::uint64_t at = 0;
  while (at + 8 <= size) {
    std::uint8_t h[16];
    if (!file::read_exact_at(f->fd(), at, std::span(h, 8))) return std::nullopt;
    std::uint64_t box = be32(h);
    std::uint64_t header = 8;
    if (box == 1) {
      if (at + 16 > size || !file::read_exact_at(f->fd(), at + 8, std::span(h + 8, 8))) return std::nullopt;
      box = be64(h + 8);
      header = 16;
    } else if (box == 0) {
      box = size - at;
    }
    // Unlike `children`, which keeps the boxes before a bad one, this gives up with nothing.
    if (box < header || box > size - at) return std::nullopt;
    if (std::memcmp(h + 4, "moov", 4) == 0) {
      std::vector<std::uint8_t> payload(static_cast<std::size_t>(box - header));
      auto got = file::read_at(f->fd(), at + header, payload);
      if (!got || *got != payload.size()) return std::nullopt;
      return payload;
    }
    at += box;
  }
  return std::nullopt;
}

std::optional<double> silent_video_secs(const std::filesystem::path& path) {
  auto moov = read_moov(path);
  if (!moov) return std::nullopt;
  bool video = false, sound = false;
  for (const Box& b : children(*moov)) {
    if (!is(b, "trak")) continue;
    if (auto h = handler_of(b.payload)) {
      std::string_view t(h->data(), 4);
      // Both flags gather over all tracks, since a sound track may follow the picture track.
      video = video || t == "vide";
      sound = sound || t == "soun";
    }
  }
  if (!video || sound) return std::nullopt;
  auto mvhd = child(*moov, "mvhd");
  if (!mvhd || mvhd->empty()) return std::nullopt;
  std::uint32_t timescale;
  std::uint64_t duration;
  // The version again decides the width of the times before these fields. A duration of 9000 at
  // timescale 600 is 15 s.
  if ((*mvhd)[0] == 1) {
    if (mvhd->size() < 32) return std::nullopt;
    timescale = be32(mvhd->data() + 20);
    duration = be64(mvhd->data() + 24);
  } else {
    if (mvhd->size() < 20) return std::nullopt;
    timescale = be32(mvhd->data() + 12);
    duration = be32(mvhd->data() + 16);
  }
  if (timescale == 0 || duration == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

std::optional<double> audio_delay_secs(const std::filesystem::path& path) {
  auto moov = read_moov(path);
  if (!moov) return std::nullopt;
  for (const Box& b : children(*moov)) {
    if (!is(b, "trak")) continue;
    // A sound track without a usable edit does not end the search; a later one may still answer.
    if (auto d = audio_delay_of_trak(b.payload)) return d;
  }
  return std::nullopt;
}

}  // namespace velmorin_audio::mp4
