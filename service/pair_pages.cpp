/*
 * Builds the HTML of the pairing pages as strings, from templates and from views that the caller
 * has filled. Each page is filled in two steps: its own template gives the main part, then page()
 * sets that into the shared shell with the style, the data and the script. Templates take values
 * as they are, so text from outside is escaped before it reaches filled() or page(). The same
 * nonce has to go to setPageHeaders and to the page function, or the browser refuses the page's
 * script and style.
 */
#include "pair_pages.hpp"

#include <ctime>
#include <initializer_list>
#include <utility>

#include "pages.hpp"
#include "platform/hex.hpp"
#include "platform/html.hpp"
#include "platform/json.hpp"
#include "service/random.hpp"

namespace service {

namespace {

using Fill = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// template with each "@NAME@" of fill replaced by its value, in one pass,
// so that nothing a value holds is ever read as a placeholder.
std::string filled(std::string_view text, Fill fill) {
  std::string out;
  out.reserve(text.size() * 2);
  while (!text.empty()) {
    const auto at = text.find('@');
    // With no '@' left, at is npos and this appends the whole rest before the loop ends.
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at);
    const auto end = text.find('@', 1);
    bool replaced = false;
    if (end != std::string_view::npos) {
      const auto name = text.substr(1, end - 1);
      for (const auto& [key, value] : fill) {
        if (key != name) continue;
        out.append(value);
        // The text starts at the opening '@' here, so end + 1 drops the name and both of its
        // signs.
        text.remove_prefix(end + 1);
        replaced = true;
        break;
      }
    }
    // A '@' that opens no known name is kept, and only that one sign is consumed, so the next '@'
    // may still open a placeholder: with TITLE in fill, "a@b @TITLE@" first tries the name "b ",
    // keeps the '@', and then replaces TITLE.
    if (!replaced) {
      out.push_back('@');
      text.remove_prefix(1);
    }
  }
  return out;
}

// The data a page's script reads, as a JSON object of strings; the JSON
// writer escapes "<", ">" and "&", so it cannot end its script block.
std::string pageData(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string json = "{";
  for (const auto& [name, value] : members) {
    if (json.size() > 1) json.push_back(',');
    platform::AppendJsonString(json, name);
    json.push_back(':');
    platform::AppendJsonString(json, value);
  }
  json.push_back('}');
  return json;
}

// The pages but the sites page itself end with a way to it.
constexpr std::string_view sitesLink = "<footer><a href=\"/pair/sites\">Sites paired with fontbridge</a></footer>\n";

// The title, main and footer are inserted as HTML and data as JSON, none of them escaped here.
std::string page(std::string_view title, std::string_view main, std::string_view data, std::string_view script,
                 std::string_view nonce, std::string_view footer = sitesLink) {
  return filled(pages::pageHtml, {{"TITLE", title},
                                  {"FOOTER", footer},
                                  {"NONCE", nonce},
                                  {"CSS", pages::pairCss},
                                  {"MAIN", main},
                                  {"DATA", data},
                                  {"SCRIPT", script}});
}

// What a page shows of text from a request, at most: enough for any origin
// that can be paired.
constexpr std::size_t MaxShownBytes = 300;

std::string siteItem(const PairedSite& site) {
  const auto parsed = parseSiteOrigin(site.origin);
  // A stored origin that does not parse is still listed, as it stands, so that it can be seen and
  // removed.
  const std::string shown = parsed.err ? site.origin : unicodeOrigin(parsed.value);
  const std::string escaped = platform::EscapeHtml(site.origin);
  const std::string date = isoDate(site.pairedAt);
  // The data attribute carries the stored origin, not the Unicode form shown, because
  // Pairings::remove compares byte for byte with what is stored.
  std::string item = "<li data-origin=\"" + escaped + "\"><span class=\"unicode\">" + platform::EscapeHtml(shown) + "</span>";
  if (shown != site.origin) item += "<span class=\"ascii\">" + escaped + "</span>";
  item += "<span class=\"date\">paired <time datetime=\"" + date + "\">" + date + "</time></span>";
  item += "<button class=\"remove\" type=\"button\" aria-label=\"Remove " + platform::EscapeHtml(shown) +
          "\">Remove</button></li>\n";
  return item;
}

}  // namespace

std::string pageNonce() { return platform::HexLower(randomBytes(16)); }

void setPageHeaders(platform::Headers& headers, std::string_view nonce) {
  const std::string n(nonce);
  headers.set("Content-Type", "text/html; charset=utf-8");
  // What is not named here falls under default-src 'none', so a page that gains an image or a font
  // needs a directive for it. The last three directives do not fall back to default-src and have
  // to be spelled out.
  headers.set("Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
                                             "'; connect-src 'self'; form-action 'none'; base-uri 'none'; "
                                             "frame-ancestors 'none'");
  headers.set("X-Frame-Options", "DENY");
  headers.set("Cache-Control", "no-store");
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("X-Content-Type-Options", "nosniff");
}

std::string consentPage(const ConsentView& view, std::string_view nonce) {
  const std::string unicode = unicodeOrigin(view.site);
  const std::string site = platform::EscapeHtml(unicode);
  std::string ascii;
  if (unicode != view.site.serialised)
    ascii = "<span id=\"site-ascii\" class=\"ascii\">" + platform::EscapeHtml(view.site.serialised) + "</span>";
  // A full count of 1 gives "1 font file is installed."; a count cut short at 12345 gives "At
  // least 12,345 font files are installed."
  const std::string faces = (view.fontFilesAll ? "" : "At least ") + fontFilesText(view.fontFiles) +
                            (view.fontFiles == 1 ? " is" : " are") + " installed.";
  const std::string message = platform::EscapeHtml(view.blocked);
  const std::string main = filled(pages::consentHtml,
                                  {{"SITE", site}, {"SITE_ASCII", ascii}, {"FACES", faces}, {"MESSAGE", message}});
  // The data takes the raw values, since pageData does its own escaping; the HTML-escaped ones
  // would reach the script with entities in them.
  const std::string data =
      pageData({{"origin", view.site.serialised}, {"token", view.token}, {"blocked", view.blocked}});
  return page("Let " + site + " use your fonts?", main, data, pages::consentJs, nonce);
}

std::string refusedOriginPage(std::string_view asked, std::string_view why, std::string_view nonce) {
  // The text is cut before it is escaped, so the cut never falls inside an entity; the limit
  // counts bytes of the request, not of the page.
  std::string shown(asked.substr(0, MaxShownBytes));
  if (asked.size() > MaxShownBytes) shown += "…";
  if (asked.empty()) shown = "(no address given)";
  const std::string main = filled(pages::refusedHtml, {{"SITE", platform::EscapeHtml(shown)}, {"WHY", platform::EscapeHtml(why)}});
  return page("This address cannot be paired", main, "{}", "", nonce);
}

std::string sitesPage(const SitesView& view, std::string_view nonce) {
  std::string fault;
  if (!view.fault.empty()) fault = "<p id=\"fault\" role=\"alert\">" + platform::EscapeHtml(view.fault) + "</p>\n";
  std::string sites;
  if (view.sites.empty()) {
    sites = "<p id=\"empty\">No site is paired.</p>\n";
  } else {
    sites = "<ul class=\"sites\">\n";
    for (const PairedSite& site : view.sites) sites += siteItem(site);
    sites += "</ul>\n";
  }
  const std::string main = filled(pages::sitesHtml, {{"FAULT", fault}, {"SITES", sites}});
  return page("Sites that may use your fonts", main, pageData({{"token", view.token}}), pages::sitesJs, nonce, "");
}

std::string unicodeOrigin(const SiteOrigin& site) {
  // The port, when the serialised form has one, follows the ASCII host.
  const std::size_t hostEnd = site.scheme.size() + 3 + site.asciiHost.size();
  const std::string_view port =
      hostEnd <= site.serialised.size() ? std::string_view(site.serialised).substr(hostEnd) : std::string_view();
  return site.scheme + "://" + site.unicodeHost + std::string(port);
}

std::string fontFilesText(std::size_t count) {
  std::string digits = std::to_string(count);
  // Commas go in from the right, so the positions still to come do not shift: "1234567" becomes
  // "1234,567", then "1,234,567".
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + (count == 1 ? " font file" : " font files");
}

std::string isoDate(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // The pairings file may hold any count of seconds up to 64 bits, and gmtime_r fails when the
  // year does not fit an int.
  if (gmtime_r(&t, &tm) == nullptr) return "an unknown date";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return std::string(text, n);
}

}  // namespace service
