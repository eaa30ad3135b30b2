#pragma once

// Text rules shared by the request and reply sides of the HTTP layer.

#include <string_view>

#include <boost/beast/core/string.hpp>

namespace platform::wire {

inline std::string_view toStd(boost::beast::string_view v) { return {v.data(), v.size()}; }
inline boost::beast::string_view toBeast(std::string_view v) { return {v.data(), v.size()}; }

// ASCII case-insensitive equality, as for field names and tokens.
inline bool sameText(std::string_view a, std::string_view b) { return boost::beast::iequals(toBeast(a), toBeast(b)); }

// Without the blanks (space, tab) around it.
inline std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace platform::wire
