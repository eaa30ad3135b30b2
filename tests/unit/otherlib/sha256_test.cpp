#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "otherlib/otherlib.hpp"

namespace {

// FIPS 180-2 appendix B, and the empty message; each also handed over in
// pieces, which must not change the digest.
TEST(Sha256, MatchesFips180AnyWayTheBytesArrive) {
  static const struct {
    std::string data, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 8));
    for (const std::size_t piece : {c.data.size() + 1, std::size_t{1}, std::size_t{7}}) {
      otherlib::Sha256 hash;
      for (std::size_t at = 0; at < c.data.size(); at += piece) hash.update(std::string_view(c.data).substr(at, piece));
      const auto digest = hash.hexDigest(64);
      ASSERT_FALSE(digest.err) << digest.err.text;
      EXPECT_EQ(digest.value, c.digest) << "in pieces of " << piece;
    }
  }
}

TEST(Sha256, GivesTheDigestsLeadingDigitsOnce) {
  otherlib::Sha256 hash;
  hash.update("abc");
  EXPECT_EQ(hash.hexDigest(7).value, "ba7816b");
  EXPECT_TRUE(hash.hexDigest(7).err) << "a spent hash gives no second digest";
}

}  // namespace
