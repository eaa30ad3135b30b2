#include "platform/query.hpp"

#include "platform/hex.hpp"

namespace platform {

Result<std::string> PercentDecode(std::string_view text, bool plusAsBlank) {
  Result<std::string> out;
  out.value.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        out.value.clear();
        out.err.text = "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"";
        return out;
      }
      out.value.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.value.push_back(' ');
    } else {
      out.value.push_back(c);
    }
  }
  return out;
}

std::string QueryValue(std::string_view rawQuery, std::string_view key) {
  return QueryFind(rawQuery, key).value_or(std::string());
}

std::optional<std::string> QueryFind(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    const auto eq = piece.find('=');
    auto name = PercentDecode(piece.substr(0, eq), true);
    if (name.err) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    if (value.err) continue;
    if (name.value == key) return std::move(value.value);
  }
  return std::nullopt;
}

bool QueryHasSemicolon(std::string_view rawQuery) { return rawQuery.find(';') != std::string_view::npos; }

}  // namespace platform
