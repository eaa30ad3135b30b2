#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/worker_pool.hpp"
#include "service/settings.hpp"

// The validator of the listing routes: the stamp of the font directories
// as an entity tag, and the 304 it allows (RFC 9110 sections 8.8.3, 13.1.2
// and 15.4.5).
namespace service {

// The stamp of the font directories now: the listing's walk with a stat of
// each font file in place of its reading, on the pool when there is one.
// Opens no font file. Errors: a resource error that cut the walk short.
[[nodiscard]] platform::Result<std::string> stampFontDirectories(platform::WorkerPool* pool);

// The stamp now as the routes take it: the keeper's when the settings have
// one, else stampFontDirectories on their pool.
[[nodiscard]] platform::Result<std::string> currentStamp(const Settings& settings);

// The share of the pool a stamp's walk and fold take.
extern const platform::WorkerPool::Helpers StampHelpers;

// The strong entity tag of a stamp: the stamp in double quotes.
[[nodiscard]] std::string entityTag(std::string_view stamp);

// Whether an If-None-Match value names tag, a strong entity tag, by the
// weak comparison: "*", or a list of entity tags (empty elements allowed)
// of which one is tag with or without "W/". A value that does not parse as
// either names nothing, so the full reply goes out.
[[nodiscard]] bool namesTag(std::string_view ifNoneMatch, std::string_view tag);

// What a listing route does after the signature and before it reads any
// font file: a GET or HEAD with If-None-Match has the font directories
// stamped, and gets 304 when it names the tag, or the error reply when the
// stamp fails. True when it has been answered so; false when the listing
// goes on. Other methods, a browser's preflight among them, select nothing
// a cache could keep: their conditions are ignored (RFC 9110 section
// 13.2.1).
[[nodiscard]] bool answeredNotModified(platform::ReplyWriter& writer, const platform::Request& request,
                                       const Settings& settings);

// The headers a listing's 200 carries beside those of every JSON reply:
// ETag, "Cache-Control: no-store" (a signed URL is never asked for again,
// so no cache could use a copy), and ETag exposed to pages.
void setValidatorHeaders(platform::Headers& headers, std::string_view tag);

}  // namespace service
