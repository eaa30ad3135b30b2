#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>

#include "bytes.hpp"

namespace native {

struct NameRecord {
  std::uint16_t PlatformId = 0;
  std::uint16_t EncodingId = 0;
  std::uint16_t LanguageId = 0;
  std::uint16_t NameId = 0;
  Bytes Text;  // points into the name table's bytes
};

// A face's name records: most tables hold a few dozen, kept inline.
using NameRecords = boost::container::small_vector<NameRecord, 32>;

// The usable records of a name table, in table order. Records whose text is
// empty or lies outside the table's string storage are left out, as
// FreeType leaves them out, so both choose among the same records.
[[nodiscard]] NameRecords readNameRecords(Bytes name);

// Name ID 6, chosen as FreeType chooses it: a Windows record (US English,
// else the first), then a Mac Roman one (English, else the first), each
// taken only when every character may stand in a PostScript name. When
// neither qualifies, the chosen record's text as recorded. None without
// any record of ID 6 on those platforms.
[[nodiscard]] std::optional<std::string> postScriptName(const NameRecords& records);

// The family name FreeType reports: with wws, name ID 16 then 1; otherwise
// ID 21, then 16, then 1. Each ID's record is chosen as FreeType chooses it
// but decoded to UTF-8 in full, where FreeType keeps only printable ASCII.
[[nodiscard]] std::optional<std::string> familyName(const NameRecords& records, bool wws);

// The record of nameId chosen as familyName chooses each ID's record; null
// when there is none. Points into records.
[[nodiscard]] const NameRecord* chooseName(const NameRecords& records, std::uint16_t nameId);

// The text of the first of nameIds whose record, chosen as chooseName
// chooses it, decodes to any: the names a person reads (style, full name)
// pass over an ID recorded empty. None when no ID has such a record.
[[nodiscard]] std::optional<std::string> firstName(const NameRecords& records,
                                                   std::initializer_list<std::uint16_t> nameIds);

// Text of a record as UTF-8, up to its first NUL: UTF-16BE, or Mac Roman
// for Mac records.
[[nodiscard]] std::string decodeName(const NameRecord& record);

}  // namespace native
