// Path cleaning: the result is rooted, has no empty, "." or ".." element, is
// its own clean form, keeps a trailing "/", and names the same elements as
// the standard library's lexical normalisation of the rooted path.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_clean.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, const std::string& clean) {
  std::fprintf(stderr, "path_clean fuzzer: %s: '%s' -> '%s'\n", what, path.c_str(), clean.c_str());
  std::abort();
}

std::vector<std::string> elementsOf(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : std::filesystem::path(path)) {
    const std::string s = part.string();
    if (!s.empty() && s != "/") out.push_back(s);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string clean = platform::CleanPath(path);

  if (clean.empty() || clean.front() != '/') fail("not rooted", path, clean);
  if (clean.find("//") != std::string::npos) fail("doubled slash", path, clean);
  const std::vector<std::string> elements = elementsOf(clean);
  for (const auto& e : elements)
    if (e == "." || e == "..") fail("dot element left", path, clean);
  if (platform::CleanPath(clean) != clean) fail("not its own clean form", path, clean);
  if (!path.empty() && path.back() == '/' && clean.back() != '/') fail("trailing slash lost", path, clean);
  if ((path.empty() || path.back() != '/') && clean != "/" && clean.back() == '/')
    fail("trailing slash added", path, clean);

  // Leading slashes are dropped first: "//" may name a root of its own to
  // the standard library.
  const std::string rooted = "/" + path.substr(std::min(path.find_first_not_of('/'), path.size()));
  const std::string normal = std::filesystem::path(rooted).lexically_normal().string();
  if (elementsOf(normal) != elements) fail("elements differ from lexical normalisation", path, clean);
  return 0;
}
