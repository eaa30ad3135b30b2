#include "font_set.hpp"

#include <cstdint>
#include <limits>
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

FaceValues readFace(SourceFace& face) {
  const Blob name = face.table(HB_TAG('n', 'a', 'm', 'e'));
  const Blob os2 = face.table(HB_TAG('O', 'S', '/', '2'));
  const Blob head = face.table(HB_TAG('h', 'e', 'a', 'd'));
  const std::vector<NameRecord> names = readNameRecords(bytesOf(name.get()));
  FaceValues values = readFaceValues(names, bytesOf(os2.get()), bytesOf(head.get()));
  values.Variations = readVariations(face.get(), names);
  face.throwIfTableMissed();
  return values;
}

std::uint64_t nameBytes(const FaceValues& v) {
  return (v.PostScript ? v.PostScript->size() : 0) + (v.FamilyName ? v.FamilyName->size() : 0);
}

}  // namespace

FontSetValues readFontSet(Source& source) {
  // HarfBuzz took a file as one blob of 32-bit length: a longer one held no font.
  if (source.size() > std::numeric_limits<unsigned>::max()) return {};
  FontFile file = readFontFile(source);
  if (source.overBudget()) return {};
  FontSetValues set;
  set.Values.reserve(file.Directories.size());
  for (const auto& dir : file.Directories) {
    SourceFace face(source, dir);
    set.Values.push_back(readFace(face));
  }
  if (source.overBudget()) return {};
  std::uint64_t names = 0;
  for (std::size_t dir : file.Faces) {
    names += nameBytes(set.Values[dir]);
    if (names > MaxSetNameBytes) return {};
  }
  set.Faces = std::move(file.Faces);
  return set;
}

}  // namespace native
