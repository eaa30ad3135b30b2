#include "font_set.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "font_file.hpp"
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
  FaceValues values = readFaceValues(bytesOf(name.get()), bytesOf(os2.get()), bytesOf(head.get()));
  values.Variations = readVariations(face.get(), readNameRecords(bytesOf(name.get())));
  return values;
}

}  // namespace

std::vector<FaceValues> readFontSet(const Source& source) {
  // HarfBuzz took a file as one blob of 32-bit length: a longer one held no font.
  if (source.size() > std::numeric_limits<unsigned>::max()) return {};
  const FontFile file = readFontFile(source);
  std::vector<FaceValues> values;
  values.reserve(file.Faces.size());
  // A face whose directory an earlier face shares gets a copy of its values.
  std::vector<std::optional<std::size_t>> firstFace(file.Directories.size());
  for (std::size_t dir : file.Faces) {
    if (auto& first = firstFace[dir]; first) {
      FaceValues copy = values[*first];
      values.push_back(std::move(copy));
    } else {
      first = values.size();
      SourceFace face(source, file.Directories[dir]);
      values.push_back(readFace(face));
    }
  }
  return values;
}

}  // namespace native
