#include <gtest/gtest.h>

#include <string>

#include "otherlib/otherlib.hpp"

namespace {

using namespace std::string_literals;

// RFC 4231, test cases 1, 2 and 4.
TEST(SignSha256, MatchesRfc4231) {
  static const struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"s,
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  };
  for (const auto& c : cases) EXPECT_EQ(otherlib::SignSha256(c.key, c.data), c.mac);
}

}  // namespace
