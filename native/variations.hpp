#pragma once

#include <hb-ot.h>
#include <hb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "name_table.hpp"

namespace native {

struct AxisValues {
  std::uint32_t Tag = 0;
  float Min = 0;
  float Default = 0;
  float Max = 0;
  bool Hidden = false;
  std::optional<std::string> Name;
};

// A named instance's names, each an index into its face's
// VariationValues::Names, NoName for none.
struct InstanceValues {
  static constexpr std::uint32_t NoName = 0xFFFFFFFF;
  std::uint32_t Subfamily = NoName;
  std::uint32_t PostScript = NoName;  // only where fvar names one that the name table holds
};

// A face's fvar as HarfBuzz reads it, with the names it points to; empty
// for a static face and for an fvar that HarfBuzz refuses. The instances'
// coordinates share one array and each name their instances have is kept
// once, so that an fvar of 65,535 instances costs a few bytes an instance,
// not allocations.
struct VariationValues {
  std::vector<AxisValues> Axes;
  std::vector<InstanceValues> Instances;
  std::vector<float> Coordinates;  // one per axis, in axis order, instance after instance
  std::vector<std::string> Names;
  // Name ID 25, else 16, else 1: the prefix of made-up PostScript names.
  std::optional<std::string> PostScriptPrefix;

  // The coordinates of instance index, one of Instances.
  [[nodiscard]] std::span<const float> coordinatesOf(std::size_t index) const noexcept {
    return std::span<const float>(Coordinates).subspan(index * Axes.size(), Axes.size());
  }

  // A name of an instance; null for NoName.
  [[nodiscard]] const std::string* name(std::uint32_t index) const noexcept {
    return index == InstanceValues::NoName ? nullptr : &Names[index];
  }
};

// face: a HarfBuzz face that reads its fvar from where the face's other
// tables come from; records: the face's name records.
[[nodiscard]] VariationValues readVariations(hb_face_t* face, const NameRecords& records);

}  // namespace native
