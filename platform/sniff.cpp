#include "platform/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

using namespace std::string_view_literals;

enum class Rule {
  Html,    // case-insensitive marker after white space, then a blank or ">"
  Masked,  // (data & mask) == pattern, byte by byte
  Exact,   // data begins with pattern
  Mp4,     // an "ftyp" box naming an "mp4" brand
};

struct Signature {
  Rule rule;
  std::string_view pattern;
  std::string_view mask;  // Masked only; as long as pattern
  bool skipSpace;         // Masked only: match after leading white space
  std::string_view type;
};

constexpr Signature html(std::string_view marker) {
  return {Rule::Html, marker, {}, true, "text/html; charset=utf-8"};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {Rule::Exact, pattern, {}, false, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Rule::Masked, pattern, mask, false, type};
}

// The order is the WHATWG MIME Sniffing standard's, with the font rows after
// audio and video and the archive rows last; the first match wins.
constexpr std::array signatures = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    Signature{Rule::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),

    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),

    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),

    masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    Signature{Rule::Mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),

    // Embedded OpenType: any 34 bytes, then the magic "LP".
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),

    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    // RAR 1.5 to 4 and RAR 5, as RAR's own documentation gives them.
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00" "asm"sv, "application/wasm"),
};

constexpr bool isSpace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0C' || b == '\r' || b == ' ';
}

constexpr bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

constexpr unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool matchesHtml(std::string_view marker, std::string_view data) {
  if (data.size() < marker.size() + 1) return false;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    unsigned char b = at(data, i);
    // Letters of the marker are upper case; fold the data's letters to them.
    if (at(marker, i) >= 'A' && at(marker, i) <= 'Z') b &= 0xDF;
    if (b != at(marker, i)) return false;
  }
  const unsigned char end = at(data, marker.size());
  return end == ' ' || end == '>';
}

bool matchesMasked(std::string_view pattern, std::string_view mask, std::string_view data) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((at(data, i) & at(mask, i)) != at(pattern, i)) return false;
  }
  return true;
}

std::uint32_t bigEndian32(std::string_view data) {
  return std::uint32_t{at(data, 0)} << 24 | std::uint32_t{at(data, 1)} << 16 |
         std::uint32_t{at(data, 2)} << 8 | std::uint32_t{at(data, 3)};
}

// The first box must be "ftyp", fit in the data, and list "mp4" as its major
// brand or as one of its compatible brands (the minor version at 12 is not a
// brand).
bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t start = 8; start < boxSize; start += 4) {
    if (start == 12) continue;
    if (data.substr(start, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Signature& sig, std::string_view data, std::string_view afterSpace) {
  switch (sig.rule) {
    case Rule::Html:
      return matchesHtml(sig.pattern, afterSpace);
    case Rule::Masked:
      return matchesMasked(sig.pattern, sig.mask, sig.skipSpace ? afterSpace : data);
    case Rule::Exact:
      return data.substr(0, sig.pattern.size()) == sig.pattern;
    case Rule::Mp4:
      return matchesMp4(data);
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, SniffWindow);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSpace(at(data, firstNonSpace))) ++firstNonSpace;
  const std::string_view afterSpace = data.substr(firstNonSpace);

  for (const Signature& sig : signatures) {
    if (matches(sig, data, afterSpace)) return sig.type;
  }
  for (const char b : afterSpace) {
    if (isBinary(static_cast<unsigned char>(b))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool IsFontContentType(std::string_view type) noexcept {
  return type.starts_with("font/") || type == "application/vnd.ms-fontobject";
}

}  // namespace platform
