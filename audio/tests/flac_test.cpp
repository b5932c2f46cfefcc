#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/flac.hpp"
#include "runtime/bytes.hpp"

namespace {

namespace flac = velmorin_audio::flac;

// Takes the stream's signature and metadata, then fails after `frames` more
// writes, as a full disk would in the middle of an export.
class FailingSink final : public runtime::bytes::Sink {
 public:
  explicit FailingSink(int frames) : left_(frames) {}
  runtime::Result<void> write(std::span<const std::uint8_t> bytes) override {
    if (started_ && left_-- <= 0) return runtime::fail("No space left on device");
    written += bytes.size();
    return {};
  }
  void begin_frames() { started_ = true; }
  std::uint64_t written = 0;

 private:
  bool started_ = false;
  int left_;
};

// A failure of the sink while the encoders run on their threads ends every one
// of them, whether a thread of its own writes the frames (one encoder per
// core) or the only encoder does (two threads): `add` gives the sink's error
// before long, never blocks for good, and `stop` gives it again. (Under ThreadSanitizer, `./dev test` runs this too: the
// caller and the writing thread both look at whether the run has stopped.)
TEST(FlacEncoder, ASinkFailureInTheMiddleEndsTheRun) {
  constexpr std::size_t kChannels = 2;
  constexpr std::uint64_t kBlocks = 400;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> sample(-20000, 20000);
  std::vector<std::int32_t> block(flac::kBlock * kChannels);
  for (auto& x : block) x = sample(rng);

  for (const std::size_t threads : {0, 2}) {
    for (const int after : {0, 1, 7, 60}) {
      FailingSink sink(after);
      auto enc = flac::Encoder::start(
          {.channels = kChannels, .bits = 16, .rate = 44100, .frames = kBlocks * flac::kBlock, .threads = threads}, {},
          sink);
      ASSERT_TRUE(enc) << enc.error().full();
      sink.begin_frames();
      std::uint64_t added = 0;
      runtime::Result<void> ok;
      while (added < kBlocks && (ok = (*enc)->add(block))) ++added;
      ASSERT_FALSE(ok) << threads << " threads: every block was taken although the sink failed after " << after
                       << " frames";
      EXPECT_NE(ok.error().full().find("No space left on device"), std::string::npos) << ok.error().full();
      auto stopped = (*enc)->stop();
      ASSERT_FALSE(stopped);
      EXPECT_NE(stopped.error().full().find("No space left on device"), std::string::npos) << stopped.error().full();
    }
  }
}

}  // namespace
