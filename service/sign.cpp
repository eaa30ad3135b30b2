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

platform::Error sign(const platform::Request& request, std::string_view key, std::int64_t now) {
  const std::int64_t t = parseTimestamp(platform::QueryValue(request.rawQuery, "t"));
  // Compared against bounds around now, so a t near the 64-bit limits
  // cannot overflow the difference.
  if (t == 0 || t < now - allowedClockSkew || t > now + allowedClockSkew) return {"time wrong"};

  const std::string r = platform::QueryValue(request.rawQuery, "r");
  if (r.empty()) return {"rand wrong"};

  const std::string expected = otherlib::SignSha256(key, request.path + std::to_string(t) + r);
  const std::string s = platform::QueryValue(request.rawQuery, "s");
  if (expected.empty() || s.size() != expected.size() ||
      CRYPTO_memcmp(s.data(), expected.data(), s.size()) != 0)
    return {std::string(signWrong)};
  return {};
}

platform::Error sign(const platform::Request& request, std::string_view key) {
  return sign(request, key, static_cast<std::int64_t>(std::time(nullptr)));
}

platform::Error checkSignature(const platform::Request& request, const Settings& settings, std::int64_t now) {
  auto err = sign(request, settings.signingKey, now);
  // A time or rand refusal would be the same under any key; a request
  // without an Origin is never a paired site's.
  if (err.text != signWrong || request.origin.empty() || settings.pairings == nullptr) return err;
  const auto key = settings.pairings->keyFor(request.origin);
  if (!key) return err;
  return sign(request, *key, now);
}

platform::Error checkSignature(const platform::Request& request, const Settings& settings) {
  return checkSignature(request, settings, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace service
