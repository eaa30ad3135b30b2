#include "platform/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The standard reads a resource header of at most 512 bytes.
static_assert(platform::SniffWindow == 512);

// Signatures and expected types from the WHATWG MIME Sniffing standard
// (mimesniff.spec.whatwg.org, sections 6 and 7), one case per table row,
// plus the boundaries of the HTML, white-space and 512-byte rules.
TEST(DetectContentType, FollowsTheSignatureTableInOrder) {
  const std::string zeros34(34, '\0');
  const std::string text512(512, 'a');
  static const std::string_view html = "text/html; charset=utf-8";
  const struct {
    std::string name;
    std::string data;
    std::string_view type;
  } cases[] = {
      {"doctype", "<!DOCTYPE HTML><html>", html},
      {"html lower case", "<html>", html},
      {"head", "<HEAD>", html},
      {"script", "<script src=x>", html},
      {"iframe", "<IFRAME>", html},
      {"h1", "<h1>Title", html},
      {"div", "<div class=x>", html},
      {"font", "<font>", html},
      {"table", "<table>", html},
      {"a", "<a href=x>", html},
      {"style", "<style>", html},
      {"title", "<title>", html},
      {"b", "<b>", html},
      {"body", "<BODY>", html},
      {"br", "<br>", html},
      {"p", "<p>text", html},
      {"comment", "<!-- x -->", html},
      {"html after white space", " \t\r\n\x0C<HtMl>", html},
      {"marker without terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"marker at end of data", "<html", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf not after white space", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BMxxxx", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"aiff", "FORM\x00\x00\x00\x10" "AIFFCOMM"s, "audio/aiff"},
      {"mp3", "ID3\x03", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\x00\x00\x00\x10" "ftypmp42\x00\x00\x00\x00"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp41"s,
       "video/mp4"},
      {"mp4 minor version is no brand", "\x00\x00\x00\x10" "ftypisom" "mp42"s,
       "application/octet-stream"},
      {"mp4 box longer than data", "\x00\x00\x00\x20" "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"embedded opentype", std::string(34, 'x') + "LP" + "\x00\x00"s,
       "application/vnd.ms-fontobject"},
      {"truetype", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"collection", "ttcf\x00\x02\x00\x00"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "Hello, world\n\x1B[0m", "text/plain; charset=utf-8"},
      {"utf-8 text", "思源黑体", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x0B", "application/octet-stream"},
      {"binary byte 0x1F", "abc\x1F", "application/octet-stream"},
      // Fonts shorter than the header buffer arrive padded with zeros.
      {"short truetype padded", "\x00\x01\x00\x00"s + std::string(508, '\0'), "font/ttf"},
      {"'true' tag padded", "true\x00\x0A"s + std::string(506, '\0'), "application/octet-stream"},
      {"eot wins over truetype", "\x00\x01\x00\x00"s + zeros34.substr(4) + "LP", 
       "application/vnd.ms-fontobject"},
      {"only the first 512 bytes count", text512 + "\x00"s, "text/plain; charset=utf-8"},
      {"byte 512 is looked at", text512.substr(1) + "\x00"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::DetectContentType(c.data), c.type);
  }
}

}  // namespace
