#include "audio/flac.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <fmt/format.h>
extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "audio/crc.hpp"
#include "runtime/thread.hpp"

extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);

namespace velmorin_audio::flac {
namespace {

// Each encoder gets a few blocks queued so that it stays busy while the frames
// are written in order. The caller, once it waits for room, is woken only
// when a queue is down to half: waking a thread costs more than the copy of a
// block, so it then hands out several in one go.
constexpr std::size_t kQueued = 8;
constexpr std::size_t kRefillAt = kQueued / 2;
// Where the body of STREAMINFO sits: after "fLaC" and its block header.
constexpr std::size_t kInfoAt = 8;
constexpr std::size_t kInfoLength = 34;

struct LibEncoder {
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  ~LibEncoder() {
    if (e != nullptr) FLAC__stream_encoder_delete(e);
  }
};

struct CommentMetadata {
  FLAC__StreamMetadata* m = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  ~CommentMetadata() {
    if (m != nullptr) FLAC__metadata_object_delete(m);
  }
};

std::string state_text(FLAC__StreamEncoder* e) {
  const auto state = FLAC__stream_encoder_get_state(e);
  if (state == FLAC__STREAM_ENCODER_VERIFY_DECODER_ERROR) return "verification failed";
  return FLAC__StreamEncoderStateString[state];
}

std::vector<std::uint8_t> vorbis_comment_body(std::span<const std::string> comments) {
  static constexpr std::string_view vendor = "velmorin";
  // Reserved whole, which also keeps g++ 12's overflow check in release builds
  // from misreading the growth of an empty vector.
  std::size_t size = 8 + vendor.size();
  for (const auto& c : comments) size += 4 + c.size();
  std::vector<std::uint8_t> body;
  body.reserve(size);
  runtime::bytes::append_le32(body, static_cast<std::uint32_t>(vendor.size()));
  body.insert(body.end(), vendor.begin(), vendor.end());
  runtime::bytes::append_le32(body, static_cast<std::uint32_t>(comments.size()));
  for (const auto& c : comments) {
    runtime::bytes::append_le32(body, static_cast<std::uint32_t>(c.size()));
    body.insert(body.end(), c.begin(), c.end());
  }
  return body;
}

// Where the comment block's header sits in the metadata, and its body length.
struct CommentBlock {
  std::size_t at;
  std::size_t len;
};

runtime::Result<CommentBlock> find_comment_block(const std::vector<std::uint8_t>& stream) {
  std::size_t pos = 4;
  for (;;) {
    if (pos + 4 > stream.size()) return runtime::fail("FLAC output: no comment block was written");
    const std::uint8_t head = stream[pos];
    const auto len = static_cast<std::size_t>(runtime::bytes::be(&stream[pos + 1], 3));
    if (pos + 4 + len > stream.size()) return runtime::fail("FLAC output: a metadata block runs past the end");
    if ((head & 0x7f) == 4) return CommentBlock{pos, len};
    if ((head & 0x80) != 0) return runtime::fail("FLAC output: no comment block was written");
    pos += 4 + len;
  }
}

// Length of the UTF-8-style coded number that begins with `b`; 0 if none does.
std::size_t coded_number_length(std::uint8_t b) {
  if (b < 0x80) return 1;
  for (std::size_t n = 2; n <= 7; ++n) {
    const unsigned mask = 0xffu << (7 - n);  // n leading ones, then a zero
    if ((b & (mask & 0xff)) == ((mask << 1) & 0xff)) return n;
  }
  return 0;
}

void put_coded_number(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::size_t n = 2;
  while (n < 7 && v >= (std::uint64_t{1} << (5 * n + 1))) ++n;
  out.push_back(static_cast<std::uint8_t>((0xff00u >> n) | (v >> (6 * (n - 1)))));
  for (std::size_t i = n - 1; i-- > 0;) out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> (6 * i)) & 0x3f)));
}

// Copies one whole frame of a fixed-block stream into `out` as frame number
// `number`: the header gets the new number and its CRC-8, the frame its CRC-16.
// False when `frame` is not laid out as a frame.
bool renumber_frame(std::span<const std::uint8_t> frame, std::uint64_t number, std::vector<std::uint8_t>& out) {
  out.clear();
  if (frame.size() < 8 || frame[0] != 0xff || (frame[1] & 0xfe) != 0xf8) return false;
  const std::size_t coded = coded_number_length(frame[4]);
  if (coded == 0) return false;
  const unsigned size_code = frame[2] >> 4;
  const unsigned rate_code = frame[2] & 0x0f;
  const std::size_t extra = (size_code == 6 ? 1 : size_code == 7 ? 2 : 0) +
                            (rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0);
  const std::size_t header_end = 4 + coded + extra;  // where the CRC-8 sits
  if (header_end + 1 + 2 > frame.size()) return false;
  out.insert(out.end(), frame.begin(), frame.begin() + 4);
  put_coded_number(out, number);
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(4 + coded),
             frame.begin() + static_cast<std::ptrdiff_t>(header_end));
  out.push_back(crc::crc8(out));
  out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(header_end + 1), frame.end() - 2);
  const std::uint16_t crc = crc::crc16(out);
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return true;
}

// The MD5 of the audio as STREAMINFO holds it: every sample, interleaved, as
// little-endian signed integers of bits / 8 bytes.
class AudioMd5 {
 public:
  explicit AudioMd5(std::uint32_t bits) : bytes_(bits / 8), ctx_(av_md5_alloc()) {
    if (ctx_ != nullptr) av_md5_init(ctx_);
  }
  ~AudioMd5() { av_free(ctx_); }
  AudioMd5(const AudioMd5&) = delete;
  AudioMd5& operator=(const AudioMd5&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  void add(std::span<const std::int32_t> samples) {
    packed_.resize(samples.size() * bytes_);
    std::uint8_t* p = packed_.data();
    // Each width its own loop of constant steps, which the compiler turns
    // into vector code: this runs over every sample on the reading thread.
    if (bytes_ == 2) {
      for (const std::int32_t s : samples) {
        const auto v = static_cast<std::uint32_t>(s);
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p += 2;
      }
    } else if (bytes_ == 3) {
      for (const std::int32_t s : samples) {
        const auto v = static_cast<std::uint32_t>(s);
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p += 3;
      }
    } else {
      for (const std::int32_t s : samples) {
        const auto v = static_cast<std::uint32_t>(s);
        for (std::size_t b = 0; b < bytes_; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
      }
    }
    av_md5_update(ctx_, packed_.data(), packed_.size());
  }
  std::array<std::uint8_t, 16> digest() {
    std::array<std::uint8_t, 16> d{};
    av_md5_final(ctx_, d.data());
    return d;
  }

 private:
  std::size_t bytes_;
  AVMD5* ctx_;
  std::vector<std::uint8_t> packed_;
};

// A block of interleaved integer samples on its way to an encoder.
struct Block {
  std::vector<std::int32_t> samples;
  std::size_t frames = 0;
};

// Applies the stream's settings to one encoder; false when one is refused.
// libFLAC's own MD5 is switched off: an encoder sees only every n-th block,
// so its sum would be wrong and is never written, and the one the stream
// gets is taken here over all of them. The switch is exported by the library
// though its public header leaves it out.
bool configure(FLAC__StreamEncoder* e, const Format& f) {
  return FLAC__stream_encoder_set_do_md5(e, false) &&
         FLAC__stream_encoder_set_channels(e, static_cast<uint32_t>(std::min<std::size_t>(f.channels, 0xffffffffu))) &&
         FLAC__stream_encoder_set_bits_per_sample(e, f.bits) && FLAC__stream_encoder_set_sample_rate(e, f.rate) &&
         FLAC__stream_encoder_set_compression_level(e, 5) && FLAC__stream_encoder_set_blocksize(e, kBlock) &&
         FLAC__stream_encoder_set_max_lpc_order(e, 10) && FLAC__stream_encoder_set_qlp_coeff_precision(e, 15) &&
         FLAC__stream_encoder_set_apodization(e, "tukey(0.4)") &&
         FLAC__stream_encoder_set_total_samples_estimate(e, f.frames);
}

// How many encoders share a stream of `blocks` blocks: as many as the
// format's threads allow beside the calling one (one per core when it leaves
// that open), and never more than there are blocks.
std::size_t worker_count(std::uint64_t blocks, std::size_t threads) {
  const std::size_t cores = runtime::thread::cores();
  const std::size_t most = threads == 0 ? std::min<std::size_t>(cores, 8) : std::max<std::size_t>(threads - 1, 1);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(blocks, 1, most));
}

}  // namespace

// One of the encoders that share a stream: it receives every `workers`-th
// block, starting with block `index`, and its frames come out numbered as if it
// had encoded them all.
struct Worker {
  std::size_t index = 0;
  std::size_t workers = 1;
  std::deque<Block> input;            // guarded by State::lock
  std::condition_variable has_input;  // input arrived, ended, or the run stops
  std::vector<std::uint8_t> header;   // the metadata its encoder wrote at the start
  std::uint64_t frames_out = 0;       // frames its encoder has made; its own thread only
  Encoder::State* state = nullptr;
  LibEncoder lib;
};

// What the caller, the encoders and the writing thread share. The encoders are
// declared last so that they go first: libFLAC may still write while one is
// deleted, and its frames land here.
struct Encoder::State {
  Format format;
  runtime::bytes::Sink* out = nullptr;
  std::array<std::uint8_t, kInfoLength> info{};  // STREAMINFO as libFLAC began it
  std::optional<AudioMd5> md5;
  std::uint64_t blocks_added = 0;  // caller only
  std::uint64_t frames_added = 0;  // caller only
  bool threads_tried = false;      // caller only
  std::vector<std::thread> threads;

  std::mutex lock;
  // Each waiting thread has a signal of its own, so that a block or a frame
  // wakes only the one thread it concerns.
  std::condition_variable has_room;   // for the caller: a queue is down to `kRefillAt`, or the frames in flight below their limit
  std::condition_variable has_frame;  // for the writer: a frame or an encoder's end
  std::map<std::uint64_t, std::vector<std::uint8_t>> frames;  // made, not yet written
  std::vector<std::vector<std::uint8_t>> spare_frames;
  std::vector<Block> spare_blocks;
  bool input_ended = false;  // the caller has handed out its last block
  std::size_t encoders_done = 0;
  bool stop = false;  // a failure (or a stop): every thread ends
  std::optional<runtime::Error> failure;
  std::uint64_t handed_out = 0;  // blocks queued for the encoders
  std::uint64_t written = 0;     // frames written to the sink
  std::uint32_t min_frame = 0xffffff;  // as libFLAC leaves it for a stream without frames
  std::uint32_t max_frame = 0;

  std::vector<std::unique_ptr<Worker>> pool;

  // Ends the run for every thread; called with the lock held.
  void stop_all() {
    stop = true;
    has_room.notify_all();
    has_frame.notify_all();
    for (auto& w : pool) w->has_input.notify_all();
  }
  void fail_locked(runtime::Error e) {
    if (!failure) failure = std::move(e);
    stop_all();
  }
  void fail_encoder(Worker& w) {
    std::lock_guard guard(lock);
    fail_locked(runtime::Error(fmt::format("FLAC encoding: {}", state_text(w.lib.e))));
  }

  // Writes every frame that is next in order; `wait` blocks for the next one
  // until the encoders are done. False when the run has stopped.
  bool write_frames(bool wait) {
    for (;;) {
      std::vector<std::uint8_t> frame;
      {
        std::unique_lock guard(lock);
        if (wait) {
          has_frame.wait(guard, [&] { return stop || encoders_done == pool.size() || frames.contains(written); });
        }
        auto it = frames.find(written);
        if (stop) return false;
        if (it == frames.end()) return true;
        frame = std::move(it->second);
        frames.erase(it);
      }
      auto ok = out->write(frame);
      std::lock_guard guard(lock);
      if (!ok) {
        fail_locked(std::move(ok.error()));
        return false;
      }
      const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), 0xffffff));
      min_frame = std::min(min_frame, size);
      max_frame = std::max(max_frame, size);
      ++written;
      spare_frames.push_back(std::move(frame));
      // Only the step below the limit can end the caller's wait for it.
      if (handed_out - written + 1 == in_flight_limit()) has_room.notify_one();
    }
  }

  // With a single encoder, its thread writes its own frames: a thread of
  // their own would be woken for every frame, which costs more than writing it.
  bool writes_own_frames() const { return pool.size() == 1; }

  void encode_blocks(Worker& w) {
    bool finish = false;
    for (;;) {
      Block block;
      {
        std::unique_lock guard(lock);
        w.has_input.wait(guard, [&] { return stop || !w.input.empty() || input_ended; });
        if (stop) break;
        if (w.input.empty()) {
          finish = true;
          break;
        }
        block = std::move(w.input.front());
        w.input.pop_front();
        if (w.input.size() == kRefillAt) has_room.notify_one();
      }
      const bool ok = FLAC__stream_encoder_process_interleaved(w.lib.e, block.samples.data(),
                                                               static_cast<uint32_t>(block.frames)) != 0;
      {
        std::lock_guard guard(lock);
        spare_blocks.push_back(std::move(block));
      }
      if (!ok) {
        fail_encoder(w);
        break;
      }
      if (writes_own_frames() && !write_frames(false)) break;
    }
    // Writes the block the encoder held back.
    if (finish && !FLAC__stream_encoder_finish(w.lib.e)) fail_encoder(w);
    if (finish && writes_own_frames()) write_frames(false);
    std::lock_guard guard(lock);
    ++encoders_done;
    has_frame.notify_one();
  }

  // The encoders on threads of their own, and one more writing their frames
  // unless the only encoder writes them. False when not all could start;
  // those that did have ended again.
  bool start_threads() {
    for (auto& w : pool) {
      auto t = runtime::thread::spawn("velmorin-flac", [this, w = w.get()] { encode_blocks(*w); });
      if (!t) break;
      threads.push_back(std::move(*t));
    }
    if (threads.size() == pool.size()) {
      if (writes_own_frames()) return true;
      if (auto t = runtime::thread::spawn("velmorin-flac", [this] { write_frames(true); })) {
        threads.push_back(std::move(*t));
        return true;
      }
    }
    {
      std::lock_guard guard(lock);
      stop_all();
    }
    join();
    stop = false;
    return false;
  }

  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Frames encoded but not yet written: enough for every encoder to hold its
  // queue, its held-back block and a few frames waiting for their turn.
  std::uint64_t in_flight_limit() const { return pool.size() * (kQueued + 4); }
};

FLAC__StreamEncoderWriteStatus write_callback(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n,
                                              uint32_t samples, uint32_t, void* data) {
  auto* w = static_cast<Worker*>(data);
  const std::span<const std::uint8_t> bytes(buffer, n);
  if (samples == 0) {
    // Metadata, written once at the start (no seek callback: never rewritten).
    if (w->frames_out == 0) w->header.insert(w->header.end(), bytes.begin(), bytes.end());
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  Encoder::State& s = *w->state;
  std::vector<std::uint8_t> out;
  {
    std::lock_guard guard(s.lock);
    if (!s.spare_frames.empty()) {
      out = std::move(s.spare_frames.back());
      s.spare_frames.pop_back();
    }
  }
  const std::uint64_t number = w->frames_out * w->workers + w->index;
  ++w->frames_out;
  if (w->workers == 1) {
    out.assign(bytes.begin(), bytes.end());
  } else if (!renumber_frame(bytes, number, out)) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  std::lock_guard guard(s.lock);
  s.frames.emplace(number, std::move(out));
  s.has_frame.notify_one();
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

Encoder::~Encoder() { (void)stop(); }

runtime::Result<std::unique_ptr<Encoder>> Encoder::start(const Format& format, std::span<const std::string> comments,
                                                         runtime::bytes::Sink& out) {
  auto s = std::make_unique<State>();
  s->format = format;
  s->out = &out;
  const std::size_t workers = worker_count((format.frames + kBlock - 1) / kBlock, format.threads);
  for (std::size_t i = 0; i < workers; ++i) {
    auto w = std::make_unique<Worker>();
    if (w->lib.e == nullptr) return runtime::fail("FLAC settings: could not create the encoder");
    if (!configure(w->lib.e, format)) return runtime::fail(fmt::format("FLAC settings: {}", state_text(w->lib.e)));
    w->index = i;
    w->workers = workers;
    w->state = s.get();
    s->pool.push_back(std::move(w));
  }

  CommentMetadata meta;
  if (meta.m == nullptr) return runtime::fail("could not create the comment block");
  for (const auto& text : comments) {
    FLAC__StreamMetadata_VorbisComment_Entry entry{static_cast<FLAC__uint32>(text.size()),
                                                   reinterpret_cast<FLAC__byte*>(const_cast<char*>(text.data()))};
    if (!FLAC__metadata_object_vorbiscomment_append_comment(meta.m, entry, /*copy=*/true))
      return runtime::fail("could not add a comment to the comment block");
  }
  FLAC__StreamMetadata* blocks[] = {meta.m};
  Worker& first = *s->pool[0];
  if (!FLAC__stream_encoder_set_metadata(first.lib.e, blocks, 1)) return runtime::fail(state_text(first.lib.e));

  for (auto& w : s->pool) {
    // No seek callback: the metadata is written once, and STREAMINFO is
    // filled in by `finish`.
    const auto init = FLAC__stream_encoder_init_stream(w->lib.e, write_callback, nullptr, nullptr, nullptr, w.get());
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
        return runtime::fail(fmt::format("FLAC settings: {}", state_text(w->lib.e)));
      return runtime::fail(fmt::format("FLAC settings: {}", FLAC__StreamEncoderInitStatusString[init]));
    }
  }
  s->md5.emplace(format.bits);
  if (!s->md5->ok()) return runtime::fail("FLAC encoding: out of memory");

  const std::vector<std::uint8_t>& header = first.header;
  if (header.size() < kInfoAt + kInfoLength || std::memcmp(header.data(), "fLaC", 4) != 0 || (header[4] & 0x7f) != 0)
    return runtime::fail("FLAC output: the stream does not begin with STREAMINFO");
  std::copy_n(header.begin() + kInfoAt, kInfoLength, s->info.begin());

  // libFLAC always writes its own vendor string into the comment block; the
  // block goes out rewritten with ours. Nothing in the stream points at byte
  // offsets after it (no seek table is written), so the frames may move.
  const auto block = find_comment_block(header);
  if (!block) return std::unexpected(block.error());
  const std::vector<std::uint8_t> body = vorbis_comment_body(comments);
  if (body.size() >= (1u << 24)) return runtime::fail("FLAC output: the comments are too long");
  std::array<std::uint8_t, 4> head{header[block->at]};
  runtime::bytes::put_be(&head[1], body.size(), 3);
  const std::span<const std::uint8_t> all(header);
  if (auto ok = out.write(all.first(block->at)); !ok) return std::unexpected(ok.error());
  if (auto ok = out.write(head); !ok) return std::unexpected(ok.error());
  if (auto ok = out.write(body); !ok) return std::unexpected(ok.error());
  if (auto ok = out.write(all.subspan(block->at + 4 + block->len)); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Encoder>(new Encoder(std::move(s)));
}

runtime::Result<void> Encoder::add(std::span<const std::int32_t> samples) {
  State& s = *state_;
  const std::size_t c = s.format.channels;
  const std::size_t frames = c == 0 ? 0 : samples.size() / c;
  if (frames == 0) return {};
  if (!s.threads_tried) {
    s.threads_tried = true;
    if (s.format.threads != 1) s.start_threads();
  }
  s.md5->add(samples);
  Worker& w = *s.pool[s.blocks_added % s.pool.size()];
  if (s.threads.empty()) {
    // No threads: the same steps one after the other here.
    if (!FLAC__stream_encoder_process_interleaved(w.lib.e, samples.data(), static_cast<uint32_t>(frames)))
      s.fail_encoder(w);
    s.write_frames(false);
  } else {
    Block block;
    bool stopped;
    {
      std::unique_lock guard(s.lock);
      s.has_room.wait(guard, [&] {
        return s.stop || (w.input.size() < kQueued && s.handed_out - s.written < s.in_flight_limit());
      });
      // The writing thread sets `stop` when the sink fails: it is read here,
      // under the lock, and not again below.
      stopped = s.stop;
      if (!stopped && !s.spare_blocks.empty()) {
        block = std::move(s.spare_blocks.back());
        s.spare_blocks.pop_back();
      }
    }
    if (!stopped) {
      block.samples.assign(samples.begin(), samples.end());
      block.frames = frames;
      std::lock_guard guard(s.lock);
      w.input.push_back(std::move(block));
      ++s.handed_out;
      w.has_input.notify_one();
    }
  }
  ++s.blocks_added;
  s.frames_added += frames;
  std::lock_guard guard(s.lock);
  if (s.failure) return std::unexpected(*s.failure);
  return {};
}

runtime::Result<void> Encoder::finish() {
  State& s = *state_;
  if (!s.threads.empty()) {
    {
      std::lock_guard guard(s.lock);
      s.input_ended = true;
      for (auto& w : s.pool) w->has_input.notify_one();
    }
    s.join();
  } else {
    for (auto& w : s.pool)
      if (!s.stop && !FLAC__stream_encoder_finish(w->lib.e)) s.fail_encoder(*w);
    s.encoders_done = s.pool.size();
    s.write_frames(false);
  }
  if (s.failure) return std::unexpected(*s.failure);
  if (s.written != s.blocks_added) return runtime::fail("FLAC encoding: frames went missing between the encoders");

  // STREAMINFO: the fixed block size as both minimum and maximum (the short
  // last block notwithstanding), the frame sizes, the length and the MD5.
  std::array<std::uint8_t, kInfoLength> info = s.info;
  runtime::bytes::put_be(&info[0], kBlock, 2);
  runtime::bytes::put_be(&info[2], kBlock, 2);
  runtime::bytes::put_be(&info[4], s.min_frame, 3);
  runtime::bytes::put_be(&info[7], s.max_frame, 3);
  const std::uint64_t total = s.frames_added < (std::uint64_t{1} << 36) ? s.frames_added : 0;
  info[13] = static_cast<std::uint8_t>((info[13] & 0xf0) | (total >> 32));
  runtime::bytes::put_be(&info[14], total & 0xffffffffu, 4);
  const auto digest = s.md5->digest();
  std::copy(digest.begin(), digest.end(), info.begin() + 18);
  return s.out->write_at(kInfoAt, info);
}

runtime::Result<void> Encoder::stop() {
  State& s = *state_;
  {
    std::lock_guard guard(s.lock);
    s.stop_all();
  }
  s.join();
  if (s.failure) return std::unexpected(*s.failure);
  return {};
}

}  // namespace velmorin_audio::flac
