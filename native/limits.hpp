#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "bytes.hpp"

// The most the library reads of one font file and the most it answers for
// it, whatever the file announces. Each bound lies far beyond what a real
// font needs, so that real fonts read in full; a file that would pass one of
// the file-wide bounds holds no readable font.
namespace native {

// head: readFaceValues reads macStyle, and takes head only when it has the
// 54 bytes FreeType asks for.
inline constexpr std::uint64_t MaxHeadBytes = 54;

// OS/2: version 5's 100 bytes, the longest readFaceValues asks for.
inline constexpr std::uint64_t MaxOs2Bytes = 100;

// name: a record's text starts at the storage offset plus its own offset and
// runs for its length, each 16-bit, so no text reaches past 3 * 0xFFFF bytes
// and the first MaxNameTableBytes read the same as the whole table.
inline constexpr std::uint64_t MaxNameTableBytes = 3 * 0xFFFF;

// fvar: a 16-byte header, 20 bytes an axis and a few bytes an instance per
// axis; real variable fonts hold a few KiB. A longer table is cut here, so
// HarfBuzz finds its arrays past the end and the face reads as static.
inline constexpr std::uint64_t MaxFvarBytes = std::uint64_t{1} << 20;

// The tables the library reads, each only as far as its budget; a table
// without one is never read.
struct TableBudget {
  std::uint32_t Tag;
  std::uint64_t MaxBytes;
};

inline constexpr TableBudget TableBudgets[] = {
    {tag("name"), MaxNameTableBytes},
    {tag("OS/2"), MaxOs2Bytes},
    {tag("head"), MaxHeadBytes},
    {tag("fvar"), MaxFvarBytes},
};

// How many tables a face's directory keeps for a listing.
inline constexpr std::size_t BudgetedTables = std::size(TableBudgets);

// How many of a table's first bytes are read; 0 for a table never read.
[[nodiscard]] constexpr std::uint64_t tableBudget(std::uint32_t wanted) noexcept {
  for (const auto& budget : TableBudgets)
    if (budget.Tag == wanted) return budget.MaxBytes;
  return 0;
}

// Faces in one file. Real collections hold a few hundred at most. Each face
// costs its reader a record of a few hundred bytes, and a file of this many
// distinct faces costs nine listings at once under 50 MiB in all. A
// collection or resource fork listing more is not read at all.
inline constexpr std::uint64_t MaxFaces = std::uint64_t{1} << 14;

// Bytes read from one file in all: headers, offsets, maps, directories and
// tables. Real fonts read a few KiB to a few tens of KiB; the bound keeps a
// file of many directories, or of directories overlapping one another, from
// costing more than a few milliseconds.
inline constexpr std::uint64_t MaxFileReadBytes = std::uint64_t{16} << 20;

// A preview reads the file's structure as a listing does, then each table
// the subsetter asks for, whole and once: a face's tables lie side by side
// in its file, so together they hold no more bytes than the file.
[[nodiscard]] constexpr std::uint64_t previewReadBudget(std::uint64_t fileLength) noexcept {
  return MaxFileReadBytes + fileLength;
}

// Memory of large tables that the process keeps while previews run, so that
// the next preview of a large face in a burst fills pages already there:
// enough for the CFF tables of two CJK faces (23.3 MiB each). It goes back
// to the system when the last preview running ends.
inline constexpr std::size_t MaxKeptTableBytes = std::size_t{48} << 20;

// A table that keeps every glyph in a preview (morx, Silf) brings the whole
// face in; it is copied only into the preview of a face whose tables hold
// at most this many bytes with it. No face installed here has one; the AAT
// fonts of scripts that need theirs hold a few MiB at most.
inline constexpr std::uint64_t MaxAllGlyphsPreviewBytes = std::uint64_t{4} << 20;

// What a preview asks of its caller's memory beside the tables it reads
// (see previewReadBytes and previewCuttingBytes in subset.hpp): the
// subsetter's plan, its sets and maps of up to 65,536 glyphs; the copies
// made of a table copied as it is (the preview's bytes, a preview rebuilt
// for its cmap, the caller's copy); the work on the tables it cuts, as
// multiples of their bytes times the share of glyphs kept (outlines parsed
// and written) and times its root (the buffers it sizes by it); and per
// glyph of a face whose glyphs keep their ids, the entries of the
// glyph-indexed tables (loca, hmtx, vmtx, an offset of CharStrings).
// Measured: a CJK face's CFF of 17 MiB cut to every glyph took 18 times its
// bytes, the largest CJK face here cut to 1,000 ideographs 9.5 MiB beside
// its 28 MiB of tables.
inline constexpr std::uint64_t PreviewPlanBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t PreviewCopies = 3;
inline constexpr double PreviewWorkFactor = 20;
inline constexpr double PreviewBufferFactor = 2;
inline constexpr std::uint64_t PreviewRetainedBytesPerGlyph = 16;

// Bytes of names (PostScript and family) the faces of one file hand out in
// all, counted once per face: what a caller keeps for the file is bounded
// even when many faces share long names.
inline constexpr std::uint64_t MaxSetNameBytes = std::uint64_t{1} << 20;

}  // namespace native
