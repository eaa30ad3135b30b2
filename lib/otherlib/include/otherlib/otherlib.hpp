#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace otherlib {

// Whether ip:port can be bound now; the bound address as text on success.
[[nodiscard]] platform::Result<std::string> CheckFreeIpPort(const std::string& ip, int port);

// HMAC-SHA256 of data under key, as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string SignSha256(std::string_view key, std::string_view data);

}  // namespace otherlib
