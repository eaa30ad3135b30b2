#pragma once

#include <string_view>

namespace platform {

// The content type of data judged from at most its first 512 bytes, by an
// ordered signature table modelled on the WHATWG MIME Sniffing standard.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace platform
