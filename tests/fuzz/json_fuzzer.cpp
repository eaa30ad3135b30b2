// The JSON writer: whatever the bytes, the output is one JSON string literal
// (RFC 8259), it decodes to the input with each byte that does not begin a
// valid UTF-8 sequence read as U+FFFD, and it holds none of the characters
// that must stay escaped for pages ("<", ">", "&", U+2028, U+2029, controls).
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view out) {
  std::fprintf(stderr, "json fuzzer: %s: %.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Decoded {
  std::uint32_t codePoint;
  std::size_t size;
};

// The well-formed UTF-8 sequence at the start of s (Unicode table 3-7): no
// overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Decoded> decodeUtf8(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t size;
  std::uint32_t cp;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  if (s.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return std::nullopt;
    cp = cp << 6 | (b & 0x3F);
  }
  return Decoded{cp, size};
}

std::string expectedText(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (const auto d = decodeUtf8(in)) {
      out.append(in.substr(0, d->size));
      in.remove_prefix(d->size);
    } else {
      appendUtf8(out, 0xFFFD);
      in.remove_prefix(1);
    }
  }
  return out;
}

std::optional<std::uint32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
  if (ec != std::errc{} || end != s.data() + 4) return std::nullopt;
  return v;
}

// Decodes lit, which must be exactly one JSON string literal, to UTF-8.
std::string decodeJsonString(std::string_view lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') fail("not a string literal", lit);
  std::string_view s = lit.substr(1, lit.size() - 2);
  std::string out;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == '"') fail("unescaped quote", lit);
    if (c < 0x20) fail("raw control character", lit);
    if (c == '<' || c == '>' || c == '&') fail("raw <, > or &", lit);
    if (c != '\\') {
      const auto d = decodeUtf8(s);
      if (!d) fail("invalid UTF-8 in output", lit);
      if (d->codePoint == 0x2028 || d->codePoint == 0x2029) fail("raw line or paragraph separator", lit);
      out.append(s.substr(0, d->size));
      s.remove_prefix(d->size);
      continue;
    }
    if (s.size() < 2) fail("dangling backslash", lit);
    const char e = s[1];
    s.remove_prefix(2);
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: fail("unknown escape", lit);
    }
    auto cp = hex4(s);
    if (!cp) fail("bad \\u escape", lit);
    if (s.substr(0, 4).find_first_of("ABCDEF") != std::string_view::npos) fail("upper-case \\u escape", lit);
    s.remove_prefix(4);
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') fail("lone high surrogate", lit);
      const auto lowHalf = hex4(s.substr(2));
      if (!lowHalf || *lowHalf < 0xDC00 || *lowHalf > 0xDFFF) fail("bad surrogate pair", lit);
      s.remove_prefix(6);
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lowHalf - 0xDC00);
    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
      fail("lone low surrogate", lit);
    }
    appendUtf8(out, *cp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Appending keeps what was there.
  std::string out = "[";
  platform::AppendJsonString(out, in);
  if (out.front() != '[') fail("prefix lost", out);
  const std::string_view literal = std::string_view(out).substr(1);
  if (decodeJsonString(literal) != expectedText(in)) fail("decodes to something else", literal);

  FuzzedDataProvider provider(data, size);
  const auto v = provider.ConsumeIntegral<std::int64_t>();
  std::string number;
  platform::AppendJsonInt(number, v);
  std::int64_t back = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), back);
  if (ec != std::errc{} || end != number.data() + number.size() || back != v || number.starts_with('+') ||
      (number.size() > 1 && (number[0] == '0' || number.starts_with("-0"))))
    fail("integer not in plain decimal", number);
  return 0;
}
