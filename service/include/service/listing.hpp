#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fontinfo/fontinfo.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"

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

// Sorts items by less with the pool's threads and the caller's: runs
// sorted side by side, then merged pairwise, each round's merges side by
// side. less must be a strict total order, so that the result is the one
// sequential sort gives.
template <class T, class Less>
void parallelSort(std::vector<T>& items, Less less, platform::WorkerPool* pool) {
  // Below this many items a run is not worth a thread.
  constexpr std::size_t minRun = 4096;
  const std::size_t runs = pool ? std::min(pool->size() + 1, items.size() / minRun) : 1;
  if (runs < 2) return std::sort(items.begin(), items.end(), less);
  const auto bound = [&](std::size_t run) {
    return items.begin() + static_cast<std::ptrdiff_t>(items.size() * run / runs);
  };
  pool->forEach(runs, [&](std::size_t run) { std::sort(bound(run), bound(run + 1), less); });
  for (std::size_t width = 1; width < runs; width *= 2) {
    const std::size_t merges = (runs + 2 * width - 1) / (2 * width);
    pool->forEach(merges, [&](std::size_t m) {
      const std::size_t first = 2 * width * m;
      const std::size_t middle = std::min(first + width, runs);
      const std::size_t last = std::min(first + 2 * width, runs);
      if (middle < last) std::inplace_merge(bound(first), bound(middle), bound(last), less);
    });
  }
}

}  // namespace detail

// faces: every face read, file after file in walk order, each file's faces
// in the order read. Returns every face once, by family name and then
// PostScript name in byte order; of the faces that share both names, the
// one read last: the later face of a file, the face of the later file.
// With a pool, its threads take part in the sort.
template <class Face>
[[nodiscard]] std::vector<Face*> mergeFaces(const std::vector<Face*>& faces, platform::WorkerPool* pool = nullptr) {
  // Sorted as (family prefix, names, index): the prefix decides most
  // comparisons without touching the names, the names sit in the sorted
  // items so that a comparison reaches their text without going through
  // the record, and the index keeps faces of the same names in the order
  // read.
  struct Keyed {
    std::uint64_t prefix;
    std::string_view family;
    std::string_view postScript;
    std::size_t at;
  };
  std::vector<Keyed> keyed(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const std::string_view family = faces[i]->FamilyName;
    keyed[i] = {detail::prefixKey(family), family, faces[i]->PostScript, i};
  }
  detail::parallelSort(
      keyed,
      [](const Keyed& a, const Keyed& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (const int c = a.family.compare(b.family)) return c < 0;
        if (const int c = a.postScript.compare(b.postScript)) return c < 0;
        return a.at < b.at;
      },
      pool);
  std::vector<Face*> merged;
  merged.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (i + 1 < keyed.size() && keyed[i].family == keyed[i + 1].family &&
        keyed[i].postScript == keyed[i + 1].postScript)
      continue;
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

// Writes faces as the listing's JSON array, piece by piece, facesPerPiece
// faces a piece: enough that framing and system calls cost little beside a
// piece, few enough that a window of pieces, not the whole body, is held
// at once. The pieces of a window are encoded side by side on the pool's
// threads and the caller's, then written in order. started tells whether
// any of the body went to the writer. Stops when the peer goes away.
// Throws std::bad_alloc.
template <class Face>
void writeFontArray(platform::ReplyWriter& writer, const std::vector<Face*>& faces, platform::WorkerPool* pool,
                    std::size_t facesPerPiece, bool& started) {
  if (faces.empty()) {
    started = true;
    writer.write("[]");
    return;
  }
  const std::size_t pieceCount = (faces.size() + facesPerPiece - 1) / facesPerPiece;
  const std::size_t window = std::min(pieceCount, pool ? pool->size() + 1 : std::size_t{1});
  std::vector<std::string> pieces(window);
  std::atomic<bool> shortage{false};
  const auto encode = [&](std::size_t piece, std::string& out) {
    out.clear();
    const std::size_t first = piece * facesPerPiece;
    const std::size_t last = std::min(first + facesPerPiece, faces.size());
    try {
      for (std::size_t i = first; i < last; ++i) {
        out += i ? ',' : '[';
        appendFontJson(out, *faces[i]);
      }
      if (last == faces.size()) out += ']';
    } catch (const std::bad_alloc&) {
      shortage.store(true, std::memory_order_relaxed);
    }
  };
  for (std::size_t at = 0; at < pieceCount; at += window) {
    const std::size_t count = std::min(window, pieceCount - at);
    if (pool && count > 1) {
      pool->forEach(count, [&](std::size_t j) { encode(at + j, pieces[j]); });
    } else {
      for (std::size_t j = 0; j < count; ++j) encode(at + j, pieces[j]);
    }
    if (shortage.load(std::memory_order_relaxed)) throw std::bad_alloc();
    for (std::size_t j = 0; j < count; ++j) {
      started = true;
      if (!writer.write(pieces[j])) return;
    }
  }
}

// For a FaceList, which does not convert to a span by deduction.
inline void resolveStyleClashes(std::span<fontinfo::FontInfoBk* const> faces) {
  resolveStyleClashes<fontinfo::FontInfoBk>(faces);
}

}  // namespace service
