/*
 * Compares the hasher with the sha256sum program on the same scratch file, so the expected digest
 * comes from outside the code under test. The same bytes then go through the hasher in two pieces
 * and must give that digest again. A second test holds published digest texts against one known
 * digest.
 */
#include <string>

#include <gtest/gtest.h>

#include "runtime/process.hpp"
#include "runtime/sha256.hpp"
#include "runtime/tests/support/scratch.hpp"

namespace {

TEST(Sha256, AFileHashesAsSha256sumSaysAndPiecesAddUpToTheWhole) {
  runtime::testing::ScratchDir dir;
  std::string bytes;
  // Longer than one read buffer, with every byte value.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 131) % 256);
  const auto file = dir.write("data.bin", bytes);

  auto reference = runtime::process::Command("sha256sum").arg(file.string()).output();
  ASSERT_TRUE(reference && reference->status.success());
  // sha256sum prints the digest as 64 hex digits ahead of the file name, so the rest of the line
  // is cut off.
  const std::string expected = reference->out.substr(0, 64);

  auto digest = runtime::sha256::of_file(file);
  ASSERT_TRUE(digest.has_value()) << digest.error().full();
  EXPECT_EQ(*digest, expected);

  runtime::sha256::Hasher pieces;
  // The cut falls inside a 64-byte SHA-256 block (1000 = 15 * 64 + 40), so the hasher has to carry
  // 40 bytes over into the next update.
  pieces.update(std::string_view(bytes).substr(0, 1000));
  pieces.update(std::string_view(bytes).substr(1000));
  EXPECT_EQ(pieces.finish(), expected);

  EXPECT_EQ(runtime::sha256::Hasher().finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(runtime::sha256::of_file(dir / "missing").error().is_not_found());
}

TEST(Sha256, APublishedDigestMatchesTrimmedInEitherCase) {
  const std::string d = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string published;
    bool matches;
  } cases[] = {
      {d, true},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", true},
      {d + "\n", true},
      {"  " + d + " ", true},
      {"", false},
      {"   ", false},
      {d.substr(0, 63), false},
      {d + "0", false},
      {d.substr(0, 32) + " " + d.substr(32), false},
  };
  // White space is dropped at the ends but not inside: the digest split by a space after 32 digits
  // must fail.
  for (const auto& c : cases) EXPECT_EQ(runtime::sha256::matches(c.published, d), c.matches) << c.published;
}

}  // namespace
