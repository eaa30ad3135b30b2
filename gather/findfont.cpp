#include "gather/findfont.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "fontlib/text.hpp"
#include "platform/walk.hpp"

namespace findfont {
namespace {

// The home directory of the process's user from the user database, or
// nothing when it has no entry or an empty home.
std::optional<std::string> lookUpHome() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024, '\0');
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
      return std::nullopt;
    }
    return std::string(entry.pw_dir);
  }
}

// Looked up once for the life of the process; a failure is remembered too.
const std::optional<std::string>& homeDirectory() {
  static std::once_flag once;
  static std::optional<std::string> home;
  std::call_once(once, [] { home = lookUpHome(); });
  return home;
}

bool startsWithFontDirectory(std::string_view path) {
  for (const std::string& dir : getFontDirectories()) {
    if (path.starts_with(dir)) return true;
  }
  return false;
}

bool isExistingNonDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The cleaned form of an absolute request when it may be used as it is:
// inside a font directory, a font file, and existing as something other
// than a directory. The cleaned form is what was checked, so it is what the
// caller gets; the raw form could resolve elsewhere through a link.
std::optional<std::string> usableFullPath(std::string_view fileName) {
  if (!fileName.starts_with('/') || fileName.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string cleaned = std::filesystem::path(fileName).lexically_normal().string();
  if (!startsWithFontDirectory(cleaned) || !isFontFile(cleaned) ||
      !isExistingNonDirectory(cleaned)) {
    return std::nullopt;
  }
  return cleaned;
}

struct Search {
  std::string lowerNeedle;
  std::string_view lowerNeedleBase;  // points into lowerNeedle
  std::string match;
  std::string partial;
  std::ptrdiff_t partialScore = -1;

  explicit Search(std::string_view needle) : lowerNeedle(fontlib::LowerCase(needle)) {
    lowerNeedleBase = stripExtension(lowerNeedle);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  void consider(const std::string& path, std::string_view name) {
    if (!match.empty()) return;  // the first exact match in walk order stays
    const std::string lowerName = fontlib::LowerCase(name);
    if (!isFontFile(lowerName)) return;
    const std::string_view lowerBase = stripExtension(lowerName);
    if (lowerName == lowerNeedle) {
      match = path;
      return;
    }
    if (lowerBase.find(lowerNeedleBase) == std::string_view::npos) return;
    const auto score = static_cast<std::ptrdiff_t>(lowerBase.size() - lowerNeedleBase.size());
    if (partialScore < 0 || score < partialScore) {
      partialScore = score;
      partial = path;
    }
  }
};

[[nodiscard]] platform::Result<std::string> find(std::string_view needle) {
  Search search(needle);
  for (const std::string& dir : getFontDirectories()) {
    platform::Walk(dir, [&](const std::string& path, const platform::WalkEntry& entry,
                            const platform::Error& err) {
      if (!err && !entry.isDir) search.consider(path, entry.name);
      // Nothing after an exact match can change the answer.
      return search.match.empty();
    });
    if (!search.match.empty()) return {std::move(search.match), {}};
  }
  if (!search.partial.empty()) return {std::move(search.partial), {}};
  std::string text = "cannot find font '";
  text.append(needle).append("' in user or system directories");
  return {{}, platform::Error{std::move(text)}};
}

}  // namespace

std::string expandUser(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const std::optional<std::string>& home = homeDirectory();
  if (!home) return std::string(path);
  std::string expanded;
  for (const char c : path) {
    if (c == '~') {
      expanded.append(*home);
    } else {
      expanded.push_back(c);
    }
  }
  return expanded;
}

// Only the last four bytes are lowered, in ASCII, and the answer is the one
// full Unicode lower-casing gives: each character lowers to one character,
// the lowered text ends in ".ttf", ".ttc" or ".otf" only if its last four
// characters are ASCII, and the only non-ASCII characters whose simple
// lower case is ASCII (U+0130 to "i", U+212A to "k") yield none of ".",
// "t", "f", "o", "c". Bytes of a multi-byte character are never ASCII.
bool isFontFile(std::string_view fileName) {
  if (fileName.size() < 4) return false;
  char suffix[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = fileName[fileName.size() - 4 + i];
    suffix[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(suffix, 4);
  return lower == ".ttf" || lower == ".ttc" || lower == ".otf";
}

std::string_view stripExtension(std::string_view name) {
  const std::size_t at = name.find_last_of("./");
  if (at == std::string_view::npos || name[at] != '.') return name;
  return name.substr(0, at);
}

void List(const std::function<void(const std::string& path, const platform::DirectoryHandle& directory)>& found) {
  for (const std::string& dir : getFontDirectories()) {
    platform::Walk(dir, [&](const std::string& path, const platform::WalkEntry& entry,
                            const platform::Error& err) {
      if (!err && !entry.isDir && isFontFile(path)) found(path, entry.parent);
      return true;
    });
  }
}

platform::Result<std::string> Find(std::string_view fileName) {
  if (std::optional<std::string> path = usableFullPath(fileName)) return {std::move(*path), {}};
  return find(platform::LastElement(fileName));
}

}  // namespace findfont
