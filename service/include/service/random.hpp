#pragma once

#include <cstddef>
#include <string>

namespace service {

// count bytes from the system's random source (OpenSSL's RAND_bytes), for
// keys, tokens and nonces; empty when the source fails, which each caller
// must refuse on.
[[nodiscard]] std::string randomBytes(std::size_t count);

}  // namespace service
