// Query decoding and the request signature. Any raw query gets one of the
// four answers; a query built by percent-encoding chosen pairs decodes back
// to them; a correctly signed query is accepted exactly while its time stamp
// is within the allowed skew.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "otherlib/otherlib.hpp"
#include "platform/query.hpp"
#include "service/sign.hpp"

namespace {

constexpr std::int64_t now = 1700000000;
const std::string key = "0123456789abcdef";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "query fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes text for a query; a blank becomes "+" or "%20" as chosen.
std::string encode(std::string_view text, bool blankAsPlus) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

void checkRawQuery(const std::string& path, const std::string& rawQuery) {
  const platform::Request request{"GET", path, rawQuery};
  const platform::Error err = service::sign(request, key, now);
  if (err && err.text != "time wrong" && err.text != "rand wrong" && err.text != "sign wrong")
    fail("unexpected refusal", err.text);
  if (err) return;
  // Accepted: the pieces it was accepted on must be what the rule asks for.
  const std::int64_t t = service::parseTimestamp(platform::QueryValue(rawQuery, "t"));
  const std::string r = platform::QueryValue(rawQuery, "r");
  if (t == 0 || t < now - service::allowedClockSkew || t > now + service::allowedClockSkew)
    fail("accepted a time stamp out of range", rawQuery);
  if (r.empty()) fail("accepted an empty r", rawQuery);
  if (platform::QueryValue(rawQuery, "s") != otherlib::SignSha256(key, path + std::to_string(t) + r))
    fail("accepted a wrong signature", rawQuery);
}

void checkRoundTrip(FuzzedDataProvider& in) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::string> first;
  const auto count = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeRandomLengthString(16);
    std::string value = in.ConsumeRandomLengthString(32);
    first.emplace(name, value);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  const bool blankAsPlus = in.ConsumeBool();
  std::string query;
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += encode(name, blankAsPlus) + "=" + encode(value, blankAsPlus);
  }
  for (const auto& [name, value] : first) {
    if (name.empty()) continue;  // an empty name is never looked up
    if (platform::QueryValue(query, name) != value) fail("round trip lost a value", query);
  }
}

void checkSignedQuery(FuzzedDataProvider& in, const std::string& path) {
  const auto offset = in.ConsumeIntegralInRange<std::int64_t>(-20, 20);
  const std::string r = in.ConsumeRandomLengthString(40);
  const bool plusSign = in.ConsumeBool();
  const std::int64_t t = now + offset;
  const std::string s = otherlib::SignSha256(key, path + std::to_string(t) + r);
  const std::string query = "t=" + std::string(plusSign ? "%2B" : "") + std::to_string(t) + "&r=" + encode(r, true) +
                            "&s=" + s + "&fn=" + encode(in.ConsumeRandomLengthString(20), false);
  const platform::Error err = service::sign({"GET", path, query}, key, now);
  const char* expected = r.empty() ? "rand wrong" : "";
  if (offset < -service::allowedClockSkew || offset > service::allowedClockSkew) expected = "time wrong";
  if (err.text != expected) fail("signed query answered wrongly", query + " -> " + err.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string whole(reinterpret_cast<const char*>(data), size);
  checkRawQuery("/font/version", whole);
  FuzzedDataProvider in(data, size);
  const std::string path = in.ConsumeBool() ? "/font/list" : "/" + in.ConsumeRandomLengthString(12);
  checkRawQuery(path, in.ConsumeRandomLengthString(256));
  checkRoundTrip(in);
  checkSignedQuery(in, path);
  return 0;
}
