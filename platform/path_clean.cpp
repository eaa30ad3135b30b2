#include "platform/path_clean.hpp"

#include <vector>

namespace platform {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      // Above the root is the root.
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }

  std::string clean;
  clean.reserve(path.size() + 1);
  for (const auto element : elements) {
    clean.push_back('/');
    clean.append(element);
  }
  if (clean.empty()) return "/";
  if (!path.empty() && path.back() == '/') clean.push_back('/');
  return clean;
}

}  // namespace platform
