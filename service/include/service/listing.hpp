#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "platform/json.hpp"

// The steps of the listing between reading the files and the reply, each a
// unit of its own; listFontInfo (service/routes.hpp) composes them. Each
// takes any record with the members of FontInfoBk, whether it owns its text
// or views it, so the listing can keep its records as compact as it likes.
namespace service {

// Faces of one listing; the records belong to whoever read them.
using FaceList = std::vector<fontinfo::FontInfoBk*>;

namespace detail {

// The first eight bytes of text as a big-endian number, zero-padded, so
// that numbers order as the texts' prefixes do in byte order: most
// comparisons of two names end there without touching the names.
inline std::uint64_t prefixKey(std::string_view text) noexcept {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return key;
}

template <class Face>
bool sameFamily(const Face& a, const Face& b) {
  return std::string_view(a.FamilyName) == std::string_view(b.FamilyName);
}

inline void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  platform::AppendJsonString(out, value);
}

inline void appendMember(std::string& out, std::string_view name, std::int64_t value) {
  out += '"';
  out += name;
  out += "\":";
  platform::AppendJsonInt(out, value);
}

}  // namespace detail

// faces: every face read, file after file in walk order, each file's faces
// in the order read. Returns every face once, by family name and then
// PostScript name in byte order; of the faces that share both names, the
// one read last: the later face of a file, the face of the later file.
template <class Face>
[[nodiscard]] std::vector<Face*> mergeFaces(const std::vector<Face*>& faces) {
  // Sorted as (family prefix, index), so that the sort moves small values
  // and reaches the names only where the prefixes tie; the index keeps
  // faces of the same names in the order read.
  struct Keyed {
    std::uint64_t family;
    std::size_t at;
  };
  std::vector<Keyed> keyed(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) keyed[i] = {detail::prefixKey(faces[i]->FamilyName), i};
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.family != b.family) return a.family < b.family;
    const Face& x = *faces[a.at];
    const Face& y = *faces[b.at];
    if (const int c = std::string_view(x.FamilyName).compare(y.FamilyName)) return c < 0;
    if (const int c = std::string_view(x.PostScript).compare(y.PostScript)) return c < 0;
    return a.at < b.at;
  });
  std::vector<Face*> merged;
  merged.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const Face& face = *faces[keyed[i].at];
    if (i + 1 < keyed.size()) {
      const Face& next = *faces[keyed[i + 1].at];
      if (detail::sameFamily(face, next) && std::string_view(face.PostScript) == std::string_view(next.PostScript))
        continue;
    }
    merged.push_back(faces[keyed[i].at]);
  }
  return merged;
}

// When two faces of a family share a Style, every face of that family,
// also one whose Style was its own, takes its StyleBk as Style, once: two
// faces with equal StyleBk then share it. faces: each family's faces next
// to each other, as mergeFaces leaves them.
template <class Face>
void resolveStyleClashes(std::span<Face* const> faces) {
  std::vector<std::string_view> styles;  // scratch space, kept across families
  for (auto family = faces.begin(); family != faces.end();) {
    const auto end =
        std::find_if(family, faces.end(), [&](const Face* face) { return !detail::sameFamily(**family, *face); });
    styles.clear();
    for (auto it = family; it != end; ++it) styles.push_back((*it)->Style);
    std::sort(styles.begin(), styles.end());
    if (std::adjacent_find(styles.begin(), styles.end()) != styles.end())
      for (auto it = family; it != end; ++it) (*it)->Style = (*it)->StyleBk;
    family = end;
  }
}

// Appends face as one object of the listing's JSON array: the FontInfo
// members in their order, StyleBk left out.
template <class Face>
void appendFontJson(std::string& out, const Face& face) {
  out += '{';
  detail::appendMember(out, "PostScript", face.PostScript);
  out += ',';
  detail::appendMember(out, "FileName", face.FileName);
  out += ',';
  detail::appendMember(out, "FontName", face.FontName);
  out += ',';
  detail::appendMember(out, "FamilyName", face.FamilyName);
  out += ',';
  detail::appendMember(out, "Stretch", face.Stretch);
  out += ',';
  detail::appendMember(out, "Weight", face.Weight);
  out += ',';
  detail::appendMember(out, "Slant", face.Slant);
  out += ',';
  detail::appendMember(out, "Style", face.Style);
  out += ',';
  detail::appendMember(out, "Path", face.Path);
  out += '}';
}

// For a FaceList, which does not convert to a span by deduction.
inline void resolveStyleClashes(std::span<fontinfo::FontInfoBk* const> faces) {
  resolveStyleClashes<fontinfo::FontInfoBk>(faces);
}

}  // namespace service
