#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "font_files.hpp"
#include "platform/json.hpp"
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
  std::string Path;
  int Directory = -1;  // a descriptor of the directory holding the file, kept open by WalkedFiles
  findfont::FileFacts Facts;
  skfont::FaceRecords Faces;
};

// A file's error is dropped, not its faces: those read before the error
// are listed with the rest.
platform::Error readFaces(FoundFile& file) {
  auto read = skfont::SkFontType(file.Path, file.Directory);
  file.Faces = std::move(read.value);
  return read.err;
}

FaceList facesInWalkOrder(platform::AppendOnlyArray<FoundFile>& files) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < files.size(); ++i) count += files[i].Faces.size();
  FaceList faces;
  faces.reserve(count);
  for (std::size_t i = 0; i < files.size(); ++i)
    for (fontinfo::FontInfoBk& face : files[i].Faces) faces.push_back(&face);
  return faces;
}

bool sameFamily(const fontinfo::FontInfo& a, const fontinfo::FontInfo& b) { return a.FamilyName == b.FamilyName; }

bool sameNames(const fontinfo::FontInfo& a, const fontinfo::FontInfo& b) {
  return sameFamily(a, b) && a.PostScript == b.PostScript;
}

// Whether two faces of family share a Style. styles: scratch space, kept by
// the caller across families.
bool stylesClash(std::span<fontinfo::FontInfoBk* const> family, std::vector<std::string_view>& styles) {
  styles.clear();
  for (const fontinfo::FontInfoBk* face : family) styles.push_back(face->Style);
  std::sort(styles.begin(), styles.end());
  return std::adjacent_find(styles.begin(), styles.end()) != styles.end();
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  platform::AppendJsonString(out, value);
}

void appendMember(std::string& out, std::string_view name, std::int64_t value) {
  out += '"';
  out += name;
  out += "\":";
  platform::AppendJsonInt(out, value);
}

// The body's size but for escapes, to reserve it at once: grown step by
// step, a body of a few thousand faces took longer to grow than to write.
std::size_t unescapedSize(const FaceList& faces) {
  // Member names, punctuation and the three numbers of one object.
  constexpr std::size_t fixedPerFace = 128;
  std::size_t size = 2;
  for (const fontinfo::FontInfoBk* face : faces)
    size += fixedPerFace + face->PostScript.size() + face->FileName.size() + face->FontName.size() +
            face->FamilyName.size() + face->Style.size() + face->Path.size();
  return size;
}

std::string encodeFontList(const FaceList& faces) {
  std::string body;
  body.reserve(unescapedSize(faces));
  body += '[';
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i) body += ',';
    appendFontJson(body, *faces[i]);
  }
  body += ']';
  return body;
}

}  // namespace

FaceList mergeFaces(FaceList faces) {
  // Stable, so that faces of the same names stay in the order read.
  std::stable_sort(faces.begin(), faces.end(), [](const fontinfo::FontInfoBk* a, const fontinfo::FontInfoBk* b) {
    if (const int c = a->FamilyName.compare(b->FamilyName)) return c < 0;
    return a->PostScript < b->PostScript;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i + 1 < faces.size() && sameNames(*faces[i], *faces[i + 1])) continue;
    faces[kept++] = faces[i];
  }
  faces.resize(kept);
  return faces;
}

void resolveStyleClashes(std::span<fontinfo::FontInfoBk* const> faces) {
  std::vector<std::string_view> styles;
  for (auto family = faces.begin(); family != faces.end();) {
    const auto end = std::find_if(family, faces.end(),
                                  [&](const fontinfo::FontInfoBk* face) { return !sameFamily(**family, *face); });
    const std::span<fontinfo::FontInfoBk* const> members(family, end);
    if (stylesClash(members, styles))
      for (fontinfo::FontInfoBk* face : members) face->Style = face->StyleBk;
    family = end;
  }
}

void appendFontJson(std::string& out, const fontinfo::FontInfo& face) {
  out += '{';
  appendMember(out, "PostScript", face.PostScript);
  out += ',';
  appendMember(out, "FileName", face.FileName);
  out += ',';
  appendMember(out, "FontName", face.FontName);
  out += ',';
  appendMember(out, "FamilyName", face.FamilyName);
  out += ',';
  appendMember(out, "Stretch", face.Stretch);
  out += ',';
  appendMember(out, "Weight", face.Weight);
  out += ',';
  appendMember(out, "Slant", face.Slant);
  out += ',';
  appendMember(out, "Style", face.Style);
  out += ',';
  appendMember(out, "Path", face.Path);
  out += '}';
}

void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);
  if (answeredNotModified(writer, request, settings)) return;

  WalkedFiles<FoundFile> walked;
  const auto stamp = readStampedFontFiles(settings.pool, walked, readFaces);
  if (stamp.err) return errorReply(writer, stamp.err.text);

  // Families and faces come out in byte order of their names, so the
  // listing is the same from one request to the next.
  const FaceList faces = mergeFaces(facesInWalkOrder(walked.Files));
  resolveStyleClashes(faces);
  const std::string body = encodeFontList(faces);

  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  setValidatorHeaders(writer.header(), entityTag(stamp.value));
  writer.write(body);
}

}  // namespace service
