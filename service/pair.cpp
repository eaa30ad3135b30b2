#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>

#include "gather/findfont.hpp"
#include "pair_pages.hpp"
#include "platform/hex.hpp"
#include "platform/json.hpp"
#include "platform/query.hpp"
#include "service/origin.hpp"
#include "service/pair_tokens.hpp"
#include "service/pairings.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"

namespace service {

namespace {

// What the sites page's token is bound to; the consent page's is bound to
// the origin it asks about, which never reads as this.
constexpr std::string_view sitesBinding = "sites";

constexpr std::string_view anotherUser = "this service runs for another user";

// A refusal in plain text. Those of /pair/status carry the cross-origin
// headers, so that a page looking for its service can read them; the
// pages' own requests are same-origin and get none.
void refuse(platform::ReplyWriter& writer, int status, std::string_view text, bool crossOrigin) {
  writer.header().set("Cache-Control", "no-store");
  if (crossOrigin) return errorReply(writer, text, status);
  plainReply(writer, text, status);
}

bool loopbackHost(const platform::Request& request) {
  const std::string port = ":" + std::to_string(request.localPort);
  return request.host == "127.0.0.1" + port || request.host == "localhost" + port;
}

bool ownOrigin(const platform::Request& request) {
  const std::string port = ":" + std::to_string(request.localPort);
  return request.origin == "http://127.0.0.1" + port || request.origin == "http://localhost" + port;
}

// The checks every pairing route makes first: the peer is this service's
// own user, the Host one of the loopback names (not a name that a DNS
// rebinding points here), the method the route's. False when it refused.
bool admitted(platform::ReplyWriter& writer, const platform::Request& request, bool post, bool crossOrigin) {
  if (!request.peerUser || *request.peerUser != geteuid()) {
    errorReply(writer, anotherUser, 403);
    return false;
  }
  if (!loopbackHost(request)) {
    const std::string port = std::to_string(request.localPort);
    refuse(writer, 403,
           "this page is served only as 127.0.0.1:" + port + " or localhost:" + port + ", not as " +
               (request.host.empty() ? "no host" : request.host),
           crossOrigin);
    return false;
  }
  const bool allowed = post ? request.method == "POST" : request.method == "GET" || request.method == "HEAD";
  if (!allowed) {
    writer.header().set("Allow", post ? "POST" : "GET, HEAD");
    refuse(writer, 405, "method " + request.method + " not allowed", crossOrigin);
    return false;
  }
  return true;
}

// The checks of a POST from one of the pages: it comes from the service's
// own origin, with its page's token for binding. Returns the form's origin
// field, or nothing when it refused.
std::optional<std::string> formFromPage(platform::ReplyWriter& writer, const platform::Request& request,
                                        const Settings& settings, bool boundToOrigin) {
  if (!admitted(writer, request, true, false)) return {};
  if (!ownOrigin(request) || (!request.secFetchSite.empty() && request.secFetchSite != "same-origin")) {
    refuse(writer, 403, "only fontbridge's own pages may send this request", false);
    return {};
  }
  // The HTTP layer refuses a longer body before it gets here.
  if (request.body.size() > PairBodyLimit) {
    refuse(writer, 413, "the request is too long", false);
    return {};
  }
  std::string origin = platform::QueryValue(request.body, "origin");
  const std::string token = platform::QueryValue(request.body, "token");
  std::string binding(sitesBinding);
  if (boundToOrigin) {
    auto site = parseSiteOrigin(origin);
    if (site.err) {
      refuse(writer, 400, site.err.text, false);
      return {};
    }
    origin = binding = std::move(site.value.serialised);
  }
  if (settings.tokens == nullptr || !settings.tokens->redeem(token, binding)) {
    refuse(writer, 403, "this page has expired or was used already: load it again", false);
    return {};
  }
  return origin;
}

// Whether a failure to change the file is the file's fault (a person must
// mend it, or remove a site) rather than the system's.
int changeFailureStatus(Pairings& pairings) {
  const auto state = pairings.state();
  return !state.fault.empty() || state.sites.size() >= MaxPairedSites ? 409 : 500;
}

void sendPage(platform::ReplyWriter& writer, int status, const std::string& nonce, const std::string& html) {
  setPageHeaders(writer.header(), nonce);
  writer.writeHeader(status);
  writer.write(html);
}

// Why origin cannot be paired now, as a sentence for the page; empty when
// it can.
std::string grantBlocked(const Settings& settings, const std::string& origin) {
  if (settings.pairings == nullptr) return settings.pairingRefused;
  const auto state = settings.pairings->state();
  if (!state.fault.empty()) return "No site can be paired until the pairings file is mended or removed: " + state.fault;
  if (state.sites.size() < MaxPairedSites) return {};
  for (const PairedSite& site : state.sites)
    if (site.origin == origin) return {};
  return std::to_string(MaxPairedSites) + " sites are paired already: remove one on the sites page first.";
}

}  // namespace

void getPairPage(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (!admitted(writer, request, false, false)) return;
  const std::string nonce = pageNonce();
  if (nonce.empty()) return refuse(writer, 500, "no random nonce for the page", false);
  const auto asked = platform::QueryFind(request.rawQuery, "origin");
  if (!asked)
    return sendPage(writer, 400, nonce,
                    refusedOriginPage("", "The page was opened without the address of the site that asks.", nonce));
  auto site = parseSiteOrigin(*asked);
  if (site.err) return sendPage(writer, 400, nonce, refusedOriginPage(*asked, site.err.text, nonce));

  ConsentView view;
  view.blocked = grantBlocked(settings, site.value.serialised);
  if (settings.tokens != nullptr) view.token = settings.tokens->issue(site.value.serialised);
  else if (view.blocked.empty()) view.blocked = settings.pairingRefused;
  view.site = std::move(site.value);
  // Counting the files walks the directories and opens none of them.
  const auto walked = findfont::List([&](const std::string&, const platform::DirectoryHandle&) {
    ++view.fontFiles;
    return true;
  });
  view.fontFilesAll = !walked;
  sendPage(writer, 200, nonce, consentPage(view, nonce));
}

void getPairSites(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (!admitted(writer, request, false, false)) return;
  const std::string nonce = pageNonce();
  if (nonce.empty()) return refuse(writer, 500, "no random nonce for the page", false);
  SitesView view;
  if (settings.pairings != nullptr) {
    auto state = settings.pairings->state();
    view.sites = std::move(state.sites);
    view.fault = std::move(state.fault);
  } else {
    view.fault = settings.pairingRefused;
  }
  if (settings.tokens != nullptr) view.token = settings.tokens->issue(sitesBinding);
  sendPage(writer, 200, nonce, sitesPage(view, nonce));
}

void postPairGrant(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  const auto origin = formFromPage(writer, request, settings, true);
  if (!origin) return;
  if (settings.pairings == nullptr) return refuse(writer, 503, settings.pairingRefused, false);
  const auto key = settings.pairings->grant(*origin, static_cast<std::int64_t>(std::time(nullptr)));
  if (key.err) return refuse(writer, changeFailureStatus(*settings.pairings), key.err.text, false);

  std::string body = "{\"Key\":";
  platform::AppendJsonString(body, platform::HexLower(key.value));
  body += ",\"Port\":";
  platform::AppendJsonInt(body, request.localPort);
  body += ",\"Version\":";
  platform::AppendJsonString(body, version);
  body += "}";
  setJsonContentType(writer.header());
  writer.header().set("Cache-Control", "no-store");
  writer.header().set("X-Content-Type-Options", "nosniff");
  writer.write(body);
}

void postPairDeny(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (!formFromPage(writer, request, settings, true)) return;
  writer.header().set("Cache-Control", "no-store");
  writer.writeHeader(204);
}

void postPairRemove(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  const auto origin = formFromPage(writer, request, settings, false);
  if (!origin) return;
  if (settings.pairings == nullptr) return refuse(writer, 503, settings.pairingRefused, false);
  if (auto err = settings.pairings->remove(*origin))
    return refuse(writer, changeFailureStatus(*settings.pairings), err.text, false);
  writer.header().set("Cache-Control", "no-store");
  writer.writeHeader(204);
}

void getPairStatus(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (!admitted(writer, request, false, true)) return;
  const bool paired =
      !request.origin.empty() && settings.pairings != nullptr && settings.pairings->keyFor(request.origin);
  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.header().set("Cache-Control", "no-store");
  writer.write(paired ? "{\"paired\":true}" : "{\"paired\":false}");
}

}  // namespace service
