#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "service/settings.hpp"

namespace service {

inline constexpr std::int64_t allowedClockSkew = 15;  // seconds, either way, bounds included

// Accepts a request whose query carries a time stamp "t" within the allowed
// skew of now, a non-empty "r", and "s" equal to the HMAC-SHA256 of the
// path, t and r under key. Refusals: "time wrong", "rand wrong", "sign wrong".
[[nodiscard]] platform::Error sign(const platform::Request& request, std::string_view key,
                                   std::int64_t now);

// sign() against the system clock.
[[nodiscard]] platform::Error sign(const platform::Request& request, std::string_view key);

// The check of every signed route: sign() under the signing key, or under
// the key of the paired site that the request's Origin names. Refusals as
// sign()'s. A request with an Origin costs one look-up of the pairings.
[[nodiscard]] platform::Error checkSignature(const platform::Request& request, const Settings& settings,
                                             std::int64_t now);

// checkSignature() against the system clock.
[[nodiscard]] platform::Error checkSignature(const platform::Request& request, const Settings& settings);

// "t" as a signed 64-bit decimal: text that does not parse is 0, a value
// beyond the range is the nearest limit.
[[nodiscard]] std::int64_t parseTimestamp(std::string_view text);

}  // namespace service
