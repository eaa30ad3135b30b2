#pragma once

#include <span>
#include <string>
#include <vector>

#include "fontinfo/fontinfo.hpp"

// The steps of the listing between reading the files and the reply, each a
// unit of its own; listFontInfo (service/routes.hpp) composes them.
namespace service {

// Faces of one listing; the records belong to whoever read them.
using FaceList = std::vector<fontinfo::FontInfoBk*>;

// faces: every face read, file after file in walk order, each file's faces
// in the order read. Returns every face once, by family name and then
// PostScript name in byte order; of the faces that share both names, the
// one read last: the later face of a file, the face of the later file.
[[nodiscard]] FaceList mergeFaces(FaceList faces);

// When two faces of a family share a Style, every face of that family,
// also one whose Style was its own, takes its StyleBk as Style, once: two
// faces with equal StyleBk then share it. faces: each family's faces next
// to each other, as mergeFaces leaves them.
void resolveStyleClashes(std::span<fontinfo::FontInfoBk* const> faces);

// Appends face as one object of the listing's JSON array: the FontInfo
// members in their order, StyleBk left out.
void appendFontJson(std::string& out, const fontinfo::FontInfo& face);

}  // namespace service
