// The origin parser. Any text is refused with a sentence or taken; what is
// taken is serialised in ASCII, without a default port, with a host that is
// a name of this machine when its scheme is http, and parses back to itself
// unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/origin.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "origin fuzzer: %s: input \"%.*s\": %s\n", what, static_cast<int>(text.size()), text.data(),
               detail.c_str());
  std::abort();
}

bool printableAscii(std::string_view text) {
  for (const char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = service::parseSiteOrigin(text);
  if (parsed.err) return 0;
  const service::SiteOrigin& origin = parsed.value;
  if (!printableAscii(origin.serialised)) fail("serialised form not printable ASCII", text, origin.serialised);
  if (origin.scheme != "https" && origin.scheme != "http") fail("scheme", text, origin.scheme);
  if (origin.port < 1 || origin.port > 65535) fail("port", text, std::to_string(origin.port));
  const int defaultPort = origin.scheme == "https" ? 443 : 80;
  const std::string expected = origin.scheme + "://" + origin.asciiHost +
                               (origin.port == defaultPort ? "" : ":" + std::to_string(origin.port));
  if (origin.serialised != expected) fail("serialised form not made of its parts", text, origin.serialised);
  if (origin.asciiHost.empty() || origin.unicodeHost.empty()) fail("empty host", text, origin.serialised);
  for (const char c : origin.asciiHost)
    if (c >= 'A' && c <= 'Z') fail("host not in lower case", text, origin.asciiHost);
  if (origin.scheme == "http" && origin.asciiHost != "localhost" && origin.asciiHost != "[::1]" &&
      !origin.asciiHost.starts_with("127."))
    fail("http for a host of another machine", text, origin.asciiHost);

  const auto again = service::parseSiteOrigin(origin.serialised);
  if (again.err) fail("serialised form refused", text, again.err.text);
  if (again.value.serialised != origin.serialised || again.value.unicodeHost != origin.unicodeHost)
    fail("serialised form parses to another", text, again.value.serialised);
  return 0;
}
