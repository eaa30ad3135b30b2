#pragma once

#include <hb.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "font_file.hpp"
#include "native/skfont_handles.hpp"
#include "source.hpp"

namespace native {

using Blob = std::unique_ptr<hb_blob_t, Free<&hb_blob_destroy>>;
using Face = std::unique_ptr<hb_face_t, Free<&hb_face_destroy>>;

// Where the bytes of a table the library reads lie in the source: its
// record's offset and length cut to the table's budget. None for a table
// the directory lacks or the library never reads, or an empty one.
struct TableExtent {
  std::uint64_t Offset = 0;
  std::uint64_t Length = 0;
};
[[nodiscard]] std::optional<TableExtent> budgetedTable(const TableDirectory& dir, hb_tag_t tag) noexcept;

// A HarfBuzz face whose tables are read from a source, as a directory lists
// them, each time HarfBuzz asks for one: only a table with a budget in
// limits.hpp, and only its first bytes within that budget, whatever length
// the directory gives. The source and the directory must outlive it; it is
// neither copied nor moved, since the face refers to it.
class SourceFace {
 public:
  // Throws std::bad_alloc when HarfBuzz cannot make the face.
  SourceFace(Source& source, const TableDirectory& dir);

  SourceFace(const SourceFace&) = delete;
  SourceFace& operator=(const SourceFace&) = delete;

  [[nodiscard]] hb_face_t* get() const noexcept { return face_.get(); }

  // The table's bytes, empty when the face has none; they may be the
  // source's own, so the blob must not outlive the source. Throws
  // std::bad_alloc when memory for them ran out, rather than passing them
  // off as empty.
  [[nodiscard]] Blob table(hb_tag_t tag);

  // Throws std::bad_alloc when memory ran out for a table that HarfBuzz
  // asked for on its own (fvar, through hb_ot_var), which it would
  // otherwise take for a table the face lacks.
  void throwIfTableMissed();

 private:
  static hb_blob_t* referenceTable(hb_face_t* face, hb_tag_t tag, void* self) noexcept;

  Source& source_;
  const TableDirectory& dir_;
  bool outOfMemory_ = false;  // set by referenceTable
  Face face_;
};

}  // namespace native
