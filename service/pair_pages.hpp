#pragma once

// The HTML of the pairing pages. Everything they show that comes from a
// request or the pairings file is escaped here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "service/origin.hpp"
#include "service/pairings.hpp"

namespace service {

// A fresh nonce for one page's script and style: 32 hexadecimal digits
// from the system's random source, empty when it fails.
[[nodiscard]] std::string pageNonce();

// The headers of every HTML reply of the pairing pages: its type, a policy
// that runs only the page's own script and style and forbids framing, and
// no caching or referrer. No cross-origin headers.
void setPageHeaders(platform::Headers& headers, std::string_view nonce);

struct ConsentView {
  SiteOrigin site;
  std::string token;           // for the page's one grant or deny
  std::size_t fontFiles = 0;   // counted without opening a file
  bool fontFilesAll = true;    // false when the count was cut short
  std::string blocked;         // why no grant can be made now; empty when one can
};
[[nodiscard]] std::string consentPage(const ConsentView& view, std::string_view nonce);

// The page for an origin that cannot be paired: what was asked, and why.
[[nodiscard]] std::string refusedOriginPage(std::string_view asked, std::string_view why, std::string_view nonce);

struct SitesView {
  std::vector<PairedSite> sites;
  std::string fault;  // the file's, or why pairing is not available; shown first
  std::string token;  // for the page's one removal
};
[[nodiscard]] std::string sitesPage(const SitesView& view, std::string_view nonce);

// The origin as a person reads it: its host in Unicode form.
[[nodiscard]] std::string unicodeOrigin(const SiteOrigin& site);

// "1 font file", "12,345 font files".
[[nodiscard]] std::string fontFilesText(std::size_t count);

// A Unix time as its date in UTC, "2027-01-03".
[[nodiscard]] std::string isoDate(std::int64_t unixSeconds);

}  // namespace service
