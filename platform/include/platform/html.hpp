#pragma once

#include <string>
#include <string_view>

namespace platform {

// text for HTML, in text and in attribute values in either quotes: the five
// characters that can end or open markup as character references.
[[nodiscard]] inline std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform
