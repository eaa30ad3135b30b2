#pragma once

#include <string>
#include <string_view>

#include "fontinfo/fontinfo.hpp"

namespace fontlib {

struct StyleNames {
  std::string fontName;
  std::string style;
  std::string styleBk;
};

// The same names, fontName and styleBk as parts of fileName and postScript
// (or the literal "Regular"), valid as long as those are.
struct StyleNameViews {
  std::string_view fontName;
  std::string style;
  std::string_view styleBk;
};

[[nodiscard]] std::string addStyle(const std::string& style, std::string_view ctx);

[[nodiscard]] StyleNames FontToStyle(std::string_view postScript, std::string_view fileName,
                                     std::string_view familyName, fontinfo::FontStretch st,
                                     fontinfo::FontWeight wt, fontinfo::FontSlant ft);

// FontToStyle without copying what it takes from its arguments.
[[nodiscard]] StyleNameViews FontToStyleViews(std::string_view postScript, std::string_view fileName,
                                              std::string_view familyName, fontinfo::FontStretch st,
                                              fontinfo::FontWeight wt, fontinfo::FontSlant ft);

}  // namespace fontlib
