#pragma once

#include <hb.h>

#include <vector>

#include "font_file.hpp"
#include "source.hpp"
#include "source_face.hpp"
#include "subset.hpp"

namespace native {

// Held by each preview while it runs: the pages kept for large tables go
// back to the system when the last preview lets go, so that the service
// returns to its size at rest after a burst; the previews of one burst
// fill the pages of those before.
class TablePagesInUse {
 public:
  TablePagesInUse() noexcept;
  ~TablePagesInUse();
  TablePagesInUse(const TablePagesInUse&) = delete;
  TablePagesInUse& operator=(const TablePagesInUse&) = delete;
};

// A HarfBuzz face over one directory of source whose tables are read whole
// when HarfBuzz first asks for one, and kept, since the subsetter asks for
// some several times. Tables in skipped (those the subset drops) read as
// absent; fvar is read no further than the listing reads it, so that a
// face the listing calls static is static here too. Every table is read into memory of its own, so the blobs outlive
// the source; tables of MiB are read in pieces at once, into pages the
// process keeps for the next face up to MaxKeptTableBytes. The source, the
// directory and skipped must outlive it; it is neither copied nor moved.
class WholeTableFace {
 public:
  // Throws std::bad_alloc when HarfBuzz cannot make the face.
  WholeTableFace(Source& source, const TableDirectory& dir, const hb_set_t* skipped);

  WholeTableFace(const WholeTableFace&) = delete;
  WholeTableFace& operator=(const WholeTableFace&) = delete;

  [[nodiscard]] hb_face_t* get() const noexcept { return face_.get(); }

  // The first fault met while reading a table: NotAFont where the tables
  // claim more than the file holds, ReadFailed where it ended early,
  // OutOfMemory. HarfBuzz saw that table as absent, so nothing made of the
  // face may be used.
  [[nodiscard]] PreviewFault fault() const noexcept { return fault_; }

 private:
  struct Table {
    hb_tag_t Tag;
    Blob Bytes;  // null: the face has no such table
  };

  static hb_blob_t* referenceTable(hb_face_t* face, hb_tag_t tag, void* self) noexcept;
  Blob read(hb_tag_t tag);
  void note(PreviewFault fault) noexcept;

  Source& source_;
  const TableDirectory& dir_;
  const hb_set_t* skipped_;
  PreviewFault fault_ = PreviewFault::None;
  std::vector<Table> tables_;  // declared before the face, so that it outlives it
  Face face_;
};

}  // namespace native
