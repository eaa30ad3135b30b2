#pragma once

#include <string_view>

#include "platform/http.hpp"

namespace service {

// The headers that let a page on any origin read a reply: every reply of
// the service's routes carries them, refusals and failures included, and
// the route table gives them to the HTTP layer for the replies it makes
// itself. Said here alone, so that a route meant for this machine's own
// pages can leave them out.
[[nodiscard]] const platform::Headers& crossOriginHeaders();

void setCrossOriginHeaders(platform::Headers& headers);

// The plain-text reply of every refused or failed request, with the
// cross-origin headers, so that a page can read why.
void errorReply(platform::ReplyWriter& writer, std::string_view text, int status = 500);

// The same without the cross-origin headers, for the replies of this
// machine's own pages to their own requests.
void plainReply(platform::ReplyWriter& writer, std::string_view text, int status);

void setJsonContentType(platform::Headers& headers);

}  // namespace service
