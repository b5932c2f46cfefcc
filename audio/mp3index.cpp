#include "audio/mp3index.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "audio/file.hpp"

namespace velmorin_audio::mp3index {

namespace {

constexpr std::array<std::uint32_t, 15> kMpeg1Kbps = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::uint32_t, 15> kMpeg2Kbps = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr std::array<std::array<std::uint32_t, 3>, 3> kRates = {{{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}}};
constexpr std::size_t kWindowBytes = 1 << 20;

bool has_crc(std::uint8_t b1) { return (b1 & 1) == 0; }

// The first byte of an audio frame's main data, past header, CRC and side information.
std::uint64_t main_data_start(std::uint64_t offset, const FrameHeader& h, std::uint8_t b1) {
  return offset + 4 + (has_crc(b1) ? 2 : 0) + side_info_len(h.version, h.channels);
}

runtime::Error bad_header() { return runtime::Error("bad frame header in index"); }

// Where the audio starts: past an ID3v2 tag (and its footer) at the front.
std::uint64_t past_id3v2(Window& w) {
  auto id3 = w.get(0, 10);
  if (!id3 || std::memcmp(id3->data(), "ID3", 3) != 0) return 0;
  const auto& t = *id3;
  const std::uint64_t tag = (std::uint64_t(t[6] & 0x7F) << 21) | (std::uint64_t(t[7] & 0x7F) << 14) |
                            (std::uint64_t(t[8] & 0x7F) << 7) | std::uint64_t(t[9] & 0x7F);
  return 10 + tag + ((t[5] & 0x10) ? 10 : 0);
}

// A header is taken for a frame only when what follows the frame at `next`
// fits: the end of the file, an ID3v1 or APE tag, or another frame of the same
// version and sample rate. Anything else was a false sync in other bytes.
bool ends_well(Window& w, std::uint64_t next, std::uint64_t size, const FrameHeader& h) {
  if (next + 4 > size) return true;
  if (auto tag = w.get(next, 3); tag && std::memcmp(tag->data(), "TAG", 3) == 0) return true;
  if (auto ape = w.get(next, 8); ape && std::memcmp(ape->data(), "APETAGEX", 8) == 0) return true;
  auto nb = w.get(next, 4);
  if (!nb) return false;
  auto nh = parse_header(*nb);
  return nh && nh->version == h.version && nh->sample_rate == h.sample_rate;
}

// A Xing/Info or VBRI frame at `p`: it describes the stream and holds no audio.
bool is_info_frame(Window& w, std::uint64_t p, const FrameHeader& h) {
  const std::size_t side = side_info_len(h.version, h.channels);
  const std::size_t look = std::min<std::size_t>(h.frame_len, 64);
  auto head = w.get(p, look);
  if (!head) return false;
  // A protected frame carries its CRC right after the header. Encoders put
  // the tag of an information frame after the side information counted
  // either from the header or from the CRC; the bytes in between are zero.
  const std::uint8_t* d = head->data();
  const std::size_t crc = has_crc(d[1]) ? 2 : 0;
  for (const std::size_t at : {4 + side, 4 + crc + side}) {
    if (look < at + 4) continue;
    const bool zero_side = std::all_of(d + 4 + crc, d + at, [](std::uint8_t c) { return c == 0; });
    if (zero_side && (std::memcmp(d + at, "Xing", 4) == 0 || std::memcmp(d + at, "Info", 4) == 0)) return true;
  }
  return look >= 40 && std::memcmp(d + 36, "VBRI", 4) == 0;
}

// The first frame at or after `p` whose header is of the stream's kind (that of
// `first`, once there is one) and whose end `ends_well`; nothing once a frame
// would run past the end of the file. A byte that begins no such frame is
// passed over one at a time, so that the scan finds its way back into the stream.
std::optional<std::pair<std::uint64_t, FrameHeader>> find_frame(Window& w, std::uint64_t p, std::uint64_t size,
                                                                const std::optional<FrameHeader>& first) {
  for (; p + 4 <= size; ++p) {
    auto bytes = w.get(p, 4);
    auto h = bytes ? parse_header(*bytes) : std::nullopt;
    if (!h || (first && (h->version != first->version || h->sample_rate != first->sample_rate))) continue;
    const std::uint64_t next = p + h->frame_len;
    if (next > size) return std::nullopt;
    if (ends_well(w, next, size, *h)) return std::pair{p, *h};
  }
  return std::nullopt;
}

// The bit rates of the audio frames, for the information line.
struct KbpsRange {
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t hi = 0;
  std::uint64_t sum = 0;

  void add(std::uint32_t kbps) {
    lo = std::min(lo, kbps);
    hi = std::max(hi, kbps);
    sum += kbps;
  }
};

}  // namespace

std::optional<FrameHeader> parse_header(std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
  std::uint8_t version;
  switch ((b[1] >> 3) & 3) {
    case 3: version = 0; break;
    case 2: version = 1; break;
    case 0: version = 2; break;
    default: return std::nullopt;
  }
  if ((b[1] & 0x06) != 0x02) return std::nullopt;
  unsigned rate_index = b[2] >> 4;
  unsigned sr_index = (b[2] >> 2) & 3;
  if (rate_index < 1 || rate_index > 14 || sr_index == 3) return std::nullopt;
  FrameHeader h;
  h.version = version;
  h.kbps = version == 0 ? kMpeg1Kbps[rate_index] : kMpeg2Kbps[rate_index];
  h.sample_rate = kRates[version][sr_index];
  h.samples_per_frame = version == 0 ? 1152 : 576;
  h.frame_len = static_cast<std::size_t>(h.samples_per_frame / 8 * 1000 * h.kbps / h.sample_rate) + ((b[2] >> 1) & 1);
  h.channels = (b[3] >> 6) == 3 ? 1 : 2;
  return h;
}

std::size_t side_info_len(std::uint8_t version, std::uint16_t channels) {
  if (version == 0) return channels == 1 ? 17 : 32;
  return channels == 1 ? 9 : 17;
}

std::optional<std::span<const std::uint8_t>> Window::get(std::uint64_t offset, std::size_t n) {
  if (offset > size_ || n > size_ - offset) return std::nullopt;
  if (offset < start_ || offset + n > start_ + buf_.size()) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset, kWindowBytes));
    buf_.resize(want);
    auto got = file::read_at(fd_, offset, buf_);
    if (!got) {
      buf_.clear();
      return std::nullopt;
    }
    buf_.resize(*got);
    start_ = offset;
    if (offset + n > start_ + buf_.size()) return std::nullopt;
  }
  return std::span<const std::uint8_t>(buf_).subspan(static_cast<std::size_t>(offset - start_), n);
}

runtime::Result<Mp3Index> Mp3Index::build(const std::filesystem::path& path) {
  auto f = file::File::open(path);
  if (!f) return runtime::fail(f.error());
  auto size_or = f->size();
  if (!size_or) return runtime::fail(size_or.error());
  const std::uint64_t size = *size_or;
  Window w(f->fd(), size);

  const std::uint64_t start = past_id3v2(w);
  if (start + 4 > size) return runtime::fail("no MPEG Layer III frames found");

  Mp3Index idx;
  std::optional<FrameHeader> first;
  KbpsRange kbps;
  std::uint64_t end = start;
  for (std::uint64_t p = start;;) {
    const auto found = find_frame(w, p, size, first);
    if (!found) break;
    const auto& [at, h] = *found;
    const std::uint64_t next = at + h.frame_len;
    if (!first) {
      first = h;
      idx.sample_rate = h.sample_rate;
      idx.samples_per_frame = h.samples_per_frame;
      idx.channels = h.channels;
    }
    if (!is_info_frame(w, at, h)) {
      idx.offsets.push_back(at);
      kbps.add(h.kbps);
      end = next;
    }
    if (next + 4 > size) break;
    p = next;
  }
  if (!first) return runtime::fail("no MPEG Layer III frames found");
  if (idx.offsets.empty()) return runtime::fail("no MPEG audio frames found");
  idx.min_kbps = kbps.lo;
  idx.max_kbps = kbps.hi;
  idx.avg_kbps = static_cast<std::uint32_t>(kbps.sum / idx.offsets.size());
  idx.end = end;
  return idx;
}

std::uint64_t Mp3Index::frame_end(std::size_t i, std::size_t frame_len) const {
  const std::uint64_t next = i + 1 < offsets.size() ? offsets[i + 1] : end;
  return std::min(next, offsets[i] + frame_len);
}

runtime::Result<SideInfo> Mp3Index::side_info(int fd, std::size_t i) const {
  if (i >= offsets.size()) return runtime::fail(bad_header());
  std::array<std::uint8_t, 8> b{};
  if (auto r = file::read_exact_at(fd, offsets[i], b); !r) return runtime::fail(r.error());
  auto h = parse_header(b);
  if (!h) return runtime::fail(bad_header());
  const std::size_t at = has_crc(b[1]) ? 6 : 4;
  SideInfo s;
  s.main_data_begin = h->version == 0 ? static_cast<std::uint16_t>((b[at] << 1) | (b[at + 1] >> 7)) : b[at];
  const std::uint64_t next = frame_end(i, h->frame_len);
  const std::uint64_t data = main_data_start(offsets[i], *h, b[1]);
  s.main_data_bytes = next > data ? next - data : 0;
  return s;
}

runtime::Result<std::vector<std::uint8_t>> Mp3Index::reservoir_before(int fd, std::size_t i, std::size_t n) const {
  std::vector<std::uint8_t> out(n, 0);
  if (n == 0 || i == 0) return out;
  if (i > offsets.size()) return runtime::fail(bad_header());
  // Pieces are gathered newest first and laid into `out` from its end.
  std::size_t filled = 0;
  for (std::size_t j = i; j-- > 0 && filled < n;) {
    std::array<std::uint8_t, 4> hb{};
    if (auto r = file::read_exact_at(fd, offsets[j], hb); !r) return runtime::fail(r.error());
    auto h = parse_header(hb);
    if (!h) return runtime::fail(bad_header());
    const std::uint64_t from = main_data_start(offsets[j], *h, hb[1]);
    const std::uint64_t to = frame_end(j, h->frame_len);
    if (to <= from) continue;
    const std::uint64_t len = to - from;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, n - filled));
    std::span<std::uint8_t> dst(out.data() + (n - filled - take), take);
    if (auto r = file::read_exact_at(fd, to - take, dst); !r) return runtime::fail(r.error());
    filled += take;
  }
  return out;
}

}  // namespace velmorin_audio::mp3index
