#pragma once

#include <string_view>

#include "platform/http.hpp"

namespace service {

// The plain-text reply of every refused or failed request. It carries no
// cross-origin headers.
void errorReply(platform::ReplyWriter& writer, std::string_view text, int status = 500);

// The headers that let a page on any origin read a successful reply.
void setCrossOriginHeaders(platform::Headers& headers);

void setJsonContentType(platform::Headers& headers);

}  // namespace service
