// The lookup of a requested name over a small tree of font directories: the
// answer is an entry under a font directory that passes the font-file test,
// where the walk reaches it, an exact name match whenever one exists, and it
// comes open; or the not-found error naming the request's last element, or
// the error of opening what was found.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "gather/findfont.hpp"
#include "fontlib/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Tree {
  fs::path root;
  std::vector<std::string> dirs;        // each ending in "/"
  std::set<std::string> lowerFontNames;  // names an exact match can return

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "fontbridge-find-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    for (const char* d : {"user", "library", "system"}) {
      fs::create_directories(root / d);
      dirs.push_back((root / d).string() + "/");
    }
    const fs::path user = root / "user", library = root / "library", system = root / "system";
    for (const auto& f : {user / "Arial.ttf", user / "Arial Bold.ttf", user / "sub" / "Deep.OTF",
                          library / "arial.ttf", library / "Ünïcode Fönt.otf", library / "ΣΊΣΥΦΟΣ.ttc",
                          library / "a.ttf.bak", library / "notes.txt", system / "Menlo.ttc",
                          system / "x.ttf", system / "İstanbul.ttf"}) {
      fs::create_directories(f.parent_path());
      std::ofstream(f) << "font";
    }
    fs::create_directories(system / "dir.ttf");
    fs::create_symlink("../library/arial.ttf", system / "Link.ttf");
    fs::create_symlink("Loop.ttf", system / "Loop.ttf");
    fs::create_symlink("/etc", user / "etc.ttf");
    fs::create_directory_symlink("..", user / "up");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_symlink() && entry.is_directory()) continue;
      if (findfont::isFontFile(name)) lowerFontNames.insert(fontlib::LowerCase(name));
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

[[noreturn]] void fail(const char* what, const std::string& request, const std::string& answer) {
  std::fprintf(stderr, "find fuzzer: %s: '%s' -> '%s'\n", what, request.c_str(), answer.c_str());
  std::abort();
}

std::string lastElement(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const auto slash = path.find_last_of('/', end);
  const auto begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

bool underFontDirectory(const std::string& path) {
  const std::string normal = fs::path(path).lexically_normal().string();
  for (const auto& dir : tree().dirs)
    if (normal.starts_with(dir) && normal.size() > dir.size()) return true;
  return false;
}

// Whether every element of path between its font directory and its name is
// a directory and no link: the walk enters no link.
bool reachedByTheWalk(const std::string& path) {
  for (const auto& dir : tree().dirs) {
    if (!path.starts_with(dir)) continue;
    for (auto slash = path.find('/', dir.size()); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      struct stat info {};
      if (::lstat(path.substr(0, slash).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

namespace findfont {

std::vector<std::string> getFontDirectories() { return tree().dirs; }

}  // namespace findfont

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(reinterpret_cast<const char*>(data), size);
  // Half the inputs are asked for as paths inside the tree.
  if (!request.empty() && request.front() == '@') request = tree().dirs[size % 3] + request.substr(1);

  const auto found = findfont::Find(request);
  const std::string needle = lastElement(request);
  if (found.err) {
    // Or the file found could not be opened: a link to a directory, to
    // nothing, or to itself.
    const std::string& text = found.err.text;
    const std::size_t colon = text.rfind(": ");
    const bool openFailed = text.starts_with("open ") && colon != std::string::npos &&
                            underFontDirectory(text.substr(5, colon - 5));
    if (!openFailed && text != "cannot find font '" + needle + "' in user or system directories")
      fail("wrong error", request, text);
    if (!found.value.Path.empty()) fail("a path with the error", request, found.value.Path);
    return 0;
  }

  const std::string& path = found.value.Path;
  struct stat opened {};
  struct stat named {};
  if (::fstat(found.value.File.Fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    fail("no regular file open", request, path);
  if (::stat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
    fail("the file open is not the one named", request, path);
  struct stat info {};
  if (!underFontDirectory(path)) fail("outside the font directories", request, path);
  if (!reachedByTheWalk(path)) fail("behind a link to a directory", request, path);
  if (!findfont::isFontFile(path)) fail("not a font file", request, path);
  if (::lstat(path.c_str(), &info) != 0) fail("no such entry", request, path);
  if (S_ISDIR(info.st_mode)) fail("a directory", request, path);
  // A full path naming a file, or a link to one, is used as it is (cleaned).
  struct stat target {};
  if (request.starts_with('/') && path == fs::path(request).lexically_normal().string() &&
      ::stat(path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode))
    return 0;

  const std::string lowerAnswer = fontlib::LowerCase(fs::path(path).filename().string());
  const std::string lowerNeedle = fontlib::LowerCase(needle);
  if (tree().lowerFontNames.count(lowerNeedle) && lowerAnswer != lowerNeedle)
    fail("an exact match exists but another file was chosen", request, path);
  const std::string base(findfont::stripExtension(lowerAnswer));
  if (base.find(findfont::stripExtension(lowerNeedle)) == std::string::npos)
    fail("the answer does not contain the request's base name", request, path);
  return 0;
}
