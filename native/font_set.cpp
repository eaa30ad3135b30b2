#include "font_set.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "font_file.hpp"
#include "limits.hpp"
#include "name_table.hpp"
#include "source_face.hpp"

namespace native {

namespace {

Bytes bytesOf(hb_blob_t* blob) {
  unsigned length = 0;
  const char* data = hb_blob_get_data(blob, &length);
  return {reinterpret_cast<const unsigned char*>(data), length};
}

// A table's bytes as a face made by SourceFace would hand them over: the
// same reads, charged to the budget alike.
Bytes tableOf(Source& source, const TableDirectory& dir, hb_tag_t tag, Buffer& out) {
  const auto extent = budgetedTable(dir, tag);
  if (!extent) return {};
  return source.read(extent->Offset, extent->Length, out);
}

FaceValues readFace(Source& source, const TableDirectory& dir, bool readable) {
  // Only the variations need HarfBuzz's face. Without an fvar table a face
  // has none, and its three tables are read straight from the source,
  // which spares the face and its blobs for nearly every file.
  if (!budgetedTable(dir, HB_TAG('f', 'v', 'a', 'r'))) {
    Buffer name, os2, head;
    const Bytes nameBytes = tableOf(source, dir, HB_TAG('n', 'a', 'm', 'e'), name);
    const Bytes os2Bytes = tableOf(source, dir, HB_TAG('O', 'S', '/', '2'), os2);
    const Bytes headBytes = tableOf(source, dir, HB_TAG('h', 'e', 'a', 'd'), head);
    const NameRecords names = readNameRecords(nameBytes);
    FaceValues values = readFaceValues(names, os2Bytes, headBytes);
    if (readable) values.Names = std::make_shared<const ReadableNames>(readReadableNames(names));
    return values;
  }
  SourceFace face(source, dir);
  const Blob name = face.table(HB_TAG('n', 'a', 'm', 'e'));
  const Blob os2 = face.table(HB_TAG('O', 'S', '/', '2'));
  const Blob head = face.table(HB_TAG('h', 'e', 'a', 'd'));
  const NameRecords names = readNameRecords(bytesOf(name.get()));
  FaceValues values = readFaceValues(names, bytesOf(os2.get()), bytesOf(head.get()));
  values.Variations = readVariations(face.get(), names);
  if (readable) values.Names = std::make_shared<const ReadableNames>(readReadableNames(names));
  face.throwIfTableMissed();
  return values;
}

std::uint64_t nameBytes(const FaceValues& v) {
  return (v.PostScript ? v.PostScript->size() : 0) + (v.FamilyName ? v.FamilyName->size() : 0);
}

}  // namespace

FontSetValues readFontSet(Source& source, bool readable) {
  // HarfBuzz took a file as one blob of 32-bit length: a longer one held no font.
  if (source.size() > std::numeric_limits<unsigned>::max()) return {};
  FontFile file = readFontFile(source);
  if (source.overBudget()) return {};
  FontSetValues set;
  set.Values.reserve(file.Directories.size());
  for (const auto& dir : file.Directories) {
    set.Values.push_back(readFace(source, dir, readable));
  }
  if (source.overBudget()) return {};
  std::uint64_t names = 0;
  for (std::size_t dir : file.Faces) {
    names += nameBytes(set.Values[dir]);
    if (names > MaxSetNameBytes) return {};
  }
  for (std::size_t dir : file.Faces) {
    if (const auto& readableNames = set.Values[dir].Names) names += readableNames->bytes();
    if (names <= MaxSetNameBytes) continue;
    for (FaceValues& v : set.Values) v.Names.reset();
    break;
  }
  set.Faces = std::move(file.Faces);
  return set;
}

}  // namespace native
