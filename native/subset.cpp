#include "subset.hpp"

#include <hb-ot.h>
#include <hb-subset.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "font_file.hpp"
#include "limits.hpp"
#include "native/skfont_handles.hpp"
#include "whole_tables.hpp"

namespace native {

namespace {

using SubsetInput = std::unique_ptr<hb_subset_input_t, Free<&hb_subset_input_destroy>>;
using SubsetPlan = std::unique_ptr<hb_subset_plan_t, Free<&hb_subset_plan_destroy>>;

// What a table that the subsetter copies as it is asks of the glyphs: that
// they keep their ids, since it names glyphs by id, or also that none goes,
// since it makes glyphs out of others by rules the subsetter cannot follow.
enum class GlyphNeed { None, Ids, All };

struct CopiedTable {
  hb_tag_t Tag;
  GlyphNeed Needs;
};

// Tables that shaping reads and that HarfBuzz's subsetter does not rewrite:
// by default it drops them, kern, kerx, morx and Graphite's by name, the
// others as tables it does not know. They are copied whole instead, and the
// glyphs kept as they need.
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

// Tables that the subsetter cuts to the glyphs kept, or to their closure:
// what it writes of them, and its work on them, grow with the share of the
// face's glyphs kept. Any other table it keeps it copies as it is.
constexpr hb_tag_t CutTables[] = {
    tag("glyf"), tag("loca"), tag("CFF "), tag("CFF2"), tag("gvar"), tag("hmtx"), tag("vmtx"), tag("HVAR"),
    tag("VVAR"), tag("CBDT"), tag("CBLC"), tag("sbix"), tag("EBDT"), tag("EBLC"), tag("COLR"), tag("SVG "),
    tag("cmap"), tag("post"), tag("VORG"), tag("hdmx"), tag("GSUB"), tag("GPOS"), tag("GDEF"), tag("MATH"),
    tag("BASE"),
};

// The bytes of the face's tables that the subsetter may read whole, every
// one it does not drop (fvar no further than the listing reads it): those
// it cuts, and those it copies.
FaceBytes faceTableBytes(const TableDirectory& dir, const hb_set_t* dropped) {
  FaceBytes bytes;
  for (const TableRecord& record : dir.Tables) {
    if (hb_set_has(dropped, record.Tag)) continue;
    const std::uint64_t length = record.Tag == tag("fvar") ? std::min(record.Length, MaxFvarBytes) : record.Length;
    if (std::find(std::begin(CutTables), std::end(CutTables), record.Tag) != std::end(CutTables)) {
      bytes.Cut += length;
    } else {
      bytes.Copied += length;
    }
  }
  return bytes;
}

// The tables of CopiedTables that the face has and that the preview can
// hold. Each goes into it whole; one that keeps every glyph brings in the
// whole face, so it stays only when the face and the copies together stay
// within MaxAllGlyphsPreviewBytes, and the others within
// SkFontPreviewMaxBytes. A preview without it shapes as OpenType
// layout alone would, which for the text's own characters is what the
// page asked for; refused instead, the page could only fetch the whole
// file.
struct Copies {
  std::vector<CopiedTable> Tables;
  std::uint64_t Bytes = 0;
};

Copies copiesFor(const TableDirectory& dir, std::uint64_t faceBytes) {
  Copies all, apart;  // apart: without those that keep every glyph
  bool keepsAll = false;
  for (const CopiedTable& table : CopiedTables) {
    const TableRecord* record = findTable(dir, table.Tag);
    if (!record) continue;
    all.Tables.push_back(table);
    all.Bytes += record->Length;
    if (table.Needs == GlyphNeed::All) {
      keepsAll = true;
    } else if (apart.Bytes + record->Length <= SkFontPreviewMaxBytes) {
      apart.Tables.push_back(table);
      apart.Bytes += record->Length;
    }
  }
  if (keepsAll ? faceBytes + all.Bytes <= MaxAllGlyphsPreviewBytes : all.Bytes <= SkFontPreviewMaxBytes) return all;
  return apart;
}

// Copies the chosen tables that the face needs, and keeps its glyphs as
// they ask; true when they keep the glyphs' ids.
bool copyShapingTables(hb_subset_input_t* input, hb_face_t* face, const Copies& copies) {
  hb_set_t* dropped = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  hb_set_t* copied = hb_subset_input_set(input, HB_SUBSET_SETS_NO_SUBSET_TABLE_TAG);
  GlyphNeed needs = GlyphNeed::None;
  for (const CopiedTable& table : copies.Tables) {
    if (table.Tag == tag("kern") && !usesKernTable(face)) continue;
    hb_set_del(dropped, table.Tag);
    hb_set_add(copied, table.Tag);
    needs = std::max(needs, table.Needs);
  }
  if (needs == GlyphNeed::None) return false;
  hb_subset_input_set_flags(input, static_cast<unsigned>(hb_subset_input_get_flags(input)) | HB_SUBSET_FLAGS_RETAIN_GIDS);
  const unsigned glyphs = hb_face_get_glyph_count(face);
  if (needs == GlyphNeed::All && glyphs > 0) hb_set_add_range(hb_subset_input_glyph_set(input), 0, glyphs - 1);
  return true;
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

std::uint64_t previewReadBytes(FaceBytes face, std::uint64_t copiedBytes) noexcept {
  const std::uint64_t copied = face.Copied + copiedBytes;
  return face.Cut + copied + PreviewCopies * copied + PreviewPlanBytes;
}

std::uint64_t previewCuttingBytes(std::uint64_t cutBytes, std::uint64_t kept, std::uint64_t glyphs,
                                  bool retainIds) noexcept {
  const double share = glyphs == 0 ? 1.0 : std::min(1.0, static_cast<double>(kept) / static_cast<double>(glyphs));
  const double work = static_cast<double>(cutBytes) * (PreviewWorkFactor * share + PreviewBufferFactor * std::sqrt(share));
  const std::uint64_t retained = retainIds ? PreviewCopies * glyphs * PreviewRetainedBytesPerGlyph : 0;
  return static_cast<std::uint64_t>(work) + retained;
}

Preview makePreview(Source& source, const PreviewRequest& request) {
  // Pages kept for a face's large tables go back once no preview holds them.
  const TablePagesInUse pages;
  // HarfBuzz takes a table as one blob of 32-bit length, as the listing a file.
  if (source.size() > UINT_MAX) return faulted(PreviewFault::NotAFont);
  const FontFile file = readFontFile(source, TableRecords::All);
  if (source.overBudget() || file.Faces.empty()) return faulted(PreviewFault::NotAFont);
  if (request.Face >= file.Faces.size()) return faulted(PreviewFault::NoSuchFace);
  const TableDirectory& dir = file.Directories[file.Faces[static_cast<std::size_t>(request.Face)]];
  if (dir.Tables.empty()) return faulted(PreviewFault::NotAFont);

  const SubsetInput input{hb_subset_input_create_or_fail()};
  if (!input) return faulted(PreviewFault::OutOfMemory);
  const FaceBytes faceBytes = faceTableBytes(dir, hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG));
  const Copies copies = copiesFor(dir, faceBytes.Cut + faceBytes.Copied);
  if (!request.Reserve(previewReadBytes(faceBytes, copies.Bytes))) return faulted(PreviewFault::Refused);

  WholeTableFace face(source, dir, hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG));
  const bool retainIds = copyShapingTables(input.get(), face.get(), copies);
  hb_set_t* unicodes = hb_subset_input_unicode_set(input.get());
  for (const std::uint32_t c : request.CodePoints) hb_set_add(unicodes, c);
  if (const PreviewFault fault = pinAxes(input.get(), face.get(), request.Instance, dir); fault != PreviewFault::None)
    return faulted(fault);
  if (face.fault() != PreviewFault::None) return faulted(face.fault());

  const SubsetPlan plan{hb_subset_plan_create_or_fail(face.get(), input.get())};
  if (face.fault() != PreviewFault::None) return faulted(face.fault());
  if (!plan) return faulted(PreviewFault::SubsetFailed);
  const unsigned kept = hb_map_get_population(hb_subset_plan_old_to_new_glyph_mapping(plan.get()));
  if (!request.Reserve(previewCuttingBytes(faceBytes.Cut, kept, hb_face_get_glyph_count(face.get()), retainIds)))
    return faulted(PreviewFault::Refused);
  const Face subset{hb_subset_plan_execute_or_fail(plan.get())};
  if (face.fault() != PreviewFault::None) return faulted(face.fault());
  if (!subset) return faulted(PreviewFault::SubsetFailed);
  // Axes that the pins did not reach, such as two of one tag, keep fvar.
  if (hb_blob_get_length(Blob{hb_face_reference_table(subset.get(), tag("fvar"))}.get()) > 0)
    return faulted(PreviewFault::CannotPin);
  Blob font{hb_face_reference_blob(subset.get())};
  if (hb_blob_get_length(font.get()) == 0) return faulted(PreviewFault::OutOfMemory);
  if (hb_blob_get_length(font.get()) > SkFontPreviewMaxBytes) return faulted(PreviewFault::TooLarge);
  font = withSubtableInCmap(std::move(font));
  if (!font) return faulted(PreviewFault::OutOfMemory);
  return {std::move(font), PreviewFault::None};
}

}  // namespace native
