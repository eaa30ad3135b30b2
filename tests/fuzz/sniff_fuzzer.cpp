// The content sniffer looks at no more than 512 bytes, always names a type
// that can stand in a header, and gives the font types exactly for the font
// signatures when no earlier row can match.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sniff.hpp"

namespace {

using namespace std::string_view_literals;

[[noreturn]] void fail(const char* what, std::string_view type) {
  std::fprintf(stderr, "sniff fuzzer: %s: '%.*s'\n", what, static_cast<int>(type.size()), type.data());
  std::abort();
}

struct FontRow {
  std::string_view magic;
  std::string_view type;
};

constexpr FontRow fontRows[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},   {"OTTO"sv, "font/otf"},   {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},              {"wOF2"sv, "font/woff2"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const std::string_view type = platform::DetectContentType(data);

  if (type.empty()) fail("no type", type);
  for (const char c : type)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("control character in type", type);
  if (data.size() > 512 && platform::DetectContentType(data.substr(0, 512)) != type)
    fail("looked past 512 bytes", type);

  // A font signature at the start wins over everything after it in the
  // table; none of the rows before the font rows can match these bytes
  // (they start with 00, "O", "t" or "w" and hold no byte-order mark, and
  // byte 34 is forced away from "L").
  for (const auto& row : fontRows) {
    if (!data.starts_with(row.magic)) continue;
    std::string probe(data.substr(0, 512));
    if (probe.size() > 34) probe[34] = 'x';
    const std::string_view got = platform::DetectContentType(probe);
    if (got != row.type) fail("font signature not recognised", got);
  }
  return 0;
}
