#pragma once

// The record of one face as the listing routes keep it: its text copied
// into the request's arena straight from what the reader views.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "record_arena.hpp"
#include "skfont/face_reader.hpp"

namespace service {

// One face, its text in a listing's arena or in its file's path.
using ListedFace = fontinfo::FontInfoView;
static_assert(std::is_trivially_destructible_v<ListedFace>);

// Text of one file's faces as it goes into the arena. The path, and the
// file's name and the font's name as parts of it, are the file's own,
// which lives as long as the faces, since the reader takes them from it; a
// style taken from the PostScript name is part of the copied name; and
// "Regular", the most common style of all, is the literal. The rest is
// copied.
class FileText {
 public:
  explicit FileText(std::string_view path) : path_(path) {}

  [[nodiscard]] std::size_t size(const skfont::FaceView& face) const {
    std::size_t size = face.PostScript.size() + face.FamilyName.size();
    if (!path_.ends_with(face.FileName)) size += face.FileName.size();
    if (!within(face.FontName, path_)) size += face.FontName.size();
    if (face.Style != fontinfo::Regular) size += face.Style.size();
    if (face.Path != path_) size += face.Path.size();
    if (!within(face.StyleBk, face.PostScript) && face.StyleBk != fontinfo::Regular) size += face.StyleBk.size();
    return size;
  }

  // Copies go to at and on.
  void start(char* at) { at_ = at; }

  [[nodiscard]] ListedFace keep(const skfont::FaceView& face) {
    ListedFace kept;
    kept.PostScript = copy(face.PostScript);
    kept.FileName = path_.ends_with(face.FileName) ? path_.substr(path_.size() - face.FileName.size())
                                                    : copy(face.FileName);
    kept.FontName = within(face.FontName, path_) ? part(face.FontName, path_, path_) : copy(face.FontName);
    kept.FamilyName = copy(face.FamilyName);
    kept.Stretch = face.Stretch;
    kept.Weight = face.Weight;
    kept.Slant = face.Slant;
    kept.Style = face.Style == fontinfo::Regular ? fontinfo::Regular : copy(face.Style);
    kept.Path = face.Path == path_ ? path_ : copy(face.Path);
    if (within(face.StyleBk, face.PostScript))
      kept.StyleBk = part(face.StyleBk, face.PostScript, kept.PostScript);
    else
      kept.StyleBk = face.StyleBk == fontinfo::Regular ? fontinfo::Regular : copy(face.StyleBk);
    return kept;
  }

 private:
  // Whether text lies in whole's bytes, not merely equals part of them.
  static bool within(std::string_view text, std::string_view whole) noexcept {
    const std::less_equal<const char*> notAfter;
    return !text.empty() && notAfter(whole.data(), text.data()) &&
           notAfter(text.data() + text.size(), whole.data() + whole.size());
  }

  // The part of copied, a copy of whole, that text is of whole.
  static std::string_view part(std::string_view text, std::string_view whole, std::string_view copied) noexcept {
    return copied.substr(static_cast<std::size_t>(text.data() - whole.data()), text.size());
  }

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
inline std::vector<bool> listableFaces(std::span<const skfont::FaceView> read) {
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

// The faces read that kept marks (every one when it is empty), in one
// allocation of the arena for the file; path is the file's own. Throws
// std::bad_alloc.
inline std::span<ListedFace> keepFaces(RecordArena& arena, const std::string& path,
                                       std::span<const skfont::FaceView> read, const std::vector<bool>& kept) {
  const auto keeps = [&](std::size_t i) { return kept.empty() || kept[i]; };
  FileText text(path);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!keeps(i)) continue;
    ++count;
    bytes += sizeof(ListedFace) + text.size(read[i]);
  }
  if (count == 0) return {};
  auto* faces = static_cast<ListedFace*>(arena.allocate(bytes));
  text.start(reinterpret_cast<char*>(faces + count));
  for (std::size_t i = 0, at = 0; i < read.size(); ++i)
    if (keeps(i)) new (&faces[at++]) ListedFace(text.keep(read[i]));
  return {faces, count};
}

// Files the faces of the file at path into faces, those that choose(read)
// marks (keepFaces).
template <class Choose>
class ArenaFiler final : public skfont::FaceFiler {
 public:
  ArenaFiler(std::span<ListedFace>& faces, RecordArena& arena, const std::string& path, Choose choose) noexcept
      : faces_(faces), arena_(arena), path_(path), choose_(choose) {}

  void file(std::span<const skfont::FaceView> read) override {
    faces_ = keepFaces(arena_, path_, read, choose_(read));
  }

 private:
  std::span<ListedFace>& faces_;
  RecordArena& arena_;
  const std::string& path_;
  Choose choose_;
};

}  // namespace service
