#pragma once

#include <string>
#include <string_view>

#include "platform/http.hpp"

// The validator of the listing routes: the stamp of the font directories
// as an entity tag, and the 304 it allows (RFC 9110 sections 8.8.3, 13.1.2
// and 15.4.5).
namespace service {

// The strong entity tag of a stamp: the stamp in double quotes.
[[nodiscard]] std::string entityTag(std::string_view stamp);

// Whether an If-None-Match value names tag, a strong entity tag, by the
// weak comparison: "*", or a list of entity tags (empty elements allowed)
// of which one is tag with or without "W/". A value that does not parse as
// either names nothing, so the full reply goes out.
[[nodiscard]] bool namesTag(std::string_view ifNoneMatch, std::string_view tag);

// What a listing route does after the signature and before it reads any
// font file: stamps the font directories, then answers 304 itself when the
// request is a GET or HEAD whose If-None-Match names the tag, or the error
// reply when the stamp fails. Returns the tag for the listing's 200; empty
// when the reply is written. A tag taken before the reading is never newer
// than what is read, so a client that keeps it never misses a change.
[[nodiscard]] std::string answerIfNotModified(platform::ReplyWriter& writer, const platform::Request& request);

// The headers a listing's 200 carries beside those of every JSON reply:
// ETag, "Cache-Control: no-store" (a signed URL is never asked for again,
// so no cache could use a copy), and ETag exposed to pages.
void setValidatorHeaders(platform::Headers& headers, std::string_view tag);

}  // namespace service
