#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "font_files.hpp"
#include "listed_face.hpp"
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

// One font file of the walk and the faces read from it.
struct FoundFile {
  std::string Path;    // kept for the listing's length: its faces view it
  int Directory = -1;  // a descriptor of the directory holding the file, kept open by WalkedFiles
  findfont::FileFacts Facts;
  std::span<ListedFace> Faces;
};

// A file's error is dropped, not its faces: those read before the error
// are listed with the rest.
platform::Error readFaces(FoundFile& file, RecordArena& arena) {
  FactsHook facts(file.Facts);
  ArenaFiler filer(file.Faces, arena, file.Path, listableFaces);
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
  if (auto err = checkSignature(request, settings)) return errorReply(writer, err.text);
  if (answeredNotModified(writer, request, settings)) return;
  listFonts(writer, settings);
}

}  // namespace service
