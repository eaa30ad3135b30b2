#include <set>
#include <string>
#include <vector>

#include "gather/findfont.hpp"
#include "lib/skfont/face_reader.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"
#include "service/reply.hpp"
#include "service/routes.hpp"
#include "service/sign.hpp"

namespace service {

namespace {

// When two faces of a family share a Style, every face of that family is
// listed under its StyleBk instead, so that each stays tellable apart.
void resolveStyleClashes(skfont::FamilyFonts& family) {
  std::set<std::string_view> seen;
  bool clash = false;
  for (const auto& [postScript, record] : family) {
    if (!seen.insert(record.Style).second) {
      clash = true;
      break;
    }
  }
  if (!clash) return;
  for (auto& [postScript, record] : family) record.Style = record.StyleBk;
}

// Reads every file, on the pool when there is one, and files the faces in
// the order of paths, so that a face read from a later file replaces one
// of the same family and PostScript name from an earlier file.
skfont::UnionMap readFaces(const std::vector<std::string>& paths, platform::WorkerPool* pool) {
  std::vector<skfont::UnionMap> perFile(paths.size());
  const auto readOne = [&](std::size_t i) {
    // A file that cannot be read is left out; the listing shows the rest.
    (void)skfont::SkFontType(paths[i], perFile[i]);
  };
  if (pool) {
    pool->forEach(paths.size(), readOne);
  } else {
    for (std::size_t i = 0; i < paths.size(); ++i) readOne(i);
  }

  skfont::UnionMap unionMap;
  for (auto& file : perFile) {
    for (auto& [familyName, faces] : file) {
      auto& family = unionMap[familyName];
      for (auto& [postScript, record] : faces) family.insert_or_assign(postScript, std::move(record));
    }
  }
  return unionMap;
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

void appendFontInfo(std::string& out, const fontinfo::FontInfo& info) {
  out += '{';
  appendMember(out, "PostScript", info.PostScript);
  out += ',';
  appendMember(out, "FileName", info.FileName);
  out += ',';
  appendMember(out, "FontName", info.FontName);
  out += ',';
  appendMember(out, "FamilyName", info.FamilyName);
  out += ',';
  appendMember(out, "Stretch", info.Stretch);
  out += ',';
  appendMember(out, "Weight", info.Weight);
  out += ',';
  appendMember(out, "Slant", info.Slant);
  out += ',';
  appendMember(out, "Style", info.Style);
  out += ',';
  appendMember(out, "Path", info.Path);
  out += '}';
}

}  // namespace

void listFontInfo(platform::ReplyWriter& writer, const platform::Request& request, const Settings& settings) {
  if (auto err = sign(request, settings.signingKey)) return errorReply(writer, err.text);

  skfont::UnionMap unionMap = readFaces(findfont::List(), settings.pool);
  std::size_t faces = 0;

  // Families and faces come out of the maps in byte order of their names,
  // so the listing is the same from one request to the next.
  std::vector<const fontinfo::FontInfo*> fiList;
  for (auto& [familyName, family] : unionMap) {
    resolveStyleClashes(family);
    for (const auto& [postScript, record] : family) fiList.push_back(&record);
    faces += family.size();
  }

  std::string body;
  body.reserve(64 + faces * 320);
  body += '[';
  for (std::size_t i = 0; i < fiList.size(); ++i) {
    if (i) body += ',';
    appendFontInfo(body, *fiList[i]);
  }
  body += ']';

  setCrossOriginHeaders(writer.header());
  setJsonContentType(writer.header());
  writer.write(body);
}

}  // namespace service
