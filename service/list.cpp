#include <set>
#include <string>
#include <vector>

#include "gather/findfont.hpp"
#include "lib/skfont/face_reader.hpp"
#include "platform/json.hpp"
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

  skfont::UnionMap unionMap;
  std::size_t faces = 0;
  for (const auto& path : findfont::List()) {
    // A file that cannot be read is left out; the listing shows the rest.
    (void)skfont::SkFontType(path, unionMap);
  }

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
