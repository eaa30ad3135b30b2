#pragma once

#include <cstddef>

#include <boost/container/small_vector.hpp>

#include "face_values.hpp"
#include "source.hpp"

namespace native {

// The faces of a font file: faces sharing a directory share its values.
// Nothing in it refers to the source.
struct FontSetValues {
  boost::container::small_vector<FaceValues, 1> Values;  // one per directory the faces use
  boost::container::small_vector<std::size_t, 1> Faces;  // each face's index in Values, in face order
};

// The faces of the font file in source; none when it holds no readable font,
// or when reading it passes the source's budget or its faces' names together
// pass MaxSetNameBytes. With readable, each face's ReadableNames too, from
// the name table already read; those that would take the set's names past
// MaxSetNameBytes are left out of every face, not the faces.
[[nodiscard]] FontSetValues readFontSet(Source& source, bool readable = false);

}  // namespace native
