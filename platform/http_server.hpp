#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform {

// Binds address ("127.0.0.1:31248") with SO_REUSEADDR and serves HTTP/1.0
// and HTTP/1.1 there, one thread per connection, until accepting fails for
// good. Returns only with an error.
[[nodiscard]] Error Serve(const std::string& address, const Router& router);

}  // namespace platform
