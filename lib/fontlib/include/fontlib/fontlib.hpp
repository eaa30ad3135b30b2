#pragma once

#include <string>

#include "fontinfo/fontinfo.hpp"

namespace fontlib {

struct StyleNames {
  std::string fontName;
  std::string style;
  std::string styleBk;
};

[[nodiscard]] std::string addStyle(const std::string& style, std::string_view ctx);

[[nodiscard]] StyleNames FontToStyle(std::string_view postScript, std::string_view fileName,
                                     std::string_view familyName, fontinfo::FontStretch st,
                                     fontinfo::FontWeight wt, fontinfo::FontSlant ft);

}  // namespace fontlib
