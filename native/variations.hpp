#pragma once

#include <hb-ot.h>
#include <hb.h>

#include <cstdint>
#include <optional>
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

struct InstanceValues {
  std::vector<float> Coordinates;  // one per axis, in axis order
  std::optional<std::string> Subfamily;
  std::optional<std::string> PostScript;  // only where fvar names one that the name table holds
};

// A face's fvar as HarfBuzz reads it, with the names it points to; empty
// for a static face and for an fvar that HarfBuzz refuses.
struct VariationValues {
  std::vector<AxisValues> Axes;
  std::vector<InstanceValues> Instances;
  // Name ID 25, else 16, else 1: the prefix of made-up PostScript names.
  std::optional<std::string> PostScriptPrefix;
};

// face: a HarfBuzz face that reads its fvar from where the face's other
// tables come from; records: the face's name records.
[[nodiscard]] VariationValues readVariations(hb_face_t* face, const NameRecords& records);

}  // namespace native
