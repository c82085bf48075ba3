#include "base/secure.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(SharedBytes, CopiesShareAndWipeForAllHolders) {
  std::array<std::uint8_t, 4> raw = {1, 2, 3, 4};
  base::SharedBytes a(raw);
  base::SharedBytes b = a;
  EXPECT_TRUE(a.sharesWith(b));
  EXPECT_NE(a.data(), raw.data()) << "the buffer is its own, not the caller's";
  b.wipe();
  ASSERT_EQ(a.size(), 4u);
  for (auto byte : a.bytes()) EXPECT_EQ(byte, 0);
  EXPECT_EQ(raw[0], 1) << "the source is untouched";
}

TEST(SharedBytes, EmptyIsSafe) {
  base::SharedBytes e;
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(e.size(), 0u);
  e.wipe();
  EXPECT_FALSE(e.sharesWith(base::SharedBytes()));
}

TEST(SecureZero, ZeroesEveryByte) {
  std::array<unsigned char, 33> buf;
  buf.fill(0xAB);
  base::secureZero(buf.data(), buf.size());
  for (auto b : buf) EXPECT_EQ(b, 0);
}

TEST(SecretString, MovesAndClears) {
  base::SecretString a(std::string(100, 'k'));
  base::SecretString b(std::move(a));
  EXPECT_EQ(b.str(), std::string(100, 'k'));
  EXPECT_TRUE(a.str().empty());
  b.clear();
  EXPECT_TRUE(b.str().empty());
}

}  // namespace
