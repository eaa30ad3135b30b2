#include "skfont/face_reader.hpp"

#include <cerrno>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "fontlib/fontlib.hpp"
#include "native/skfont_handles.hpp"
#include "platform/file_io.hpp"

// A library dropped into the bundle in place of ours may lack these entry
// points; then they resolve to null: the whole file is handed over, and
// its faces have no readable names.
extern "C" __attribute__((weak)) GoFontSetPtr openFontSetFd(int fd, unsigned long length);
extern "C" __attribute__((weak)) GoFontSetPtr openFontSetFdWithNames(int fd, unsigned long length);

namespace skfont {

namespace {

using native::FontSet;
using native::NameString;
using native::Typeface;

// One face's handles in the order they are obtained, so that they are
// released the other way round: family name, PostScript name, face; and
// the style composed for the face, which its record views like the names.
struct FaceHandles {
  Typeface Face;
  NameString PostScript;
  NameString FamilyName;
  std::string Style;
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
  boost::container::small_vector<FaceHandles, 1> faces_;  // most files hold one face
};

// A set the library could not open for want of memory is the process's
// shortage, not the file's fault. A library that leaves errno alone has its
// files judged as before.
platform::Result<FontSet> setOrShortage(GoFontSetPtr opened, const std::string& path) {
  FontSet set(opened);
  if (!set && errno == ENOMEM) return {{}, platform::SystemError("read", path, ENOMEM)};
  return {std::move(set), {}};
}

// The library's set for the file, null when it holds no readable font. The
// library reads what it needs from the descriptor when it can; otherwise
// the whole file is read and handed over. An empty file is not handed over.
platform::Result<FontSet> openSetOf(const platform::RegularFile& file, const std::string& path, bool names) {
  if (file.Size == 0) return {{}, {"font file is empty"}};
  errno = 0;
  const auto length = static_cast<unsigned long>(file.Size);
  if (names && openFontSetFd && openFontSetFdWithNames)
    return setOrShortage(openFontSetFdWithNames(file.Fd.get(), length), path);
  if (openFontSetFd) return setOrShortage(openFontSetFd(file.Fd.get(), length), path);
  std::vector<char> bytes(static_cast<std::size_t>(file.Size));
  // A file that shrank since it was opened is handed over as far as it goes.
  const auto read = platform::ReadAt(file.Fd.get(), 0, bytes, path);
  if (read.err) return {{}, read.err};
  if (read.value == 0) return {{}, {"font file is empty"}};
  errno = 0;
  return setOrShortage(openFontSet(bytes.data(), read.value), path);
}

// The set of the font file at path; the file is closed again before this
// returns, since the set does not need it.
platform::Result<FontSet> openSet(const std::string& path, int directory, std::string_view fileName,
                                  FaceReadHooks* hooks) {
  const auto file = platform::OpenRegularFileAt(directory, fileName, path);
  if (file.err) return {{}, file.err};
  if (hooks) hooks->file(file.value);
  return openSetOf(file.value, path, hooks && hooks->readsNames());
}

std::string_view fileNameOf(const std::string& path) {
  const std::string_view all(path);
  const std::size_t slash = all.rfind('/');
  return slash == std::string_view::npos ? all : all.substr(slash + 1);
}

using FaceViews = boost::container::small_vector<FaceView, 1>;

// Makes each face's record, up to the first face that fails.
platform::Error readFaces(FileHandles& handles, int count, const std::string& path, std::string_view fileName,
                          FaceReadHooks* hooks, FaceViews& faces) {
  for (int i = 0; i < count; ++i) {
    FaceHandles& face = handles.add();
    face.Face.reset(getTypeface(handles.set(), static_cast<unsigned long>(i)));
    if (!face.Face) return {"sk get font face return nil"};
    face.PostScript.reset(getFontPostscriptName(face.Face.get()));
    if (!face.PostScript) return {"sk get font postscript name return nil"};
    face.FamilyName.reset(getFontFamilyName(face.Face.get()));
    if (!face.FamilyName) return {"sk get font family name return nil"};

    FaceView& record = faces.emplace_back();
    record.PostScript = face.PostScript.get();
    record.FamilyName = face.FamilyName.get();
    record.Weight = getFontWeight(face.Face.get());
    record.Stretch = getFontWidth(face.Face.get());
    record.Slant = getFontItalic(face.Face.get());
    auto names = fontlib::FontToStyleViews(record.PostScript, fileName, record.FamilyName, record.Stretch,
                                           record.Weight, record.Slant);
    record.FileName = fileName;
    record.FontName = names.fontName;
    face.Style = std::move(names.style);
    record.Style = face.Style;
    record.Path = path;
    record.StyleBk = names.styleBk;
    if (hooks) hooks->face(face.Face.get());
  }
  return {};
}

// The records go to filer while the handles they view are held, also those
// of the faces before one that failed.
platform::Error fileFaces(const std::string& path, int directory, FaceReadHooks* hooks, FaceFiler& filer) {
  const std::string_view fileName = fileNameOf(path);
  auto opened = openSet(path, directory, fileName, hooks);
  if (opened.err) return opened.err;
  if (!opened.value) return {"sk open font return nil"};
  FileHandles handles(std::move(opened.value));

  const int count = getTypefaceCount(handles.set());
  if (count == 0) return {"sk get font count return 0"};
  if (count < 0) return {};
  handles.reserve(static_cast<std::size_t>(count));
  FaceViews faces;
  faces.reserve(static_cast<std::size_t>(count));
  platform::Error err = readFaces(handles, count, path, fileName, hooks, faces);
  if (!faces.empty()) filer.file({faces.data(), faces.size()});
  return err;
}

// An allocation failure is a resource error: the caller answers for the
// request instead of losing the file quietly.
platform::Error fileFacesOrShortage(const std::string& path, int directory, FaceReadHooks* hooks,
                                    FaceFiler& filer) {
  try {
    return fileFaces(path, directory, hooks, filer);
  } catch (const std::bad_alloc&) {
    return platform::SystemError("read", path, ENOMEM);
  }
}

// Keeps the records as strings of their own.
class RecordFiler final : public FaceFiler {
 public:
  explicit RecordFiler(FaceRecords& records) noexcept : records_(records) {}

  void file(std::span<const FaceView> faces) override {
    records_.reserve(faces.size());
    for (const FaceView& face : faces) {
      fontinfo::FontInfoBk& record = records_.emplace_back();
      record.PostScript = face.PostScript;
      record.FileName = face.FileName;
      record.FontName = face.FontName;
      record.FamilyName = face.FamilyName;
      record.Stretch = face.Stretch;
      record.Weight = face.Weight;
      record.Slant = face.Slant;
      record.Style = face.Style;
      record.Path = face.Path;
      record.StyleBk = face.StyleBk;
    }
  }

 private:
  FaceRecords& records_;
};

platform::Result<FaceRecords> readRecords(const std::string& path, int directory, FaceReadHooks* hooks) {
  FaceRecords records;
  RecordFiler filer(records);
  platform::Error err = fileFacesOrShortage(path, directory, hooks, filer);
  // A shortage says nothing about the file: nothing read is kept.
  if (err.resource) records.clear();
  return {std::move(records), std::move(err)};
}

}  // namespace

platform::Result<FaceRecords> SkFontType(const std::string& path, int directory) {
  return readRecords(path, directory, nullptr);
}

platform::Result<FaceRecords> SkFontType(const std::string& path, int directory, FaceReadHooks& hooks) {
  return readRecords(path, directory, &hooks);
}

platform::Error SkFontType(const std::string& path, int directory, FaceReadHooks* hooks, FaceFiler& filer) {
  return fileFacesOrShortage(path, directory, hooks, filer);
}

}  // namespace skfont
