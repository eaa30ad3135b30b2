#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "fontlib/fontlib.hpp"
#include "skfont/face_reader.hpp"
#include "skfont/font_file.hpp"
#include "native/skfont_handles.hpp"
#include "platform/unique_fd.hpp"

// A library dropped into the bundle in place of ours may lack this entry
// point; then it resolves to null and the whole file is handed over.
extern "C" __attribute__((weak)) GoFontSetPtr openFontSetFd(int fd, unsigned long length);

namespace skfont {

namespace {

using native::FontSet;
using native::NameString;
using native::Typeface;

// One face's handles in the order they are obtained, so that they are
// released the other way round: family name, PostScript name, face.
struct FaceHandles {
  Typeface Face;
  NameString PostScript;
  NameString FamilyName;
};

// Every handle obtained from one file, all held until the file is done, then
// released last obtained first: later faces before earlier ones, the set
// after all faces.
class FileHandles {
 public:
  explicit FileHandles(FontSet set) noexcept : set_(std::move(set)) {}
  FileHandles(const FileHandles&) = delete;
  FileHandles& operator=(const FileHandles&) = delete;
  ~FileHandles() {
    while (!faces_.empty()) faces_.pop_back();
  }

  [[nodiscard]] GoFontSetPtr set() const noexcept { return set_.get(); }

  void reserve(std::size_t count) { faces_.reserve(count); }

  FaceHandles& add() { return faces_.emplace_back(); }

 private:
  FontSet set_;  // declared before the faces: destroyed after them
  std::vector<FaceHandles> faces_;
};

platform::Error systemError(std::string_view op, const std::string& path, int err) {
  return {std::string(op) + " " + path + ": " + std::error_code(err, std::generic_category()).message()};
}

struct FontFile {
  platform::UniqueFd Fd;
  std::uint64_t Size = 0;
};

// Opens path for reading if, links followed, it is a regular file that is
// not empty. Opening does not block, so a FIFO or a device named like a font
// fails at once instead of hanging.
platform::Result<FontFile> openFontFile(const std::string& path, int directory, std::string_view fileName) {
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // Opening by name in the directory skips looking up the rest of the path;
  // a path too long for the kernel goes to it whole, and fails as before.
  const bool byName = directory >= 0 && path.size() < PATH_MAX;
  platform::UniqueFd fd{byName ? ::openat(directory, std::string(fileName).c_str(), flags)
                               : ::open(path.c_str(), flags)};
  if (!fd) return {{}, systemError("open", path, errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, systemError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, {"read " + path + ": not a regular file"}};
  if (st.st_size == 0) return {{}, {"font file is empty"}};
  return {{std::move(fd), static_cast<std::uint64_t>(st.st_size)}, {}};
}

// The file's bytes, up to size; fewer if it shrank meanwhile.
platform::Result<std::vector<char>> readAll(int fd, const std::string& path, std::uint64_t size) {
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, systemError("read", path, errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return {std::move(bytes), {}};
}

platform::Result<FontSet> openSet(const std::string& path, int directory, std::string_view fileName,
                                  SetSource source) {
  auto file = openFontFile(path, directory, fileName);
  if (file.err) return {{}, file.err};
  if (source == SetSource::Descriptor)
    return {FontSet{openFontSetFd(file.value.Fd.get(), static_cast<unsigned long>(file.value.Size))}, {}};
  auto bytes = readAll(file.value.Fd.get(), path, file.value.Size);
  if (bytes.err) return {{}, bytes.err};
  if (bytes.value.empty()) return {{}, {"font file is empty"}};
  return {FontSet{openFontSet(bytes.value.data(), bytes.value.size())}, {}};
}

std::string_view fileNameOf(const std::string& path) {
  const std::string_view all(path);
  const std::size_t slash = all.rfind('/');
  return slash == std::string_view::npos ? all : all.substr(slash + 1);
}

SetSource preferredSource() { return openFontSetFd ? SetSource::Descriptor : SetSource::Bytes; }

}  // namespace

platform::Error readFontFile(const std::string& path, int directory, FaceRecords& faces, SetSource source) {
  const std::string_view fileName = fileNameOf(path);
  auto opened = openSet(path, directory, fileName, source);
  if (opened.err) return opened.err;
  if (!opened.value) return {"sk open font return nil"};
  FileHandles handles(std::move(opened.value));

  int count = getTypefaceCount(handles.set());
  if (count == 0) return {"sk get font count return 0"};
  handles.reserve(static_cast<std::size_t>(count));
  if (faces.empty()) faces.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    FaceHandles& face = handles.add();
    face.Face.reset(getTypeface(handles.set(), static_cast<unsigned long>(i)));
    if (!face.Face) return {"sk get font face return nil"};
    face.PostScript.reset(getFontPostscriptName(face.Face.get()));
    if (!face.PostScript) return {"sk get font postscript name return nil"};
    face.FamilyName.reset(getFontFamilyName(face.Face.get()));
    if (!face.FamilyName) return {"sk get font family name return nil"};

    fontinfo::FontInfoBk& record = faces.emplace_back();
    record.PostScript = face.PostScript.get();
    record.FamilyName = face.FamilyName.get();
    record.Weight = getFontWeight(face.Face.get());
    record.Stretch = getFontWidth(face.Face.get());
    record.Slant = getFontItalic(face.Face.get());
    auto names = fontlib::FontToStyle(record.PostScript, fileName, record.FamilyName, record.Stretch,
                                      record.Weight, record.Slant);
    record.FileName = fileName;
    record.FontName = std::move(names.fontName);
    record.Style = std::move(names.style);
    record.Path = path;
    record.StyleBk = std::move(names.styleBk);
  }
  return {};
}

platform::Error readFontFile(const std::string& path, FaceRecords& faces, SetSource source) {
  return readFontFile(path, -1, faces, source);
}

platform::Error readFontFile(const std::string& path, UnionMap& unionMap, SetSource source) {
  FaceRecords faces;
  platform::Error err = readFontFile(path, faces, source);
  fileRecords(std::move(faces), unionMap);
  return err;
}

platform::Error readFaceRecords(const std::string& path, FaceRecords& faces) {
  return readFontFile(path, faces, preferredSource());
}

platform::Error readFaceRecords(const std::string& path, int directory, FaceRecords& faces) {
  return readFontFile(path, directory, faces, preferredSource());
}

void fileRecords(FaceRecords&& faces, UnionMap& unionMap) {
  for (fontinfo::FontInfoBk& record : faces) {
    auto& family = unionMap[record.FamilyName];
    std::string postScript = record.PostScript;
    family.insert_or_assign(std::move(postScript), std::move(record));
  }
}

platform::Error SkFontType(const std::string& path, UnionMap& unionMap) {
  return readFontFile(path, unionMap, preferredSource());
}

}  // namespace skfont
