#include "subset.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "font_file.hpp"
#include "limits.hpp"
#include "native/skfont_handles.hpp"

namespace native {

namespace {

using SubsetInput = std::unique_ptr<hb_subset_input_t, Free<&hb_subset_input_destroy>>;

// What a table that the subsetter copies as it is asks of the glyphs: that
// they keep their ids, since it names glyphs by id, or also that none goes,
// since it makes glyphs out of others by rules the subsetter cannot follow.
enum class GlyphNeed { None, Ids, All };

struct CopiedTable {
  hb_tag_t Tag;
  GlyphNeed Needs;
};

// Tables that shaping reads and that HarfBuzz's subsetter does not rewrite:
// by default it drops them, the first four even by name. They are copied
// whole instead, and the glyphs kept as they need.
constexpr CopiedTable CopiedTables[] = {
    {tag("kern"), GlyphNeed::Ids},   // pair kerning, where GPOS has none (see usesKernTable)
    {tag("kerx"), GlyphNeed::Ids},   // AAT kerning
    {tag("ankr"), GlyphNeed::Ids},   // its anchor points
    {tag("morx"), GlyphNeed::All},   // AAT substitution
    {tag("trak"), GlyphNeed::None},  // AAT tracking
    {tag("feat"), GlyphNeed::None},  // the features morx offers
    {tag("Silf"), GlyphNeed::All},   // Graphite rules
    {tag("Glat"), GlyphNeed::Ids},   // Graphite glyph attributes
    {tag("Gloc"), GlyphNeed::Ids},
    {tag("Feat"), GlyphNeed::None},
    {tag("Sill"), GlyphNeed::None},
};

// What makes a face variable; none may stay in a static font.
constexpr hb_tag_t VariationTables[] = {tag("fvar"), tag("avar"), tag("gvar"), tag("HVAR"),
                                        tag("VVAR"), tag("MVAR"), tag("cvar")};

// Mapped memory for large tables, kept for later previews up to
// MaxKeptTableBytes in all. Fresh pages cost a fault each as they are filled,
// several times the read itself for a CJK face's CFF; memory given back to
// the allocator instead would stay with each thread that made a preview,
// without bound. Any thread may take and give.
class TablePages {
 public:
  struct Region {
    void* Data = nullptr;
    std::size_t Capacity = 0;
  };

  // A region of at least length bytes; throws std::bad_alloc when there is
  // no memory for one.
  static Region take(std::size_t length) {
    {
      const std::lock_guard lock(mutex_);
      auto best = kept_.end();
      for (auto it = kept_.begin(); it != kept_.end(); ++it)
        if (it->Capacity >= length && (best == kept_.end() || it->Capacity < best->Capacity)) best = it;
      if (best != kept_.end()) {
        const Region region = *best;
        keptBytes_ -= region.Capacity;
        kept_.erase(best);
        return region;
      }
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return {mapped, length};
  }

  static void give(Region region) noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (keptBytes_ + region.Capacity <= MaxKeptTableBytes) {
        try {
          kept_.push_back(region);
          keptBytes_ += region.Capacity;
          return;
        } catch (...) {
          // Not kept, then.
        }
      }
    }
    ::munmap(region.Data, region.Capacity);
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<Region> kept_;
  static inline std::size_t keptBytes_ = 0;
};

// The bytes of one table read whole: from the allocator, or for a large
// table from TablePages.
class TableMemory {
 public:
  static constexpr std::size_t PagedFrom = std::size_t{1} << 20;

  // Throws std::bad_alloc when there is no memory for it.
  static std::unique_ptr<TableMemory> make(std::size_t length) {
    if (length < PagedFrom) return std::unique_ptr<TableMemory>(new TableMemory({new unsigned char[length], length}, false));
    return std::unique_ptr<TableMemory>(new TableMemory(TablePages::take(length), true));
  }

  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;
  ~TableMemory() {
    if (paged_)
      TablePages::give(region_);
    else
      delete[] static_cast<unsigned char*>(region_.Data);
  }

  [[nodiscard]] unsigned char* data() const noexcept { return static_cast<unsigned char*>(region_.Data); }

 private:
  TableMemory(TablePages::Region region, bool paged) noexcept : region_(region), paged_(paged) {}
  TablePages::Region region_;
  bool paged_;
};

// A HarfBuzz face over one directory of source whose tables are read whole
// when the subsetter first asks for one, and kept, since it asks for some
// several times. Tables in skipped (those the subset drops) read as absent.
// Every table is read into memory of its own, so the blobs outlive the
// source. The source, the directory and skipped must outlive it.
class TableCacheFace {
 public:
  TableCacheFace(Source& source, const TableDirectory& dir, const hb_set_t* skipped)
      : source_(source), dir_(dir), skipped_(skipped), face_(hb_face_create_for_tables(&referenceTable, this, nullptr)) {
    if (face_.get() == hb_face_get_empty()) throw std::bad_alloc();
  }

  TableCacheFace(const TableCacheFace&) = delete;
  TableCacheFace& operator=(const TableCacheFace&) = delete;

  [[nodiscard]] hb_face_t* get() const noexcept { return face_.get(); }

  // The first fault met while reading a table; then HarfBuzz saw that
  // table as absent, so the subset must not be used.
  [[nodiscard]] PreviewFault fault() const noexcept { return fault_; }

 private:
  struct Table {
    hb_tag_t Tag;
    Blob Bytes;  // null: the face has no such table
  };

  static hb_blob_t* referenceTable(hb_face_t*, hb_tag_t tag, void* self) noexcept {
    auto& face = *static_cast<TableCacheFace*>(self);
    try {
      for (const Table& t : face.tables_)
        if (t.Tag == tag) return t.Bytes ? hb_blob_reference(t.Bytes.get()) : nullptr;
      face.tables_.push_back({tag, face.read(tag)});
      const Blob& bytes = face.tables_.back().Bytes;
      return bytes ? hb_blob_reference(bytes.get()) : nullptr;
    } catch (...) {
      face.note(PreviewFault::OutOfMemory);
      return nullptr;
    }
  }

  Blob read(hb_tag_t tag) {
    if (hb_set_has(skipped_, tag)) return {};
    const TableRecord* record = findTable(dir_, tag);
    if (!record || record->Length == 0) return {};
    const auto length = static_cast<std::size_t>(record->Length);
    auto memory = TableMemory::make(length);
    const std::size_t got = source_.copyWide(record->Offset, {memory->data(), length});
    if (got != length) {
      // Past the budget the face's tables claim more than the file holds.
      note(source_.overBudget() ? PreviewFault::NotAFont : PreviewFault::ReadFailed);
      return {};
    }
    Blob blob{hb_blob_create(reinterpret_cast<const char*>(memory->data()), static_cast<unsigned>(length),
                             HB_MEMORY_MODE_WRITABLE, memory.get(),
                             [](void* table) { delete static_cast<TableMemory*>(table); })};
    memory.release();  // the blob deletes it, even when it could not be made
    if (blob.get() == hb_blob_get_empty()) {
      note(PreviewFault::OutOfMemory);
      return {};
    }
    return blob;
  }

  void note(PreviewFault fault) noexcept {
    if (fault_ == PreviewFault::None) fault_ = fault;
  }

  Source& source_;
  const TableDirectory& dir_;
  const hb_set_t* skipped_;
  PreviewFault fault_ = PreviewFault::None;
  std::vector<Table> tables_;  // declared before the face, so that it outlives it
  Face face_;
};

// HarfBuzz reads kern only where GPOS has no kern feature; then the subset
// of GPOS kerns alone, and a copy of kern would only cost bytes.
bool usesKernTable(hb_face_t* face) {
  hb_tag_t features[64];
  unsigned start = 0;
  for (;;) {
    unsigned count = static_cast<unsigned>(std::size(features));
    hb_ot_layout_table_get_feature_tags(face, HB_OT_TAG_GPOS, start, &count, features);
    if (count == 0) return true;
    if (std::find(features, features + count, HB_TAG('k', 'e', 'r', 'n')) != features + count) return false;
    start += count;
  }
}

// Copies the tables of CopiedTables that the face has and needs, and keeps
// its glyphs as they ask.
void copyShapingTables(hb_subset_input_t* input, hb_face_t* face, const TableDirectory& dir) {
  hb_set_t* dropped = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  hb_set_t* copied = hb_subset_input_set(input, HB_SUBSET_SETS_NO_SUBSET_TABLE_TAG);
  GlyphNeed needs = GlyphNeed::None;
  for (const CopiedTable& table : CopiedTables) {
    if (!findTable(dir, table.Tag)) continue;
    if (table.Tag == tag("kern") && !usesKernTable(face)) continue;
    hb_set_del(dropped, table.Tag);
    hb_set_add(copied, table.Tag);
    needs = std::max(needs, table.Needs);
  }
  if (needs == GlyphNeed::None) return;
  hb_subset_input_set_flags(input, static_cast<unsigned>(hb_subset_input_get_flags(input)) | HB_SUBSET_FLAGS_RETAIN_GIDS);
  const unsigned glyphs = hb_face_get_glyph_count(face);
  if (needs == GlyphNeed::All && glyphs > 0) hb_set_add_range(hb_subset_input_glyph_set(input), 0, glyphs - 1);
}

// Pins every axis at the instance's coordinates, or at its default.
// HarfBuzz 6 instances TrueType outlines only: CFF2 ones would stay at the
// defaults while fvar went, so they are refused anywhere else. A face
// without axes, also one whose fvar HarfBuzz refuses, is drawn as stored,
// so its variation tables go.
PreviewFault pinAxes(hb_subset_input_t* input, hb_face_t* face, std::optional<unsigned> instance,
                     const TableDirectory& dir) {
  const unsigned axisCount = hb_ot_var_get_axis_count(face);
  if (axisCount == 0) {
    hb_set_t* dropped = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    hb_set_t* copied = hb_subset_input_set(input, HB_SUBSET_SETS_NO_SUBSET_TABLE_TAG);
    for (const hb_tag_t table : VariationTables) {
      hb_set_add(dropped, table);
      hb_set_del(copied, table);
    }
  }
  std::vector<hb_ot_var_axis_info_t> axes(axisCount);
  unsigned got = axisCount;
  hb_ot_var_get_axis_infos(face, 0, &got, axes.data());
  axes.resize(std::min(got, axisCount));

  std::vector<float> coords(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) coords[i] = axes[i].default_value;
  if (instance) {
    if (*instance >= hb_ot_var_get_named_instance_count(face)) return PreviewFault::NoSuchInstance;
    unsigned count = static_cast<unsigned>(coords.size());
    hb_ot_var_named_instance_get_design_coords(face, *instance, &count, coords.data());
  }
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (coords[i] != axes[i].default_value && findTable(dir, tag("CFF2"))) return PreviewFault::CannotPin;
    hb_subset_input_pin_axis_location(input, face, axes[i].tag, coords[i]);
  }
  return PreviewFault::None;
}

// The smallest cmap that browsers' font checks (OTS) take: one Windows
// Unicode subtable of format 4 holding only the segment that must close it.
constexpr unsigned char EmptyCmap[] = {
    0, 0, 0, 1,              // version 0, one encoding record
    0, 3, 0, 1, 0, 0, 0, 12,  // platform 3, encoding 1, at offset 12
    0, 4, 0, 24, 0, 0,        // format 4, 24 bytes, language 0
    0, 2, 0, 2, 0, 0, 0, 0,   // one segment: searchRange 2, entrySelector 0, rangeShift 0
    0xFF, 0xFF, 0, 0,         // endCode 0xFFFF, reservedPad
    0xFF, 0xFF, 0, 1, 0, 0,   // startCode 0xFFFF, idDelta 1, idRangeOffset 0
};

// HarfBuzz writes a cmap without subtables when the face maps none of the
// code points, which browsers refuse as no font at all; such a subset gets
// EmptyCmap instead, so that the page falls back for every character.
// None when memory runs out.
Blob withSubtableInCmap(Blob font) {
  const Face face{hb_face_create(font.get(), 0)};
  const Blob cmap{hb_face_reference_table(face.get(), tag("cmap"))};
  unsigned length = 0;
  const char* data = hb_blob_get_data(cmap.get(), &length);
  const auto subtables = readU16({reinterpret_cast<const unsigned char*>(data), length}, 2);
  if (subtables && *subtables > 0) return font;

  const Face builder{hb_face_builder_create()};
  if (builder.get() == hb_face_get_empty()) return {};
  hb_tag_t tags[32];
  unsigned start = 0;
  for (unsigned count = std::size(tags); hb_face_get_table_tags(face.get(), start, &count, tags), count > 0;
       start += count, count = std::size(tags)) {
    for (unsigned i = 0; i < count; ++i) {
      if (tags[i] == tag("cmap")) continue;
      const Blob table{hb_face_reference_table(face.get(), tags[i])};
      if (!hb_face_builder_add_table(builder.get(), tags[i], table.get())) return {};
    }
  }
  const Blob empty{hb_blob_create(reinterpret_cast<const char*>(EmptyCmap), sizeof EmptyCmap, HB_MEMORY_MODE_READONLY,
                                  nullptr, nullptr)};
  if (!hb_face_builder_add_table(builder.get(), tag("cmap"), empty.get())) return {};
  Blob rebuilt{hb_face_reference_blob(builder.get())};
  if (hb_blob_get_length(rebuilt.get()) == 0) return {};
  return rebuilt;
}

Preview faulted(PreviewFault fault) { return {{}, fault}; }

}  // namespace

Preview makePreview(Source& source, const PreviewRequest& request) {
  // HarfBuzz takes a table as one blob of 32-bit length, as the listing a file.
  if (source.size() > UINT_MAX) return faulted(PreviewFault::NotAFont);
  const FontFile file = readFontFile(source, TableRecords::All);
  if (source.overBudget() || file.Faces.empty()) return faulted(PreviewFault::NotAFont);
  if (request.Face >= file.Faces.size()) return faulted(PreviewFault::NoSuchFace);
  const TableDirectory& dir = file.Directories[file.Faces[static_cast<std::size_t>(request.Face)]];
  if (dir.Tables.empty()) return faulted(PreviewFault::NotAFont);

  const SubsetInput input{hb_subset_input_create_or_fail()};
  if (!input) return faulted(PreviewFault::OutOfMemory);
  TableCacheFace face(source, dir, hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG));
  copyShapingTables(input.get(), face.get(), dir);
  hb_set_t* unicodes = hb_subset_input_unicode_set(input.get());
  for (const std::uint32_t c : request.CodePoints) hb_set_add(unicodes, c);
  if (const PreviewFault fault = pinAxes(input.get(), face.get(), request.Instance, dir); fault != PreviewFault::None)
    return faulted(fault);
  if (face.fault() != PreviewFault::None) return faulted(face.fault());

  const Face subset{hb_subset_or_fail(face.get(), input.get())};
  if (face.fault() != PreviewFault::None) return faulted(face.fault());
  if (!subset) return faulted(PreviewFault::SubsetFailed);
  // Axes that the pins did not reach, such as two of one tag, keep fvar.
  if (hb_blob_get_length(Blob{hb_face_reference_table(subset.get(), tag("fvar"))}.get()) > 0)
    return faulted(PreviewFault::CannotPin);
  Blob font{hb_face_reference_blob(subset.get())};
  if (hb_blob_get_length(font.get()) == 0) return faulted(PreviewFault::OutOfMemory);
  font = withSubtableInCmap(std::move(font));
  if (!font) return faulted(PreviewFault::OutOfMemory);
  return {std::move(font), PreviewFault::None};
}

}  // namespace native
