#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "font_files.hpp"
#include "platform/file_io.hpp"
#include "record_arena.hpp"
#include "service/listing.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"
#include "service/validator.hpp"
#include "skfont/face_reader.hpp"

namespace service {

namespace {

// One face of the listing, its text in the listing's arena.
struct ListedFace {
  std::string_view PostScript;
  std::string_view FileName;
  std::string_view FontName;
  std::string_view FamilyName;
  fontinfo::FontStretch Stretch = fontinfo::StretchNormal;
  fontinfo::FontWeight Weight = fontinfo::WeightNormal;
  fontinfo::FontSlant Slant = fontinfo::SlantNormal;
  std::string_view Style;
  std::string_view Path;
  std::string_view StyleBk;
};
static_assert(std::is_trivially_destructible_v<ListedFace>);

// One font file of the walk and the faces read from it.
struct FoundFile {
  std::string Path;    // kept for the listing's length: its faces view it
  int Directory = -1;  // a descriptor of the directory holding the file, kept open by WalkedFiles
  findfont::FileFacts Facts;
  std::span<ListedFace> Faces;
};

// Text of one file's faces as it goes into the arena. The path, and the
// file's name as part of it, are the file's own, which lives as long as
// the faces, since the reader takes both from it.
class FileText {
 public:
  explicit FileText(std::string_view path) : path_(path) {}

  [[nodiscard]] std::size_t size(const skfont::FaceView& face) const {
    std::size_t size = face.PostScript.size() + face.FontName.size() + face.FamilyName.size() + face.Style.size() +
                       face.StyleBk.size();
    if (!path_.ends_with(face.FileName)) size += face.FileName.size();
    if (face.Path != path_) size += face.Path.size();
    return size;
  }

  // Copies go to at and on.
  void start(char* at) { at_ = at; }

  [[nodiscard]] ListedFace keep(const skfont::FaceView& face) {
    ListedFace kept;
    kept.PostScript = copy(face.PostScript);
    kept.FileName = path_.ends_with(face.FileName) ? path_.substr(path_.size() - face.FileName.size())
                                                    : copy(face.FileName);
    kept.FontName = copy(face.FontName);
    kept.FamilyName = copy(face.FamilyName);
    kept.Stretch = face.Stretch;
    kept.Weight = face.Weight;
    kept.Slant = face.Slant;
    kept.Style = copy(face.Style);
    kept.Path = face.Path == path_ ? path_ : copy(face.Path);
    kept.StyleBk = copy(face.StyleBk);
    return kept;
  }

 private:
  std::string_view copy(std::string_view text) {
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    const std::string_view copied(at_, text.size());
    at_ += text.size();
    return copied;
  }

  std::string_view path_;
  char* at_ = nullptr;
};

// Which of a file's faces can be listed: of faces that share a family and
// PostScript name, the listing keeps the one read last, so the earlier
// ones of the same file never are. A collection of thousands of faces of
// one name then costs one record, not thousands. Empty: every face, as
// for a file of one.
std::vector<bool> listable(std::span<const skfont::FaceView> read) {
  if (read.size() < 2) return {};
  std::vector<bool> kept(read.size(), true);
  std::vector<std::size_t> byName(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) byName[i] = i;
  const auto names = [&](std::size_t i) { return std::tie(read[i].FamilyName, read[i].PostScript); };
  std::sort(byName.begin(), byName.end(), [&](std::size_t a, std::size_t b) {
    return names(a) < names(b) || (names(a) == names(b) && a < b);
  });
  for (std::size_t k = 0; k + 1 < byName.size(); ++k)
    if (names(byName[k]) == names(byName[k + 1])) kept[byName[k]] = false;
  return kept;
}

// The listable faces read, in one allocation of the arena for the file.
std::span<ListedFace> keepFaces(RecordArena& arena, const std::string& path, std::span<const skfont::FaceView> read) {
  const std::vector<bool> listed = listable(read);
  const auto kept = [&](std::size_t i) { return listed.empty() || listed[i]; };
  FileText text(path);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!kept(i)) continue;
    ++count;
    bytes += sizeof(ListedFace) + text.size(read[i]);
  }
  auto* faces = static_cast<ListedFace*>(arena.allocate(bytes));
  text.start(reinterpret_cast<char*>(faces + count));
  for (std::size_t i = 0, at = 0; i < read.size(); ++i)
    if (kept(i)) new (&faces[at++]) ListedFace(text.keep(read[i]));
  return {faces, count};
}

// Files a file's faces in the listing's arena.
class ArenaFiler final : public skfont::FaceFiler {
 public:
  ArenaFiler(FoundFile& file, RecordArena& arena) noexcept : file_(file), arena_(arena) {}
  void file(std::span<const skfont::FaceView> faces) override { file_.Faces = keepFaces(arena_, file_.Path, faces); }

 private:
  FoundFile& file_;
  RecordArena& arena_;
};

// A file's error is dropped, not its faces: those read before the error
// are listed with the rest.
platform::Error readFaces(FoundFile& file, RecordArena& arena) {
  FactsHook facts(file.Facts);
  ArenaFiler filer(file, arena);
  return skfont::SkFontType(file.Path, file.Directory, &facts, filer);
}

std::vector<ListedFace*> facesInWalkOrder(platform::AppendOnlyArray<FoundFile>& files) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) count += files[i].Faces.size();
  std::vector<ListedFace*> faces;
  faces.reserve(count);
  for (std::size_t i = 0; i < files.size(); ++i)
    for (ListedFace& face : files[i].Faces) faces.push_back(&face);
  return faces;
}

// Faces encoded into one piece of the body, some 100 KiB of JSON.
constexpr std::size_t FacesPerPiece = 256;

// The records of one listing and the files they came from.
struct Read {
  RecordArena Arena;
  WalkedFiles<FoundFile> Walked;
};

void listFonts(platform::ReplyWriter& writer, const Settings& settings) {
  const ReleasedAfterReply<Read> read(settings.pool);
  if (!read) return errorReply(writer, platform::SystemError("list", "/font/list", ENOMEM).text);
  auto& walked = read->Walked;
  const auto stamp = readStampedFontFiles(settings.pool, walked,
                                          [&](FoundFile& file) { return readFaces(file, read->Arena); });
  if (stamp.err) return errorReply(writer, stamp.err.text);

  bool started = false;
  try {
    // Families and faces come out in byte order of their names, so the
    // listing is the same from one request to the next.
    const std::vector<ListedFace*> faces = mergeFaces(facesInWalkOrder(walked.Files), settings.pool);
    resolveStyleClashes<ListedFace>(faces, settings.pool);
    setCrossOriginHeaders(writer.header());
    setJsonContentType(writer.header());
    setValidatorHeaders(writer.header(), entityTag(stamp.value));
    writeFontArray(writer, faces, settings.pool, FacesPerPiece, started);
  } catch (const std::bad_alloc&) {
    // Once part of the body is out, only a reply that never ends can say
    // that it is not all there is.
    if (started) return writer.abort();
    writer.header() = {};
    errorReply(writer, platform::SystemError("list", "/font/list", ENOMEM).text);
  }
}

}  // namespace

void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);
  if (answeredNotModified(writer, request, settings)) return;
  listFonts(writer, settings);
}

}  // namespace service
