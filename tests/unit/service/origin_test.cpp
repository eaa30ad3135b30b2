/*
 * Checks parseSiteOrigin against two tables: texts it must take, with the parts it must give for
 * them, and texts it must refuse, with a word that the error must contain. An accepted text is
 * reduced to one serialised form, and parsing that form again must give it back unchanged. The
 * last test sets the length limit, which holds for the text given and for its ASCII form alike.
 */
#include "service/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using service::parseSiteOrigin;

// Expected forms are those Chromium and Firefox give as location.origin for
// the same address (ASCII forms checked with idn2 --no-tr46 and --tr46n).
struct Accepted {
  std::string_view text;
  // The scheme, the ASCII host and the port, the last only where it is not the scheme's default:
  // 443 is dropped after https and 80 after http.
  std::string_view serialised;
  // An IPv6 address keeps its brackets here and in the Unicode form.
  std::string_view asciiHost;
  // The same as the ASCII form unless a label is punycode; then it is the decoded label, even if
  // the text came in as punycode.
  std::string_view unicodeHost;
  // Always filled in, with the scheme's default where the text names no port.
  int port;
};

const Accepted accepted[] = {
    {"https://app.example", "https://app.example", "app.example", "app.example", 443},
    {"https://app.example:8443", "https://app.example:8443", "app.example", "app.example", 8443},
    {"https://app.example:443", "https://app.example", "app.example", "app.example", 443},
    {"https://APP.Example", "https://app.example", "app.example", "app.example", 443},
    {"HTTPS://app.example", "https://app.example", "app.example", "app.example", 443},
    {"https://app.example:65535", "https://app.example:65535", "app.example", "app.example", 65535},
    {"https://a:1", "https://a:1", "a", "a", 1},
    {"https://under_score.example", "https://under_score.example", "under_score.example", "under_score.example", 443},
    // Hyphens where IDNA 2008 would refuse them, as browsers take them.
    {"https://-edge-.example", "https://-edge-.example", "-edge-.example", "-edge-.example", 443},
    {"https://ab--cd.example", "https://ab--cd.example", "ab--cd.example", "ab--cd.example", 443},
    {"https://b\xc3\xbc" "cher.example", "https://xn--bcher-kva.example", "xn--bcher-kva.example",
     "b\xc3\xbc" "cher.example", 443},
    {"https://B\xc3\x9c" "CHER.example:8443", "https://xn--bcher-kva.example:8443", "xn--bcher-kva.example",
     "b\xc3\xbc" "cher.example", 8443},
    {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example", "xn--bcher-kva.example",
     "b\xc3\xbc" "cher.example", 443},
    {"https://XN--BCHER-KVA.example", "https://xn--bcher-kva.example", "xn--bcher-kva.example",
     "b\xc3\xbc" "cher.example", 443},
    // u followed by a combining diaeresis: composed first.
    {"https://bu\xcc\x88" "cher.example", "https://xn--bcher-kva.example", "xn--bcher-kva.example",
     "b\xc3\xbc" "cher.example", 443},
    // Non-transitional, as browsers now are: sharp s stays itself.
    {"https://fa\xc3\x9f.de", "https://xn--fa-hia.de", "xn--fa-hia.de", "fa\xc3\x9f.de", 443},
    // Full-width letters and the ideographic full stop map to ASCII.
    {"https://\xef\xbd\x85\xef\xbd\x98\xe3\x80\x82" "com", "https://ex.com", "ex.com", "ex.com", 443},
    // An emoji host: refused by IDNA 2008, reached by browsers.
    {"https://\xe2\x98\x95.example", "https://xn--53h.example", "xn--53h.example", "\xe2\x98\x95.example", 443},
    {"https://xn--53h.example", "https://xn--53h.example", "xn--53h.example", "\xe2\x98\x95.example", 443},
    {"https://1.2.3.4", "https://1.2.3.4", "1.2.3.4", "1.2.3.4", 443},
    {"https://0.0.0.0:8000", "https://0.0.0.0:8000", "0.0.0.0", "0.0.0.0", 8000},
    {"https://[2001:db8::1]", "https://[2001:db8::1]", "[2001:db8::1]", "[2001:db8::1]", 443},
    {"https://[2001:DB8:0:0:0:0:0:1]:8443", "https://[2001:db8::1]:8443", "[2001:db8::1]", "[2001:db8::1]", 8443},
    // One zero piece is not shortened; the first of two equal runs is.
    {"https://[1:0:2:3:4:5:6:7]", "https://[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]", 443},
    {"https://[1:0:0:2:0:0:3:4]", "https://[1::2:0:0:3:4]", "[1::2:0:0:3:4]", "[1::2:0:0:3:4]", 443},
    {"https://[::ffff:1.2.3.4]", "https://[::ffff:102:304]", "[::ffff:102:304]", "[::ffff:102:304]", 443},
    {"https://[::]", "https://[::]", "[::]", "[::]", 443},
    {"http://localhost", "http://localhost", "localhost", "localhost", 80},
    {"http://LOCALHOST:3000", "http://localhost:3000", "localhost", "localhost", 3000},
    {"http://localhost:80", "http://localhost", "localhost", "localhost", 80},
    {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1", "127.0.0.1", 8080},
    {"http://127.255.3.4", "http://127.255.3.4", "127.255.3.4", "127.255.3.4", 80},
    {"http://[::1]:5173", "http://[::1]:5173", "[::1]", "[::1]", 5173},
    {"http://[0:0:0:0:0:0:0:1]", "http://[::1]", "[::1]", "[::1]", 80},
    {"https://localhost", "https://localhost", "localhost", "localhost", 443},
};

// Every row is parsed twice, first as given and then in the form that came out, so a row also
// proves that its serialised form is accepted.
TEST(SiteOrigin, AcceptsWhatABrowserSendsInItsSerialisedForm) {
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parseSiteOrigin(c.text);
    // The parts are compared only after a parse without error; a failure here prints the parser's
    // reason and ends the test.
    ASSERT_FALSE(parsed.err) << parsed.err.text;
    EXPECT_EQ(parsed.value.serialised, c.serialised);
    // The expected scheme is cut from the serialised form up to its first colon, so https is
    // compared without the colon.
    EXPECT_EQ(parsed.value.scheme, std::string(c.serialised.substr(0, c.serialised.find(':'))));
    EXPECT_EQ(parsed.value.asciiHost, c.asciiHost);
    EXPECT_EQ(parsed.value.unicodeHost, c.unicodeHost);
    EXPECT_EQ(parsed.value.port, c.port);
    // What it gives is what it takes back unchanged, as the file needs.
    const auto again = parseSiteOrigin(parsed.value.serialised);
    ASSERT_FALSE(again.err) << again.err.text;
    EXPECT_EQ(again.value.serialised, parsed.value.serialised);
  }
}

// Only a word of the reason is fixed, so that the sentences can be reworded without touching the
// table. The search respects case.
struct Refused {
  std::string_view text;
  std::string_view why;  // a word the sentence must hold
};

const Refused refused[] = {
    {"", "empty"},
    {"null", "null"},
    {"file://", "scheme"},
    {"ftp://app.example", "scheme"},
    {"ws://localhost", "scheme"},
    {"https:app.example", "https://"},
    {"//app.example", "https://"},
    {"app.example", "https://"},
    {"https://app.example/", "path"},
    {"https://app.example/x", "path"},
    {"https://app.example\\", "path"},
    {"https://app.example?", "query"},
    {"https://app.example#top", "fragment"},
    {"https://user@app.example", "user"},
    {"https://user:pw@app.example", "user"},
    {"https://", "empty"},
    {"https://:8443", "empty"},
    {"https://app.example:", "port"},
    {"https://app.example:0", "port"},
    {"https://app.example:65536", "port"},
    {"https://app.example:08443", "port"},
    {"https://app.example:+1", "port"},
    {"https://app.example:1x", "port"},
    {"https://app.example:99999999999999999999", "port"},
    {"https://app.example:80:80", "port"},
    {" https://app.example", "space"},
    {"https://app.example ", "space"},
    {"https://app .example", "space"},
    {"https://app.example\n", "control"},
    {"https://app\t.example", "control"},
    {"https://app\x7f.example", "control"},
    {std::string_view("https://app\0.example", 20), "control"},
    {"https://app%2eexample", "character"},
    {"https://%61pp.example", "character"},
    {"https://a<b.example", "character"},
    {"https://a^b.example", "character"},
    {"https://app.example.", "empty label"},
    {"https://.app.example", "empty label"},
    {"https://app..example", "empty label"},
    {"https://\xef\xbc\x8e" "app.example", "empty label"},
    // Punycode that decodes to nothing valid, or not to itself.
    {"https://xn--zz.example", "punycode"},
    {"https://xn--abc-.example", "punycode"},
    {"https://xn--.example", "punycode"},
    {"https://xn--a.example", "punycode"},
    // Labels that decode to what the mapping would change: an upper-case
    // letter, a full-width one, a joiner.
    {"https://xn--wca.example", "punycode"},
    {"https://xn--mi7c.example", "punycode"},
    {"https://xn--ab-m1t.example", "punycode"},
    // Bytes that are not UTF-8, and names IDNA refuses.
    {"https://\xff\xfe.example", "valid"},
    {"https://b\xc3.example", "valid"},
    {"https://a\xe2\x80\x8d" "b.example", "valid"},
    // Forms browsers read as IPv4 addresses but write otherwise.
    {"https://127.1", "IPv4"},
    {"https://1.2.3", "IPv4"},
    {"https://0x7f.0.0.1", "IPv4"},
    {"https://0x7f000001", "IPv4"},
    {"https://2130706433", "IPv4"},
    {"https://127.000.0.1", "IPv4"},
    {"https://01.2.3.4", "IPv4"},
    {"https://256.0.0.1", "IPv4"},
    {"https://1.2.3.4.5", "IPv4"},
    {"https://app.example.0x", "IPv4"},
    {"https://app.1", "IPv4"},
    {"https://[::1", "IPv6"},
    {"https://[]", "IPv6"},
    {"https://[::1]x", "IPv6"},
    {"https://[::1]:", "port"},
    {"https://[1::2::3]", "IPv6"},
    {"https://[::1%25eth0]", "IPv6"},
    {"https://[fe80::1%eth0]", "IPv6"},
    {"https://[1.2.3.4]", "IPv6"},
    {"https://[app.example]", "IPv6"},
    // http is for this machine only.
    {"http://app.example", "this machine"},
    {"http://localhost.app.example", "this machine"},
    {"http://sub.localhost", "this machine"},
    {"http://128.0.0.1", "this machine"},
    {"http://10.0.0.1", "this machine"},
    {"http://[::2]", "this machine"},
    {"http://[::ffff:127.0.0.1]", "this machine"},
    {"http://127.1", "IPv4"},
};

// Each row must fail, and for the stated reason; a refusal on other grounds would mean that the
// check the row is there for did not act.
TEST(SiteOrigin, RefusesAnythingElseSayingWhy) {
  for (const Refused& c : refused) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parseSiteOrigin(c.text);
    // A text wrongly taken is printed in its serialised form, which shows how it was read.
    ASSERT_TRUE(parsed.err) << "taken as " << parsed.value.serialised;
    EXPECT_NE(parsed.err.text.find(c.why), std::string::npos) << parsed.err.text;
  }
}

TEST(SiteOrigin, RefusesTextFarLongerThanAnyHost) {
  // 8 characters of scheme and 1016 of host make 1024, the longest text that is taken; one more
  // letter below is refused. The host is a single label, so labels have no shorter limit of their
  // own.
  const std::string longest = "https://" + std::string(1016, 'a');
  EXPECT_FALSE(parseSiteOrigin(longest).err);
  // Short enough in Unicode, too long in ASCII, where it would be stored.
  std::string unicode = "https://\xc3\xbc";
  // 10 bytes at the start and 300 times 3 make 910, within the limit. In ASCII each of the 301
  // labels starts with xn-- and has at least one more character, so with the dots and the scheme
  // the text has at least 1505 + 300 + 8 = 1813.
  for (int i = 0; i < 300; ++i) unicode += ".\xc3\xbc";
  // Makes sure that the text as given is short enough, so that only the length of the ASCII form
  // can be what is refused.
  ASSERT_LT(unicode.size(), 1024u);
  for (const std::string& text : {longest + "a", unicode}) {
    const auto parsed = parseSiteOrigin(text);
    ASSERT_TRUE(parsed.err) << parsed.value.serialised.size();
    EXPECT_NE(parsed.err.text.find("too long"), std::string::npos) << parsed.err.text;
  }
}

}  // namespace
