/*
 * Drives the pairing routes through their handlers, without a server: a consent page for a site,
 * the grant or denial its script posts, the status a site asks for, and the page that lists sites
 * and removes them. The usual path is to fetch a page, take the token from its data block and post
 * it back with the origin; a token serves once and for one purpose. Each test has its own pairings
 * file, token store and settings, and the router is built over those settings. Refusals are
 * checked twice over, by the reply and by what the pairings hold afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "otherlib/otherlib.hpp"
#include "platform/http.hpp"
#include "service/pair_tokens.hpp"
#include "service/pairings.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"

namespace {

using namespace std::chrono_literals;

// The same number is spelled out in ownOrigin and in several hosts, origins and expected bodies
// below, which have to change along with it.
constexpr std::uint16_t port = 31248;
const std::string ownOrigin = "http://127.0.0.1:31248";
const std::string app = "https://app.example";
const std::string anotherUser = "this service runs for another user\n";
// The first three answer GET and HEAD, the last three POST.
const char* const allRoutes[] = {"/pair", "/pair/sites", "/pair/status", "/pair/grant", "/pair/deny", "/pair/remove"};

// Gives an empty string for a file that cannot be opened. The tests compare the result with text
// that is not empty, so a file that vanished fails them.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A request as a browser on this machine, run by the service's own user,
// sends it to the service's loopback port.
platform::Request pageRequest(std::string path, std::string query = {}, std::string method = "GET") {
  // Starts as a request that passes the checks on user and host; a test then spoils the one thing
  // it is about. No Origin is set, as a browser sends none when it opens a page by its address.
  platform::Request request{std::move(method), std::move(path), std::move(query)};
  request.host = "127.0.0.1:" + std::to_string(port);
  request.localPort = port;
  request.peerUser = static_cast<std::uint32_t>(geteuid());
  return request;
}

// A page's own POST, as its script sends it.
platform::Request formRequest(std::string path, const std::string& origin, const std::string& token) {
  auto request = pageRequest(std::move(path), {}, "POST");
  request.origin = ownOrigin;
  request.secFetchSite = "same-origin";
  // The origin goes in without percent-encoding, which works as long as it holds no ampersand,
  // plus or percent sign, as the origins used here do not.
  request.body = "origin=" + origin + "&token=" + token;
  return request;
}

// The value of a page's data block member, which the pages' scripts read.
std::string pageData(const std::string& html, const std::string& member) {
  // Takes the text up to the next quote just as it stands in the page, without undoing JSON
  // escapes. The search is limited to the data block, so the same name elsewhere in the page does
  // not match. A missing block, a missing member and an empty value all give an empty string.
  const std::regex pattern("\"" + member + "\":\"([^\"]*)\"");
  std::smatch match;
  const auto start = html.find("id=\"page-data\">");
  if (start == std::string::npos) return {};
  const std::string data = html.substr(start, html.find("</script>", start) - start);
  return std::regex_search(data, match, pattern) ? match[1].str() : std::string();
}

// GoogleTest makes a new object for each test, so pairings, tokens and files do not carry over
// from one test to the next.
class PairRoutes : public ::testing::Test {
 protected:
  // Four files, of which three are fonts: the consent page must count 3, so the text file shows
  // that not everything in a font directory is counted.
  void SetUp() override {
    fonts.file("user/a.ttf");
    fonts.file("user/sub/b.otf");
    fonts.file("system/c.ttc");
    fonts.file("system/notes.txt", "not a font");
    findfonttest::setFontDirectories({fonts.path("user/"), fonts.path("system/")});
    settings.signingKey = "0123456789abcdef";
    settings.pairings = &pairings;
    settings.tokens = &tokens;
  }

  // Picks the route by path alone and calls its handler directly. A wrong method, a foreign user
  // or an oversized body is therefore refused by the handler itself, since no server in front of
  // it acts on the route's needs. An unknown path fails the test and gives back the recorder
  // untouched.
  platform::ReplyRecorder call(const platform::Request& request) {
    platform::ReplyRecorder reply(request.method == "HEAD");
    const platform::Route* route = router.find(request.path);
    EXPECT_NE(route, nullptr) << request.path;
    if (route != nullptr) route->handler(reply, request);
    return reply;
  }

  // The token of a freshly served page: the consent page's for origin, or
  // the sites page's.
  std::string consentToken(const std::string& origin) {
    // Loads the page anew on every call, so each caller gets a token that has not been used.
    const auto reply = call(pageRequest("/pair", "origin=" + origin));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return pageData(reply.body, "token");
  }
  std::string sitesToken() { return pageData(call(pageRequest("/pair/sites")).body, "token"); }

  // Asks as the site would, with its Origin on the request. Any body other than the exact positive
  // answer counts as not paired.
  bool paired(const std::string& origin) {
    auto request = pageRequest("/pair/status");
    request.origin = origin;
    const auto reply = call(request);
    EXPECT_EQ(reply.status, 200);
    return reply.body == "{\"paired\":true}";
  }

  findfonttest::TempTree fonts;
  // Must be declared before pairings, whose path is taken from it.
  findfonttest::TempTree state;
  // The fontbridge directory does not exist at first; tests that write the file themselves have to
  // create it.
  service::Pairings pairings{state.path("fontbridge/pairings")};
  service::PairTokens tokens;
  service::Settings settings;
  // Built before SetUp has filled the settings, and one test changes them later still. The
  // handlers therefore have to look at this object when they are called and must not work from a
  // copy made here.
  platform::Router router = service::makeRoutes(settings);
};

TEST_F(PairRoutes, RegisteredWithWhatTheyNeed) {
  for (const char* path : allRoutes) {
    SCOPED_TRACE(path);
    const platform::Route* route = router.find(path);
    ASSERT_NE(route, nullptr);
    // The handlers compare the peer's user, so each route has to ask for it to be found out.
    EXPECT_TRUE(route->needs.peerUser);
    const bool post = std::string_view(path) == "/pair/grant" || std::string_view(path) == "/pair/deny" ||
                      std::string_view(path) == "/pair/remove";
    // Only the posts read a body; the pages and the status allow none.
    EXPECT_EQ(route->needs.bodyLimit, post ? service::PairBodyLimit : 0u);
  }
  EXPECT_EQ(service::PairBodyLimit, 4096u);
}

// Every route answers only this user's own processes, at a loopback name.
TEST_F(PairRoutes, RefuseOtherUsersAndOtherHosts) {
  // Each entry spoils one property of a request that is otherwise in order. The host must be a
  // loopback name together with the very port the request came in on, so a right name with no port
  // or with the next port is refused as well.
  const struct {
    const char* name;
    std::function<void(platform::Request&)> change;
    const char* want;  // the start of the body
  } cases[] = {
      {"another user", [](platform::Request& r) { r.peerUser = static_cast<std::uint32_t>(geteuid() + 1); },
       "this service runs for another user\n"},
      {"an unknown peer", [](platform::Request& r) { r.peerUser.reset(); }, "this service runs for another user\n"},
      {"a rebound name", [](platform::Request& r) { r.host = "fonts.example:31248"; }, "this page is served only"},
      {"another port", [](platform::Request& r) { r.host = "127.0.0.1:31249"; }, "this page is served only"},
      {"no port", [](platform::Request& r) { r.host = "localhost"; }, "this page is served only"},
      {"no host", [](platform::Request& r) { r.host.clear(); }, "this page is served only"},
      {"a host with a path", [](platform::Request& r) { r.host = "127.0.0.1:31248/x"; }, "this page is served only"},
  };
  for (const char* path : allRoutes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ", " + c.name);
      const bool post = std::string_view(path).find("grant") != std::string_view::npos ||
                        std::string_view(path).find("deny") != std::string_view::npos ||
                        std::string_view(path).find("remove") != std::string_view::npos;
      // Posts carry a valid token, so that nothing but the change below can be the cause of the
      // refusal.
      auto request = post ? formRequest(path, app, tokens.issue(app)) : pageRequest(path, "origin=" + app);
      c.change(request);
      const auto reply = call(request);
      EXPECT_EQ(reply.status, 403);
      // A search for the last occurrence that may start no later than 0 finds the text only at the
      // very beginning.
      EXPECT_EQ(reply.body.rfind(c.want, 0), 0u) << reply.body;
      EXPECT_EQ(*reply.sent.get("Content-Type"), "text/plain; charset=utf-8");
      // Another user's refusal is readable from any origin, so a page moves
      // on to the next port; so is every refusal of the status.
      const bool crossOrigin = std::string_view(c.want).rfind("this service", 0) == 0 ||
                               std::string_view(path) == "/pair/status";
      // For example, a wrong host on /pair gives a refusal without the header, and the same host
      // on /pair/status gives one with it.
      EXPECT_EQ(reply.sent.get("Access-Control-Allow-Origin") != nullptr, crossOrigin);
    }
  }
  // Valid grants were among the refused requests, so an empty list shows that the checks come
  // before anything is stored.
  EXPECT_TRUE(pairings.state().sites.empty());
  // The counterpart to the refusals: localhost with the right port is as good as the numeric
  // address.
  auto local = pageRequest("/pair/status");
  local.host = "localhost:31248";
  EXPECT_EQ(call(local).status, 200);
}

TEST_F(PairRoutes, WrongMethodGets405WithAllow) {
  // The status refuses OPTIONS like any other wrong method.
  const struct {
    const char* path;
    const char* method;
    const char* allow;
  } cases[] = {
      {"/pair", "POST", "GET, HEAD"},        {"/pair/sites", "DELETE", "GET, HEAD"},
      {"/pair/status", "POST", "GET, HEAD"}, {"/pair/status", "OPTIONS", "GET, HEAD"},
      {"/pair/grant", "GET", "POST"},        {"/pair/deny", "HEAD", "POST"},
      {"/pair/remove", "PUT", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = call(pageRequest(c.path, "origin=" + app, c.method));
    EXPECT_EQ(reply.status, 405);
    ASSERT_NE(reply.sent.get("Allow"), nullptr);
    EXPECT_EQ(*reply.sent.get("Allow"), c.allow);
  }
  // HEAD is answered like GET on a page, as its Allow field promises.
  EXPECT_EQ(call(pageRequest("/pair", "origin=" + app, "HEAD")).status, 200);
}

TEST_F(PairRoutes, OriginsThatCannotBePairedGetAPageSayingSo) {
  // The values are percent-encoded as in a query. The last but one decodes to an address
  // containing an img tag, and the last is a parameter that is there but empty.
  const char* const cases[] = {
      "null", "file%3A%2F%2F%2Fhome", "https%3A%2F%2Fapp.example%2F", "https%3A%2F%2Fapp.example%2Fpath",
      "https%3A%2F%2Fuser%40app.example", "http%3A%2F%2Fapp.example", "https%3A%2F%2Fapp.example%3A0",
      "https%3A%2F%2F", "javascript%3Aalert(1)", "https%3A%2F%2F%3Cimg%20src%3Dx%3E.example", "",
  };
  for (const char* origin : cases) {
    SCOPED_TRACE(origin);
    const auto reply = call(pageRequest("/pair", "origin=" + std::string(origin)));
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("<h1>This address cannot be paired</h1>"), std::string::npos);
    // A page that refuses the address must offer nothing to allow.
    EXPECT_EQ(reply.body.find("id=\"allow\""), std::string::npos);
    EXPECT_EQ(reply.body.find("<img"), std::string::npos) << "the request's text unescaped";
  }
  // Leaving the parameter out gets a reason of its own, unlike an address that is there but cannot
  // be used.
  const auto missing = call(pageRequest("/pair"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("without the address"), std::string::npos);
}

TEST_F(PairRoutes, EveryHtmlReplyCarriesItsPolicyAndNoCrossOriginHeaders) {
  // The whole field has to match, so an added or loosened directive fails the test. The two groups
  // catch the nonce of the script and of the style.
  const std::regex policy(
      "default-src 'none'; script-src 'nonce-([0-9a-f]{32})'; style-src 'nonce-([0-9a-f]{32})'; "
      "connect-src 'self'; form-action 'none'; base-uri 'none'; frame-ancestors 'none'");
  std::vector<std::string> nonces;
  // The consent page is asked for twice, so that two replies to the same request can be shown to
  // carry different nonces. The one for null is the page that refuses an address.
  for (const auto& request : {pageRequest("/pair", "origin=" + app), pageRequest("/pair", "origin=null"),
                              pageRequest("/pair/sites"), pageRequest("/pair", "origin=" + app)}) {
    SCOPED_TRACE(request.path + "?" + request.rawQuery);
    const auto reply = call(request);
    // A missing field becomes a text that none of the expected values equals, so it fails the
    // comparison and is not read through a null pointer.
    const auto field = [&](const char* name) {
      const std::string* value = reply.sent.get(name);
      return value ? *value : std::string("(none)");
    };
    EXPECT_EQ(field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(field("X-Frame-Options"), "DENY");
    EXPECT_EQ(field("Cache-Control"), "no-store");
    EXPECT_EQ(field("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(field("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.sent.get("Access-Control-Allow-Origin"), nullptr);
    std::smatch match;
    const std::string csp = field("Content-Security-Policy");
    ASSERT_TRUE(std::regex_match(csp, match, policy)) << csp;
    EXPECT_EQ(match[1], match[2]);
    const std::string nonce = match[1];
    // The page's one script and one style carry it; nothing else runs.
    EXPECT_NE(reply.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_NE(reply.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    // The policy lets only scripts with the nonce run, so a handler written as an attribute would
    // be dead in the browser.
    EXPECT_EQ(std::regex_search(reply.body, std::regex(" on[a-z]+=")), false);
    EXPECT_FALSE(std::regex_search(reply.body, std::regex("@[A-Z_]+@"))) << "a placeholder left unfilled";
    // Every page but the sites page leads to it.
    EXPECT_EQ(reply.body.find("<a href=\"/pair/sites\">") != std::string::npos, request.path != "/pair/sites");
    for (const auto& earlier : nonces) EXPECT_NE(nonce, earlier);
    nonces.push_back(nonce);
  }
}

TEST_F(PairRoutes, ConsentPageNamesTheSiteInBothForms) {
  const struct {
    const char* name;
    std::string query;
    std::string unicode;
    std::string ascii;  // empty: the same as the Unicode form, not shown twice
    std::string origin;
  } cases[] = {
      {"ASCII host", "origin=https%3A%2F%2Fapp.example", "https://app.example", "", "https://app.example"},
      {"default port dropped", "origin=https%3A%2F%2Fapp.example%3A443", "https://app.example", "",
       "https://app.example"},
      {"internationalised host", "origin=https%3A%2F%2FB%C3%BCcher.example%3A8443", "https://bücher.example:8443",
       "https://xn--bcher-kva.example:8443", "https://xn--bcher-kva.example:8443"},
      {"ASCII form of an internationalised host", "origin=https%3A%2F%2Fxn--bcher-kva.example",
       "https://bücher.example", "https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"loopback http", "origin=http%3A%2F%2Flocalhost%3A8000", "http://localhost:8000", "", "http://localhost:8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call(pageRequest("/pair", c.query));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto& body = reply.body;
    EXPECT_NE(body.find("<span id=\"site\" class=\"unicode\">" + c.unicode + "</span>"), std::string::npos) << body;
    if (c.ascii.empty()) {
      EXPECT_EQ(body.find("id=\"site-ascii\""), std::string::npos);
    } else {
      EXPECT_NE(body.find("<span id=\"site-ascii\" class=\"ascii\">" + c.ascii + "</span>"), std::string::npos);
    }
    EXPECT_NE(body.find("see the fonts installed on this computer and use their files"), std::string::npos);
    // The walk's three font files; the text file is none.
    EXPECT_NE(body.find("<p id=\"faces\">3 font files are installed.</p>"), std::string::npos);
    // The button has to arrive disabled, so a click cannot grant anything before the page's script
    // has acted.
    EXPECT_NE(body.find("<button id=\"allow\" type=\"button\" class=\"primary\" disabled>Allow</button>"),
              std::string::npos);
    EXPECT_NE(body.find("<button id=\"deny\""), std::string::npos);
    EXPECT_NE(body.find("<p id=\"message\""), std::string::npos);
    EXPECT_NE(body.find("<a href=\"/pair/sites\">"), std::string::npos);
    EXPECT_EQ(pageData(body, "origin"), c.origin);
    // Empty means that nothing stands in the way of a grant.
    EXPECT_EQ(pageData(body, "blocked"), "");
    // The token belongs to the serialised origin and not to the text of the query: an address
    // given with port 443 gets a token that is good for the address without it.
    EXPECT_TRUE(tokens.redeem(pageData(body, "token"), c.origin));
  }
}

// Every check of the pages' posts, each on its own: a request that fails
// one is refused and stores nothing.
TEST_F(PairRoutes, GrantRefusedUnlessFromTheConsentPage) {
  // The token alone is as long as the limit, so the body with its field names is over it.
  const std::string longBody = "origin=" + app + "&token=" + std::string(service::PairBodyLimit, 'a');
  // Each change starts from a post that would succeed. The last two also fix the order of the
  // checks: the oversized body holds a false token and still gives 413, and the address null is
  // refused with 400 although the token was issued for another origin, so the address is read
  // before the token is compared.
  const struct {
    const char* name;
    std::function<void(platform::Request&, const std::string& token)> change;
    int status;
  } cases[] = {
      {"as sent by the page", [](platform::Request&, const std::string&) {}, 200},
      {"localhost origin",
       [](platform::Request& r, const std::string&) {
         r.origin = "http://localhost:31248";
         r.host = "localhost:31248";
       },
       200},
      {"no Sec-Fetch-Site", [](platform::Request& r, const std::string&) { r.secFetchSite.clear(); }, 200},
      {"another site's Origin", [](platform::Request& r, const std::string&) { r.origin = "https://evil.example"; },
       403},
      {"the site's own Origin", [&](platform::Request& r, const std::string&) { r.origin = app; }, 403},
      {"Origin null", [](platform::Request& r, const std::string&) { r.origin = "null"; }, 403},
      {"no Origin", [](platform::Request& r, const std::string&) { r.origin.clear(); }, 403},
      {"Origin of another port", [](platform::Request& r, const std::string&) { r.origin = "http://127.0.0.1:31249"; },
       403},
      {"two Origins", [](platform::Request& r, const std::string&) { r.origin = ownOrigin + ", " + ownOrigin; }, 403},
      {"cross-site", [](platform::Request& r, const std::string&) { r.secFetchSite = "cross-site"; }, 403},
      {"same-site", [](platform::Request& r, const std::string&) { r.secFetchSite = "same-site"; }, 403},
      {"a navigation", [](platform::Request& r, const std::string&) { r.secFetchSite = "none"; }, 403},
      {"no token", [&](platform::Request& r, const std::string&) { r.body = "origin=" + app; }, 403},
      {"a forged token",
       [&](platform::Request& r, const std::string&) { r.body = "origin=" + app + "&token=" + std::string(32, '0'); },
       403},
      {"the token in upper case",
       [&](platform::Request& r, const std::string& token) {
         std::string upper = token;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r.body = "origin=" + app + "&token=" + upper;
       },
       403},
      {"another origin's token",
       [&](platform::Request& r, const std::string&) {
         r.body = "origin=" + app + "&token=" + tokens.issue("https://evil.example");
       },
       403},
      {"the token for another origin",
       [](platform::Request& r, const std::string& token) { r.body = "origin=https://evil.example&token=" + token; },
       403},
      {"the sites page's token",
       [&](platform::Request& r, const std::string&) { r.body = "origin=" + app + "&token=" + tokens.issue("sites"); },
       403},
      {"an expired token",
       [&](platform::Request& r, const std::string&) {
         const auto issued = service::PairTokens::Clock::now() - service::PairTokenLifetime - 1s;
         r.body = "origin=" + app + "&token=" + tokens.issue(app, issued);
       },
       403},
      {"a body over the limit", [&](platform::Request& r, const std::string&) { r.body = longBody; }, 413},
      {"an origin that cannot be paired",
       [](platform::Request& r, const std::string& token) { r.body = "origin=null&token=" + token; }, 400},
  };
  // Takes a new token for every case, because a grant uses one up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the store after a case that was granted, so that the counts below belong to this
    // case alone. Removing a site that is not paired is no error, which the first round relies on.
    ASSERT_FALSE(pairings.remove(app));
    const std::string token = consentToken(app);
    auto request = formRequest("/pair/grant", app, token);
    c.change(request, token);
    const auto reply = call(request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The reply to a grant carries the key, so other origins must not be able to read it; the
    // refusals are held to the same rule.
    EXPECT_EQ(reply.sent.get("Access-Control-Allow-Origin"), nullptr);
    if (c.status == 200) {
      EXPECT_TRUE(std::regex_match(reply.body, std::regex(R"(\{"Key":"[0-9a-f]{32}","Port":31248,"Version":")" +
                                                          std::string(service::version) + "\"\\}")))
          << reply.body;
      EXPECT_EQ(pairings.state().sites.size(), 1u);
    } else {
      EXPECT_EQ(*reply.sent.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(pairings.state().sites.empty());
    }
  }
}

// Follows one key from the reply to the grant, through the store, to a signature that the service
// accepts for that site.
TEST_F(PairRoutes, GrantedKeySignsForItsSiteAndStatusSaysSo) {
  EXPECT_FALSE(paired(app));
  const std::string token = consentToken(app);
  const auto granted = call(formRequest("/pair/grant", app, token));
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(*granted.sent.get("Cache-Control"), "no-store");
  // The opening of the object up to the first character of the key is 8 characters long, and the
  // key follows as 32 hex digits.
  const std::string hexKey = granted.body.substr(8, 32);
  std::string key;
  // Turns each pair of digits into one byte, which gives the 16 raw bytes that the store holds and
  // that the signature is made with.
  for (std::size_t i = 0; i < 32; i += 2) key.push_back(static_cast<char>(std::stoi(hexKey.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(pairings.keyFor(app), key);

  EXPECT_TRUE(paired(app));
  EXPECT_FALSE(paired("https://evil.example"));
  // A request without an Origin belongs to no site and so is never paired.
  EXPECT_FALSE(paired(""));
  auto status = pageRequest("/pair/status");
  status.origin = app;
  const auto reply = call(status);
  EXPECT_EQ(*reply.sent.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(*reply.sent.get("Cache-Control"), "no-store");

  const std::string t = std::to_string(std::time(nullptr));
  // The signed text is the path, the time and the value of r, joined without separators. With the
  // Origin set, the signature has to hold under the key granted to that site; an empty error text
  // means that it does.
  platform::Request version{"GET", "/font/version",
                            "t=" + t + "&r=q&s=" + otherlib::SignSha256(key, "/font/version" + t + "q")};
  version.origin = app;
  EXPECT_EQ(service::checkSignature(version, settings).text, "");

  // The token went with the grant; a second grant takes a new page.
  EXPECT_EQ(call(formRequest("/pair/grant", app, token)).status, 403);
  const auto again = call(formRequest("/pair/grant", app, consentToken(app)));
  ASSERT_EQ(again.status, 200);
  // Pairing again replaces the key, and the site still has a single entry.
  EXPECT_NE(again.body.substr(8, 32), hexKey);
  EXPECT_EQ(pairings.state().sites.size(), 1u);
}

TEST_F(PairRoutes, DenyStoresNothingAndUsesTheToken) {
  const std::string token = consentToken(app);
  const auto denied = call(formRequest("/pair/deny", app, token));
  EXPECT_EQ(denied.status, 204);
  EXPECT_TRUE(denied.body.empty());
  EXPECT_TRUE(pairings.state().sites.empty());
  // Denying does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(pairings.path()));
  // A denial uses up the token, so the same page cannot grant afterwards.
  EXPECT_EQ(call(formRequest("/pair/grant", app, token)).status, 403);
  // Has a new, valid token, so the refusal comes from the cross-site mark alone.
  auto crossSite = formRequest("/pair/deny", app, consentToken(app));
  crossSite.secFetchSite = "cross-site";
  EXPECT_EQ(call(crossSite).status, 403);
}

TEST_F(PairRoutes, SitesPageListsAndRemoves) {
  const auto empty = call(pageRequest("/pair/sites"));
  EXPECT_NE(empty.body.find("<p id=\"empty\">"), std::string::npos);
  EXPECT_EQ(empty.body.find("id=\"fault\""), std::string::npos);

  ASSERT_EQ(call(formRequest("/pair/grant", app, consentToken(app))).status, 200);
  // A second site whose two forms differ, which must outlast the removal of the first.
  const std::string idn = "https://xn--bcher-kva.example";
  ASSERT_EQ(call(formRequest("/pair/grant", idn, consentToken(idn))).status, 200);
  const auto listed = call(pageRequest("/pair/sites"));
  const auto& body = listed.body;
  EXPECT_EQ(body.find("id=\"empty\""), std::string::npos);
  // The page gives the day in UTC, hence gmtime_r. The date takes 10 characters and the
  // terminator, which fit into 16.
  const std::string today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[16];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &tm));
  }();
  // Pins the whole row, since the page's script and its style depend on these attributes. There is
  // no ASCII line for this site because its two forms are the same.
  EXPECT_NE(body.find("<li data-origin=\"https://app.example\"><span class=\"unicode\">https://app.example</span>"
                      "<span class=\"date\">paired <time datetime=\"" + today + "\">" + today + "</time></span>"
                      "<button class=\"remove\" type=\"button\" aria-label=\"Remove https://app.example\">Remove"
                      "</button></li>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<li data-origin=\"" + idn + "\"><span class=\"unicode\">https://bücher.example</span>"
                      "<span class=\"ascii\">" + idn + "</span>"),
            std::string::npos);

  // A consent page's token removes nothing.
  EXPECT_EQ(call(formRequest("/pair/remove", app, consentToken(app))).status, 403);
  // Here the token is right and only the Origin is wrong.
  auto foreign = formRequest("/pair/remove", app, sitesToken());
  foreign.origin = "https://evil.example";
  EXPECT_EQ(call(foreign).status, 403);
  EXPECT_TRUE(paired(app));

  // This token is from the page loaded before the one above, so a newer token does not cancel an
  // earlier one that has not been used.
  const std::string token = pageData(body, "token");
  const auto removed = call(formRequest("/pair/remove", app, token));
  EXPECT_EQ(removed.status, 204);
  EXPECT_FALSE(paired(app));
  EXPECT_TRUE(paired(idn));
  EXPECT_EQ(call(formRequest("/pair/remove", idn, token)).status, 403) << "the page's token is used up";
}

TEST_F(PairRoutes, MalformedFileIsShownAndNeverOverwritten) {
  // The directory has to be made first, since opening a stream creates a file but no directories.
  std::filesystem::create_directories(std::filesystem::path(pairings.path()).parent_path());
  // A line is an origin, a key of 32 hex digits and a time in seconds. The first line is well
  // formed and the second is not; one bad line makes the whole file unusable, so even the site on
  // the good line does not count as paired.
  const std::string text = "https://app.example 00112233445566778899aabbccddeeff 1700000000\nnot a pairing\n";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // first request.
  std::ofstream(pairings.path(), std::ios::binary) << text;

  const auto sites = call(pageRequest("/pair/sites"));
  EXPECT_NE(sites.body.find("<p id=\"fault\""), std::string::npos);
  EXPECT_NE(sites.body.find(pairings.path()), std::string::npos);
  const auto consent = call(pageRequest("/pair", "origin=https%3A%2F%2Fother.example"));
  // The page is still served, with a reason and with a token, so the post below gets as far as the
  // file and is refused because of it.
  EXPECT_NE(pageData(consent.body, "blocked"), "");
  EXPECT_FALSE(paired(app));

  const auto grant = call(formRequest("/pair/grant", "https://other.example", pageData(consent.body, "token")));
  // 409 tells a fault in the stored state from a refused request, which gives 403.
  EXPECT_EQ(grant.status, 409);
  EXPECT_EQ(call(formRequest("/pair/remove", app, pageData(sites.body, "token"))).status, 409);
  // Neither the grant nor the removal may touch the file, so that what can still be read in it is
  // not lost.
  EXPECT_EQ(readFile(pairings.path()), text);
}

TEST_F(PairRoutes, TheSiteAfterTheLastIsRefused) {
  std::filesystem::create_directories(std::filesystem::path(pairings.path()).parent_path());
  {
    // The inner block closes the stream, and so writes out its buffer, before the file is read
    // below.
    std::ofstream out(pairings.path(), std::ios::binary);
    for (std::size_t i = 0; i < service::MaxPairedSites; ++i)
      out << "https://site" << i << ".example 00112233445566778899aabbccddeeff 1700000000\n";
  }
  // Shows that every line was accepted and the list is exactly full, not one short.
  ASSERT_EQ(pairings.state().sites.size(), service::MaxPairedSites);
  const std::string before = readFile(pairings.path());

  const auto consent = call(pageRequest("/pair", "origin=" + app));
  // The page already says what to do, before anything is posted.
  EXPECT_NE(pageData(consent.body, "blocked").find("remove one"), std::string::npos);
  const auto grant = call(formRequest("/pair/grant", app, pageData(consent.body, "token")));
  EXPECT_EQ(grant.status, 409);
  EXPECT_NE(grant.body.find("remove"), std::string::npos) << grant.body;
  EXPECT_EQ(readFile(pairings.path()), before);

  // A site paired already may pair again, and one removed makes room.
  const std::string first = "https://site0.example";
  EXPECT_EQ(pageData(call(pageRequest("/pair", "origin=" + first)).body, "blocked"), "");
  // Replaces the entry of a site that is listed, so the number stays at the limit. The removal
  // then brings it one below, and the last grant fills it again.
  EXPECT_EQ(call(formRequest("/pair/grant", first, consentToken(first))).status, 200);
  EXPECT_EQ(call(formRequest("/pair/remove", first, sitesToken())).status, 204);
  EXPECT_EQ(call(formRequest("/pair/grant", app, consentToken(app))).status, 200);
}

TEST_F(PairRoutes, WithoutAPlaceForTheFilePairingIsRefusedAndSaysWhy) {
  // Changed after the router was built, which works because the handlers use these settings at the
  // time of the call.
  settings.pairings = nullptr;
  settings.pairingRefused = "Pairing is not available: the home directory is unknown";
  const auto consent = call(pageRequest("/pair", "origin=" + app));
  // The page itself is no error: it opens and gives the reason in its text and in its data block.
  EXPECT_EQ(consent.status, 200);
  EXPECT_EQ(pageData(consent.body, "blocked"), settings.pairingRefused);
  EXPECT_NE(consent.body.find(settings.pairingRefused), std::string::npos);
  const auto grant = call(formRequest("/pair/grant", app, pageData(consent.body, "token")));
  // 503 and not 409, since there is no file at all, and not 403, since the token was good.
  EXPECT_EQ(grant.status, 503);
  EXPECT_EQ(grant.body, settings.pairingRefused + "\n");
  const auto sites = call(pageRequest("/pair/sites"));
  EXPECT_NE(sites.body.find("<p id=\"fault\" role=\"alert\">" + settings.pairingRefused), std::string::npos);
  // The status still answers, with a plain no.
  EXPECT_FALSE(paired(app));
}

}  // namespace
