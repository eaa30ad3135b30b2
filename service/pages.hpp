#pragma once

// The sources of the pairing pages in service/pages, built into the
// executable by embed.cmake.

#include <string_view>

namespace service::pages {

extern const std::string_view pageHtml;     // the frame every page shares
extern const std::string_view consentHtml;  // the consent page's main part
extern const std::string_view sitesHtml;    // the paired sites' main part
extern const std::string_view refusedHtml;  // an origin that cannot be paired
extern const std::string_view pairCss;
extern const std::string_view consentJs;
extern const std::string_view sitesJs;

}  // namespace service::pages
