#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace service {

// A web site as a browser names it in an Origin header.
struct SiteOrigin {
  // The serialised origin, as a browser sends it: "https://" or "http://",
  // the host in lower case and its ASCII form, and ":port" unless the port
  // is the scheme's default ("https://xn--bcher-kva.example:8443").
  std::string serialised;
  std::string scheme;       // "https" or "http"
  std::string asciiHost;    // "xn--bcher-kva.example"; an IPv6 address in brackets
  std::string unicodeHost;  // "bücher.example", for people; asciiHost when it has no Unicode form
  int port = 0;             // the port meant, the default one included (443)
};

// Reads text as a serialised origin that may be paired: "https://host" or
// "https://host:port", or the same with "http://" for a host of this
// machine ("localhost", an address of 127.0.0.0/8, "[::1]"). A host that
// is not in ASCII form is turned into it by IDNA 2008 (with the UTS #46
// mapping browsers apply), so "https://Bücher.example" gives the same
// origin as its ASCII form. Refused, with a sentence saying why: "null",
// any other scheme, userinfo, a path (a trailing "/" too), a query or
// fragment, an empty or invalid host (punycode that does not decode to
// itself, a percent-escape, an empty label), a port outside 1 to 65535 or
// not in decimal digits without a leading zero, whitespace or a control
// character anywhere, more than 1,024 bytes in either form. An address
// that browsers read as IPv4 ("127.1", "0x7f.0.0.1") is taken only as the
// four decimal numbers they write it as; an IPv6 address is written as
// browsers write it ("[0:0::1]" gives "[::1]"). ASCII labels keep what
// browsers allow beyond IDNA 2008 ("_", hyphens at either end).
[[nodiscard]] platform::Result<SiteOrigin> parseSiteOrigin(std::string_view text);

}  // namespace service
