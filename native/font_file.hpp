#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "limits.hpp"
#include "source.hpp"

namespace native {

struct TableRecord {
  std::uint32_t Tag = 0;
  std::uint64_t Offset = 0;  // from the start of the source
  std::uint64_t Length = 0;  // cut at the source's end
};

// Which records of a table directory are kept: those of the tables the
// library reads for a listing (those with a budget in limits.hpp), or all,
// for the subsetter, which asks for any table.
enum class TableRecords { Budgeted, All };

// What one face's table directory says of the tables kept: for each, the
// first record with its tag, as FreeType takes it, even when that one is
// empty; a record lying wholly beyond the source's end is dropped first, so
// a later one with its tag counts.
struct TableDirectory {
  boost::container::small_vector<TableRecord, BudgetedTables> Tables;
};

// The record with the tag; null when there is none.
[[nodiscard]] const TableRecord* findTable(const TableDirectory& dir, std::uint32_t wanted) noexcept;

// The faces of a font file. A directory is read once however many faces
// use it; a face without tables uses an empty one.
struct FontFile {
  // Inline room for one face, which nearly every file holds.
  boost::container::small_vector<TableDirectory, 1> Directories;
  boost::container::small_vector<std::size_t, 1> Faces;  // each face's index in Directories
};

// The structure of the sfnt, collection or resource fork in source, reading
// only its header, maps and directories; no faces when it holds no readable
// font, lists more than MaxFaces, or passes the source's budget.
[[nodiscard]] FontFile readFontFile(Source& source, TableRecords kept = TableRecords::Budgeted);

}  // namespace native
