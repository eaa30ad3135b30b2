#include "service/origin.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace service {
namespace {

// Far beyond any host a browser names (253 ASCII bytes, ports of five
// digits), so that hostile text costs nothing before it is refused.
constexpr std::size_t MaxOriginBytes = 1024;

// What libidn2 hands back is released with free().
using IdnText = std::unique_ptr<char, platform::Free<&std::free>>;

platform::Error refuse(std::string_view why) { return {std::string(why)}; }

bool isAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Characters a browser never lets into a host name; "%" among them, since
// an escape in a host would name another host than the one shown.
bool forbiddenInHost(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view forbidden = "\"#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::vector<std::string_view> splitLabels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// Deviation characters are the ones the two forms of the mapping treat
// apart (ß, final sigma, the zero-width joiners): with one of them, the
// transitional form would name another host than a browser does.
bool hasDeviation(std::string_view text) {
  constexpr std::array<std::string_view, 4> deviations = {"\xc3\x9f", "\xcf\x82", "\xe2\x80\x8c", "\xe2\x80\x8d"};
  for (const std::string_view d : deviations)
    if (text.find(d) != std::string_view::npos) return true;
  return false;
}

// The ASCII form of a Unicode or punycode label. IDNA 2008 with the UTS #46
// mapping, non-transitional as browsers apply it; for symbols IDNA 2008
// disallows but browsers' UTS #46 admits (an emoji host), the transitional
// form, which maps as the other does when there is no deviation character.
platform::Result<std::string> toAscii(const std::string& text) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  IdnText owned(out);
  if (rc == IDN2_DISALLOWED && !hasDeviation(text)) {
    out = nullptr;
    rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    owned.reset(out);
  }
  if (rc != IDN2_OK || !owned)
    return {{}, refuse(std::string("its host is not a valid name (") + idn2_strerror(rc) + ")")};
  return {std::string(owned.get()), {}};
}

std::optional<std::string> toUnicode(const std::string& ascii) {
  char* out = nullptr;
  const int rc = idn2_to_unicode_8z8z(ascii.c_str(), &out, 0);
  IdnText owned(out);
  if (rc != IDN2_OK || !owned) return std::nullopt;
  return std::string(owned.get());
}

// A punycode label stands for itself only when it decodes and encodes back
// to the same text: an invalid one, or one that decodes to plain ASCII or
// to nothing, names no host a browser would reach.
platform::Error checkPunycode(const std::string& label) {
  const std::optional<std::string> decoded = toUnicode(label);
  if (!decoded || decoded->empty() || isAscii(*decoded))
    return refuse("its host holds a label \"" + label + "\" that is not valid punycode");
  platform::Result<std::string> again = toAscii(*decoded);
  if (again.err || again.value != label)
    return refuse("its host holds a label \"" + label + "\" that is not valid punycode");
  return {};
}

// A dotted quad exactly as a browser writes it: four decimal numbers of at
// most 255 with no leading zero.
bool isDottedQuad(std::string_view host, std::array<int, 4>* parts) {
  const std::vector<std::string_view> labels = splitLabels(host);
  if (labels.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view p = labels[i];
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int value = 0;
    for (const char c : p) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    (*parts)[i] = value;
  }
  return true;
}

// Browsers read a host whose last label is a number (decimal, or hex after
// "0x") as an IPv4 address, in forms like "127.1" or "0x7f.0.0.1".
bool endsInNumber(std::string_view host) {
  const std::string_view last = splitLabels(host).back();
  if (last.empty()) return false;
  std::string_view digits = last;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    digits.remove_prefix(2);
    for (const char c : digits)
      if (!isHex(c)) return false;
    return true;
  }
  for (const char c : digits)
    if (!isDigit(c)) return false;
  return true;
}

// An IPv6 address in the form browsers serialise it: lower-case hex without
// leading zeros, the first longest run of two or more zero pieces as "::".
std::string serialiseIpv6(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  std::size_t bestStart = 8, bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (out.size() > 1 && out.back() != ':') out += ':';
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
  }
  return out + "]";
}

struct Host {
  std::string ascii;
  std::string unicode;
  bool local = false;  // a name of this machine, which may be paired over http
};

platform::Result<Host> parseIpv6(std::string_view bracketed) {
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<std::uint8_t, 16> bytes{};
  if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1)
    return {{}, refuse("its host is not a valid IPv6 address")};
  Host host;
  host.ascii = serialiseIpv6(bytes);
  host.unicode = host.ascii;
  host.local = host.ascii == "[::1]";
  return {std::move(host), {}};
}

platform::Result<Host> parseHost(std::string_view text) {
  if (text.empty()) return {{}, refuse("its host is empty")};
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return {{}, refuse("its host is not a valid IPv6 address")};
    return parseIpv6(text);
  }
  for (const char c : text)
    if (forbiddenInHost(static_cast<unsigned char>(c)))
      return {{}, refuse("its host holds a character no host name may hold")};

  std::string ascii;
  for (const std::string_view label : splitLabels(text)) {
    if (label.empty()) return {{}, refuse("its host has an empty label (a dot at an end, or two together)")};
    std::string part;
    if (isAscii(label)) {
      // Plain ASCII labels only lose their case, as in every browser; the
      // stricter rules of IDNA 2008 (hyphens, lengths) are not theirs.
      for (const char c : label) part.push_back(lower(c));
      if (part.starts_with("xn--"))
        if (platform::Error err = checkPunycode(part)) return {{}, std::move(err)};
    } else {
      platform::Result<std::string> mapped = toAscii(std::string(label));
      if (mapped.err) return {{}, std::move(mapped.err)};
      part = std::move(mapped.value);
      // The mapping may itself yield dots (full-width ones, say).
      for (const std::string_view piece : splitLabels(part)) {
        if (piece.empty()) return {{}, refuse("its host has an empty label (a dot at an end, or two together)")};
        if (piece.starts_with("xn--"))
          if (platform::Error err = checkPunycode(std::string(piece))) return {{}, std::move(err)};
      }
    }
    if (!ascii.empty()) ascii.push_back('.');
    ascii += part;
  }
  for (const char c : ascii)
    if (forbiddenInHost(static_cast<unsigned char>(c)))
      return {{}, refuse("its host holds a character no host name may hold")};

  Host host;
  if (endsInNumber(ascii)) {
    std::array<int, 4> parts{};
    if (!isDottedQuad(ascii, &parts))
      return {{}, refuse("its host is an IPv4 address not written as four decimal numbers of 0 to 255")};
    host.local = parts[0] == 127;
    host.unicode = ascii;
  } else {
    host.local = ascii == "localhost";
    host.unicode = toUnicode(ascii).value_or(ascii);
  }
  host.ascii = std::move(ascii);
  return {std::move(host), {}};
}

// Decimal digits of 1 to 65535, without a leading zero, as browsers write
// a port.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

}  // namespace

platform::Result<SiteOrigin> parseSiteOrigin(std::string_view text) {
  if (text.empty()) return {{}, refuse("it is empty")};
  if (text.size() > MaxOriginBytes) return {{}, refuse("it is too long to be a site's address")};
  if (text == "null") return {{}, refuse("it is \"null\", the origin of a page that has none (a file, a sandbox)")};
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return {{}, refuse("it holds a space or a control character")};

  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return {{}, refuse("it does not start with https:// or http://")};
  std::string scheme;
  for (const char c : text.substr(0, colon)) scheme.push_back(lower(c));
  if (scheme != "https" && scheme != "http")
    return {{}, refuse("its scheme is \"" + scheme + "\"; only https, and http for this machine, may be paired")};

  const std::string_view authority = text.substr(colon + 3);
  if (const std::size_t at = authority.find_first_of("/?#\\"); at != std::string_view::npos) {
    if (authority[at] == '?') return {{}, refuse("it has a query; an origin ends after its host and port")};
    if (authority[at] == '#') return {{}, refuse("it has a fragment; an origin ends after its host and port")};
    return {{}, refuse("it has a path (a trailing \"/\" too); an origin ends after its host and port")};
  }
  if (authority.find('@') != std::string_view::npos)
    return {{}, refuse("it names a user or password; an origin has none")};

  std::string_view hostText = authority;
  std::optional<std::string_view> portText;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, refuse("its host is not a valid IPv6 address")};
    hostText = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {{}, refuse("its host is not a valid IPv6 address")};
      portText = rest.substr(1);
    }
  } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
    hostText = authority.substr(0, c);
    portText = authority.substr(c + 1);
  }

  const int defaultPort = scheme == "https" ? 443 : 80;
  int port = defaultPort;
  if (portText) {
    const std::optional<int> parsed = parsePort(*portText);
    if (!parsed) return {{}, refuse("its port is not a number from 1 to 65535 written without leading zeros")};
    port = *parsed;
  }

  platform::Result<Host> host = parseHost(hostText);
  if (host.err) return {{}, std::move(host.err)};
  if (scheme == "http" && !host.value.local)
    return {{}, refuse("it uses http for a host that is not this machine; only localhost, 127.0.0.0/8 and [::1] may")};

  SiteOrigin origin;
  origin.scheme = scheme;
  origin.port = port;
  origin.serialised = scheme + "://" + host.value.ascii;
  if (port != defaultPort) origin.serialised += ":" + std::to_string(port);
  // The ASCII form may be longer than the text: it too must parse again.
  if (origin.serialised.size() > MaxOriginBytes) return {{}, refuse("it is too long to be a site's address")};
  origin.asciiHost = std::move(host.value.ascii);
  origin.unicodeHost = std::move(host.value.unicode);
  return {std::move(origin), {}};
}

}  // namespace service
