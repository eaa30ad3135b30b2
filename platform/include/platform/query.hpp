#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// The first value of key in a raw query string, decoded; "" when absent.
// Pieces are split at "&", then at their first "="; percent escapes are
// decoded and "+" reads as a blank. A piece holding ";" or a malformed
// escape is skipped whole.
[[nodiscard]] std::string QueryValue(std::string_view rawQuery, std::string_view key);

// The same value, or none when no piece that decodes has the key: tells a
// key given empty ("k=" or "k") from an absent one.
[[nodiscard]] std::optional<std::string> QueryFind(std::string_view rawQuery, std::string_view key);

// Decodes percent escapes ("%" and two hexadecimal digits); with
// plusAsBlank, "+" reads as a blank as in a query. A "%" not followed by two
// hexadecimal digits is an error.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text, bool plusAsBlank);

// Whether the raw query holds a ";", which this decoding does not treat as
// a separator; the HTTP layer notes such a query on standard error.
[[nodiscard]] bool QueryHasSemicolon(std::string_view rawQuery);

}  // namespace platform
