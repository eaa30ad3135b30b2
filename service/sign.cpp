#include "service/sign.hpp"

#include <openssl/crypto.h>

#include <ctime>
#include <limits>
#include <string>

#include "otherlib/otherlib.hpp"
#include "platform/query.hpp"
#include "service/pairings.hpp"

namespace service {

namespace {

constexpr std::string_view signWrong = "sign wrong";

}  // namespace

std::int64_t parseTimestamp(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Accumulate toward the sign's side so that the minimum is reachable.
  std::int64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (overflow) continue;
    if (!negative && value > (max - digit) / 10) overflow = true;
    if (negative && value < (min + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + (negative ? -digit : digit);
  }
  if (overflow) return negative ? min : max;
  return value;
}

namespace {

// What a signed request claims: the text its signature covers, and the
// signature as sent.
struct Claim {
  std::string message;  // path, t, r
  std::string s;
};

platform::Error readClaim(const platform::Request& request, std::int64_t now, Claim& claim) {
  const std::int64_t t = parseTimestamp(platform::QueryValue(request.rawQuery, "t"));
  // Compared against bounds around now, so a t near the 64-bit limits
  // cannot overflow the difference.
  if (t == 0 || t < now - allowedClockSkew || t > now + allowedClockSkew) return {"time wrong"};

  const std::string r = platform::QueryValue(request.rawQuery, "r");
  if (r.empty()) return {"rand wrong"};

  claim.message = request.path + std::to_string(t) + r;
  claim.s = platform::QueryValue(request.rawQuery, "s");
  return {};
}

bool signedWith(const Claim& claim, std::string_view key) {
  const std::string expected = otherlib::SignSha256(key, claim.message);
  return !expected.empty() && claim.s.size() == expected.size() &&
         CRYPTO_memcmp(claim.s.data(), expected.data(), claim.s.size()) == 0;
}

}  // namespace

platform::Error sign(const platform::Request& request, std::string_view key, std::int64_t now) {
  Claim claim;
  if (auto err = readClaim(request, now, claim)) return err;
  if (!signedWith(claim, key)) return {std::string(signWrong)};
  return {};
}

platform::Error sign(const platform::Request& request, std::string_view key) {
  return sign(request, key, static_cast<std::int64_t>(std::time(nullptr)));
}

platform::Error checkSignature(const platform::Request& request, const Settings& settings, std::int64_t now) {
  Claim claim;
  if (auto err = readClaim(request, now, claim)) return err;
  // Either key signs; the site's is tried first, so that a request of a
  // paired site costs one HMAC, as one signed with the signing key does. A
  // request without an Origin is never a paired site's, and costs no look-up.
  if (!request.origin.empty() && settings.pairings != nullptr) {
    const auto key = settings.pairings->keyFor(request.origin);
    if (key && signedWith(claim, *key)) return {};
  }
  if (!signedWith(claim, settings.signingKey)) return {std::string(signWrong)};
  return {};
}

platform::Error checkSignature(const platform::Request& request, const Settings& settings) {
  return checkSignature(request, settings, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace service
