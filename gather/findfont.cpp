#include "gather/findfont.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "fontlib/text.hpp"
#include "native/skfont_handles.hpp"
#include "platform/sniff.hpp"
#include "platform/unique_fd.hpp"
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

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// What a file reached through a symbolic link is: a font when its first
// bytes sniff as one or the native library finds faces in it. A file that
// cannot be read holds none; only a shortage of memory is an error.
platform::Result<bool> holdsFonts(const platform::RegularFile& file, const std::string& path) {
  std::array<char, platform::SniffWindow> window{};
  const auto read = platform::ReadAt(file.Fd.get(), 0, window, path);
  if (read.err) return {false, read.err.resource ? read.err : platform::Error{}};
  // The bytes read alone: padding a short file with zeros could make a
  // signature of what is no font.
  if (platform::IsFontContentType(platform::DetectContentType({window.data(), read.value}))) return {true, {}};
  errno = 0;
  const native::FontSet set(openFontSetFd(file.Fd.get(), static_cast<unsigned long>(file.Size)));
  if (!set && errno == ENOMEM) return {false, platform::SystemError("read", path, ENOMEM)};
  return {set != nullptr, {}};
}

// What opening a file of the lookup came to: nothing when it is passed
// over, otherwise the file, or the error that answers the request.
using Opened = std::optional<platform::Result<FoundFont>>;

Opened shortOnly(platform::Error err) {
  if (!err.resource) return std::nullopt;
  return platform::Result<FoundFont>{{}, std::move(err)};
}

// A file is sent as it is unless a symbolic link led to it: then only when
// it is a font. Whatever else a link leads to, nothing, a thing that is no
// regular file or one that cannot be read included, is passed over as if
// it were not there; a shortage of the process's resources answers.
Opened judge(platform::Result<platform::EntryFile> opened, std::string path) {
  if (!opened.value.ThroughLink) {
    if (opened.err) return platform::Result<FoundFont>{{}, std::move(opened.err)};
    return platform::Result<FoundFont>{{std::move(path), std::move(opened.value.File)}, {}};
  }
  if (opened.err) return shortOnly(std::move(opened.err));
  const auto font = holdsFonts(opened.value.File, path);
  if (font.err) return shortOnly(font.err);
  if (!font.value) return std::nullopt;
  return platform::Result<FoundFont>{{std::move(path), std::move(opened.value.File)}, {}};
}

// The directory holding the last element of path, a path below the font
// directory dir: dir opened as it is (a font directory may be or lie below
// a link, as the walk's root may), each element after it in the one before
// and never through a link, since the walk enters none. The error names
// the part of path that did not open.
struct Holder {
  platform::UniqueFd fd;
  std::string_view name;  // into path
};

platform::Result<Holder> openHolder(const std::string& dir, std::string_view path) {
  platform::UniqueFd at{::open(dir.c_str(), directoryFlags)};
  if (!at) return {{}, platform::SystemError("open", dir, errno)};
  std::size_t begin = std::min(dir.size(), path.size());
  while (begin < path.size() && path[begin] == '/') ++begin;
  for (std::size_t slash; (slash = path.find('/', begin)) != std::string_view::npos; begin = slash + 1) {
    const std::string element(path.substr(begin, slash - begin));
    platform::UniqueFd next{::openat(at.get(), element.c_str(), directoryFlags | O_NOFOLLOW)};
    if (!next) return {{}, platform::SystemError("open", path.substr(0, slash), errno)};
    at = std::move(next);
  }
  return {{std::move(at), path.substr(begin)}, {}};
}

// What a full path comes to: nothing when it is not used and its last
// element is searched for instead; otherwise the file, or the error that
// answers the request.
using FullPathAnswer = Opened;

// The file at cleaned, a lexically clean path below the font directory dir,
// where the walk from dir reaches it: each element between dir and the
// file's name a directory and no link, the name itself anything but a
// directory (a link to a file is listed, so it is followed, and judged).
// A failure to examine it makes it unusable, as if it were not there,
// unless the process is short of a resource: then the answer is that
// error, since a search would be cut short just the same.
FullPathAnswer openBelow(const std::string& dir, const std::string& cleaned) {
  auto holder = openHolder(dir, cleaned);
  if (holder.err) return shortOnly(std::move(holder.err));
  const std::string name(holder.value.name);
  struct stat info {};
  if (::fstatat(holder.value.fd.get(), name.c_str(), &info, 0) != 0)
    return shortOnly(platform::SystemError("stat", cleaned, errno));
  if (S_ISDIR(info.st_mode)) return std::nullopt;
  return judge(platform::OpenEntryAt(holder.value.fd.get(), name, cleaned), cleaned);
}

// An absolute request is used as it is, cleaned, when it names a font file
// inside a font directory that the walk reaches. The cleaned form is what
// was checked, so it is what the caller gets; the raw form could resolve
// elsewhere through a link. A path too long for the kernel is never
// reached by the walk either.
FullPathAnswer openFullPath(std::string_view fileName) {
  if (!fileName.starts_with('/') || fileName.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string cleaned = std::filesystem::path(fileName).lexically_normal().string();
  if (!isFontFile(cleaned) || cleaned.size() >= PATH_MAX) return std::nullopt;
  for (const std::string& dir : getFontDirectories()) {
    if (!cleaned.starts_with(dir)) continue;
    if (FullPathAnswer answer = openBelow(dir, cleaned)) return answer;
  }
  return std::nullopt;
}

// A file the search found at path under the font directory dir, opened in
// the directory the walk found it in. Without that directory (the walk
// holds as many open as it may) it is opened element by element from dir,
// so that a link is told apart wherever it lies below dir; an element that
// no longer opens so, changed since the walk, is passed over.
Opened openFound(const std::string& dir, const std::string& path, const platform::DirectoryHandle& directory) {
  const std::string_view name = platform::LastElement(path);
  if (directory) return judge(platform::OpenEntryAt(directory->fd(), name, path), path);
  // A font directory that is itself a file, opened as the walk examined it.
  if (path == dir) {
    auto file = platform::OpenRegularFile(path);
    if (file.err) return platform::Result<FoundFont>{{}, std::move(file.err)};
    return platform::Result<FoundFont>{{path, std::move(file.value)}, {}};
  }
  if (path.size() >= PATH_MAX) return platform::Result<FoundFont>{{}, platform::SystemError("open", path, ENAMETOOLONG)};
  auto holder = openHolder(dir, path);
  if (holder.err) return shortOnly(std::move(holder.err));
  return judge(platform::OpenEntryAt(holder.value.fd.get(), holder.value.name, path), path);
}

// The search keeps its candidates open: a file is judged on the descriptor
// that is sent, and one passed over leaves the place to the next match.
struct Search {
  std::string lowerNeedle;
  std::string_view lowerNeedleBase;  // points into lowerNeedle
  Opened match;                      // the first exact match in walk order
  Opened partial;                    // the shortest base holding the needle's, the first on a tie
  std::ptrdiff_t partialScore = -1;

  explicit Search(std::string_view needle) : lowerNeedle(fontlib::LowerCase(needle)) {
    lowerNeedleBase = stripExtension(lowerNeedle);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  void consider(const std::string& dir, const std::string& path, const platform::WalkEntry& entry) {
    if (match) return;  // the first exact match in walk order stays
    const std::string lowerName = fontlib::LowerCase(entry.name);
    if (!isFontFile(lowerName)) return;
    const std::string_view lowerBase = stripExtension(lowerName);
    if (lowerName == lowerNeedle) {
      match = openFound(dir, path, entry.parent);
      return;
    }
    if (lowerBase.find(lowerNeedleBase) == std::string_view::npos) return;
    const auto score = static_cast<std::ptrdiff_t>(lowerBase.size() - lowerNeedleBase.size());
    if (partialScore >= 0 && score >= partialScore) return;
    if (Opened opened = openFound(dir, path, entry.parent)) {
      partialScore = score;
      partial = std::move(opened);
    }
  }
};

[[nodiscard]] platform::Result<FoundFont> find(std::string_view needle) {
  Search search(needle);
  platform::Error shortage;
  for (const std::string& dir : getFontDirectories()) {
    platform::Walk(dir, [&](const std::string& path, const platform::WalkEntry& entry,
                            const platform::Error& err) {
      if (err.resource) {
        shortage = err;
        return false;
      }
      if (!err && !entry.isDir) search.consider(dir, path, entry);
      // Nothing after an exact match can change the answer.
      return !search.match;
    });
    // What the walk did not reach might have been the answer.
    if (shortage) return {{}, std::move(shortage)};
    if (search.match) return std::move(*search.match);
  }
  if (search.partial) return std::move(*search.partial);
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

namespace {

// One item of a listing walk: a font file goes to found, a resource error
// to shortage, and either may end the walk (false).
template <class Found>
bool visitForList(platform::Error& shortage, const std::string& path, const platform::WalkEntry& entry,
                  const platform::Error& err, const Found& found) {
  if (err.resource) {
    shortage = err;
    return false;
  }
  if (err || entry.isDir || !isFontFile(path)) return true;
  return found(path, entry);
}

}  // namespace

platform::Error List(
    const std::function<bool(const std::string& path, const platform::DirectoryHandle& directory)>& found) {
  bool goOn = true;
  const auto file = [&](const std::string& path, const platform::WalkEntry& entry) {
    return goOn = found(path, entry.parent);
  };
  for (const std::string& dir : getFontDirectories()) {
    platform::Error shortage;
    try {
      platform::Walk(dir, [&](const std::string& path, const platform::WalkEntry& entry,
                              const platform::Error& err) { return visitForList(shortage, path, entry, err, file); });
    } catch (const std::bad_alloc&) {
      shortage = platform::SystemError("walk", dir, ENOMEM);
    }
    if (shortage) return shortage;
    if (!goOn) break;
  }
  return {};
}

platform::Error ListEntered(const std::function<bool(const WalkedItem& item)>& seen) {
  for (const std::string& dir : getFontDirectories()) {
    platform::Error shortage;
    bool goOn = true;
    bool first = true;
    const auto file = [&](const std::string& path, const platform::WalkEntry& entry) {
      return seen({path, false, entry.type == platform::FileType::Symlink, std::exchange(first, false)});
    };
    try {
      platform::Walk(dir, [&](const std::string& path, const platform::WalkEntry& entry, const platform::Error& err) {
        if (!err && entry.isDir) return goOn = seen({path, true, false, std::exchange(first, false)});
        return goOn = visitForList(shortage, path, entry, err, file);
      });
    } catch (const std::bad_alloc&) {
      shortage = platform::SystemError("walk", dir, ENOMEM);
    }
    if (shortage) return shortage;
    if (!goOn) break;
  }
  return {};
}

platform::Error ListParts(const OpenCount& open, std::vector<ListPart>& parts) {
  platform::WalkOptions top;
  top.EnterDepth = 0;
  top.OpenCount = open;
  const auto part = [&](const std::string& path, const platform::WalkEntry& entry) {
    parts.push_back({path, entry.parent, false});
    return true;
  };
  for (const std::string& dir : getFontDirectories()) {
    platform::Error shortage;
    try {
      platform::Walk(
          dir,
          [&, root = true](const std::string& path, const platform::WalkEntry& entry,
                           const platform::Error& err) mutable {
            // The font directory comes first; the directories in it are parts.
            const bool isRoot = std::exchange(root, false);
            if (!err && entry.isDir) {
              if (!isRoot) parts.push_back({path, nullptr, true});
              return true;
            }
            return visitForList(shortage, path, entry, err, part);
          },
          top);
    } catch (const std::bad_alloc&) {
      shortage = platform::SystemError("walk", dir, ENOMEM);
    }
    if (shortage) return shortage;
  }
  return {};
}

platform::Error ListBelow(
    const ListPart& part, const OpenCount& open,
    const std::function<bool(const std::string& path, const platform::DirectoryHandle& directory)>& found) {
  platform::WalkOptions options;
  options.OpenCount = open;
  platform::Error shortage;
  const auto file = [&](const std::string& path, const platform::WalkEntry& entry) {
    return found(path, entry.parent);
  };
  try {
    platform::Walk(
        part.Path,
        [&](const std::string& path, const platform::WalkEntry& entry, const platform::Error& err) {
          return visitForList(shortage, path, entry, err, file);
        },
        options);
  } catch (const std::bad_alloc&) {
    shortage = platform::SystemError("walk", part.Path, ENOMEM);
  }
  return shortage;
}

platform::Result<FoundFont> Find(std::string_view fileName) {
  try {
    if (FullPathAnswer answer = openFullPath(fileName)) return std::move(*answer);
    return find(platform::LastElement(fileName));
  } catch (const std::bad_alloc&) {
    return {{}, platform::SystemError("find", platform::LastElement(fileName), ENOMEM)};
  }
}

}  // namespace findfont
