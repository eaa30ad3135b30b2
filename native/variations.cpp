#include "variations.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace native {

namespace {

// Name IDs of the prefix of variation PostScript names, in preference.
constexpr std::uint16_t NamePrefixIds[] = {25, 16, 1};

std::optional<std::string> nameOf(const NameRecords& records, unsigned nameId) {
  if (nameId > 0xFFFE) return std::nullopt;
  const NameRecord* r = chooseName(records, static_cast<std::uint16_t>(nameId));
  if (!r) return std::nullopt;
  return decodeName(*r);
}

// The names of a face's instances, each decoded once into names.
class InstanceNames {
 public:
  InstanceNames(const NameRecords& records, std::vector<std::string>& names) : records_(records), names_(names) {}

  // The index in names of nameId's text, NoName when there is none.
  std::uint32_t indexOf(unsigned nameId) {
    const auto [at, added] = indices_.try_emplace(nameId, InstanceValues::NoName);
    if (!added) return at->second;
    if (auto text = nameOf(records_, nameId)) {
      at->second = static_cast<std::uint32_t>(names_.size());
      names_.push_back(std::move(*text));
    }
    return at->second;
  }

 private:
  const NameRecords& records_;
  std::vector<std::string>& names_;
  std::unordered_map<unsigned, std::uint32_t> indices_;
};

}  // namespace

VariationValues readVariations(hb_face_t* face, const NameRecords& records) {
  VariationValues v;
  if (!hb_ot_var_has_data(face)) return v;
  const unsigned axisCount = hb_ot_var_get_axis_count(face);
  std::vector<hb_ot_var_axis_info_t> infos(axisCount);
  unsigned got = axisCount;
  hb_ot_var_get_axis_infos(face, 0, &got, infos.data());
  infos.resize(std::min(got, axisCount));
  v.Axes.reserve(infos.size());
  for (const auto& info : infos) {
    AxisValues& axis = v.Axes.emplace_back();
    axis.Tag = info.tag;
    axis.Min = info.min_value;
    axis.Default = info.default_value;
    axis.Max = info.max_value;
    axis.Hidden = (info.flags & HB_OT_VAR_AXIS_FLAG_HIDDEN) != 0;
    axis.Name = nameOf(records, info.name_id);
  }

  const unsigned instanceCount = hb_ot_var_get_named_instance_count(face);
  v.Instances.reserve(instanceCount);
  v.Coordinates.assign(std::size_t{instanceCount} * v.Axes.size(), 0.0f);
  InstanceNames names(records, v.Names);
  for (unsigned i = 0; i < instanceCount; ++i) {
    InstanceValues& instance = v.Instances.emplace_back();
    unsigned count = static_cast<unsigned>(v.Axes.size());
    hb_ot_var_named_instance_get_design_coords(face, i, &count, v.Coordinates.data() + std::size_t{i} * v.Axes.size());
    instance.Subfamily = names.indexOf(hb_ot_var_named_instance_get_subfamily_name_id(face, i));
    instance.PostScript = names.indexOf(hb_ot_var_named_instance_get_postscript_name_id(face, i));
  }

  for (std::uint16_t id : NamePrefixIds)
    if ((v.PostScriptPrefix = nameOf(records, id))) break;
  return v;
}

}  // namespace native
