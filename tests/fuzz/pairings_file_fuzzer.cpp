// The reading of the pairings file. Any text is refused with a sentence
// that names the file and never holds a key of it, or read as at most the
// most sites there may be, each once, whose lines written back are the
// text itself: the format has one spelling.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "service/origin.hpp"
#include "service/pairings.hpp"

namespace {

constexpr std::string_view path = "/state/fontbridge/pairings";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "pairings file fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string hexOf(std::string_view bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
  }
  return hex;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether the fault quotes any run of 32 hex digits from the text.
bool quotesAKey(std::string_view text, const std::string& fault) {
  for (std::size_t i = 0; i + 32 <= text.size(); ++i) {
    bool key = true;
    for (std::size_t j = i; j < i + 32 && key; ++j) key = isHex(text[j]);
    if (key && fault.find(text.substr(i, 32)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const service::Pairings::State state = service::parsePairings(text, path);
  if (!state.fault.empty()) {
    if (!state.sites.empty()) fail("sites kept beside a fault", state.fault);
    if (state.fault.find(path) == std::string::npos) fail("fault does not name the file", state.fault);
    if (quotesAKey(text, state.fault)) fail("fault quotes a key", state.fault);
    return 0;
  }
  if (state.sites.size() > service::MaxPairedSites) fail("too many sites", std::to_string(state.sites.size()));
  std::set<std::string> origins;
  std::string written;
  for (const service::PairedSite& site : state.sites) {
    if (!origins.insert(site.origin).second) fail("a site twice", site.origin);
    const auto parsed = service::parseSiteOrigin(site.origin);
    if (parsed.err || parsed.value.serialised != site.origin) fail("an origin that is not serialised", site.origin);
    if (site.key.size() != 16) fail("a key not of 16 bytes", site.origin);
    if (site.pairedAt < 0) fail("a negative time", site.origin);
    written += site.origin + " " + hexOf(site.key) + " " + std::to_string(site.pairedAt) + "\n";
  }
  if (written != text) fail("text read is not the text of its sites", written);
  return 0;
}
