#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends s as a JSON string literal: quote and backslash escaped, \n \r \t,
// other bytes below 0x20 and "<", ">", "&" as \u00xx, U+2028 and U+2029 as
// escapes, each byte that does not begin a valid UTF-8 sequence as \ufffd,
// everything else copied.
void AppendJsonString(std::string& out, std::string_view s);

void AppendJsonInt(std::string& out, std::int64_t v);

// Appends a finite v as a JSON number: an integral value without a
// fraction, any other as the shortest decimal that reads back to v.
void AppendJsonNumber(std::string& out, float v);

}  // namespace platform
