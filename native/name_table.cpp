#include "name_table.hpp"

#include <utf8proc.h>

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

namespace native {

namespace {

constexpr std::uint16_t PlatformUnicode = 0;
constexpr std::uint16_t PlatformMac = 1;
constexpr std::uint16_t PlatformIso = 2;
constexpr std::uint16_t PlatformWindows = 3;

constexpr std::uint16_t MacRoman = 0;
constexpr std::uint16_t MacEnglish = 0;
constexpr std::uint16_t WindowsSymbol = 0;
constexpr std::uint16_t WindowsUnicodeBmp = 1;
constexpr std::uint16_t WindowsUnicodeFull = 10;
constexpr std::uint16_t WindowsUsEnglish = 0x409;

constexpr std::uint16_t NameFamily = 1;
constexpr std::uint16_t NamePostScript = 6;
constexpr std::uint16_t NameTypographicFamily = 16;
constexpr std::uint16_t NameWwsFamily = 21;

// Mac OS Roman, bytes 0x80 to 0xFF.
constexpr std::array<char32_t, 128> MacRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

void appendUtf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string decodeUtf16Be(Bytes text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(text[i] << 8 | text[i + 1]);
    if (unit == 0) break;
    // Nearly every name is ASCII, which needs no encoder.
    if (unit < 0x80) {
      out += static_cast<char>(unit);
      continue;
    }
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < text.size()) {
      char32_t low = static_cast<char32_t>(text[i + 2] << 8 | text[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    appendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? char32_t{0xFFFD} : unit);
  }
  return out;
}

std::string decodeMacRoman(Bytes text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char byte : text) {
    if (byte == 0) break;
    if (byte < 0x80)
      out += static_cast<char>(byte);
    else
      appendUtf8(out, MacRomanHigh[byte - 0x80]);
  }
  return out;
}

// FreeType's test for a PostScript name's characters: printable ASCII
// without the ten PostScript delimiters.
bool isPostScriptChar(unsigned c) {
  if (c < 33 || c > 126) return false;
  for (char d : {'[', ']', '(', ')', '{', '}', '<', '>', '/', '%'})
    if (c == static_cast<unsigned char>(d)) return false;
  return true;
}

bool isPostScriptText(const NameRecord& r) {
  if (r.PlatformId == PlatformWindows) {
    for (std::size_t i = 0; i + 1 < r.Text.size(); i += 2)
      if (r.Text[i] != 0 || !isPostScriptChar(r.Text[i + 1])) return false;
    return true;
  }
  for (unsigned char c : r.Text)
    if (!isPostScriptChar(c)) return false;
  return true;
}

const NameRecord* recordFor(const NameRecords& records, std::uint16_t nameId) {
  const NameRecord* win = nullptr;
  const NameRecord* appleEnglish = nullptr;
  const NameRecord* appleRoman = nullptr;
  const NameRecord* unicode = nullptr;
  bool winEnglish = false;
  for (const auto& r : records) {
    if (r.NameId != nameId) continue;
    switch (r.PlatformId) {
      case PlatformUnicode:
      case PlatformIso:
        unicode = &r;
        break;
      case PlatformMac:
        if (r.LanguageId == MacEnglish)
          appleEnglish = &r;
        else if (r.EncodingId == MacRoman)
          appleRoman = &r;
        break;
      case PlatformWindows: {
        // Any English, the last one found; another language only while
        // nothing else was found.
        bool english = (r.LanguageId & 0x3FF) == 0x009;
        bool unicodeText = r.EncodingId == WindowsSymbol || r.EncodingId == WindowsUnicodeBmp ||
                           r.EncodingId == WindowsUnicodeFull;
        if ((win == nullptr || english) && unicodeText) {
          win = &r;
          winEnglish = english;
        }
        break;
      }
      default:
        break;
    }
  }
  const NameRecord* apple = appleEnglish ? appleEnglish : appleRoman;
  // A non-English Windows name gives way to a Mac one.
  if (win && !(apple && !winEnglish)) return win;
  if (apple) return apple;
  return unicode;
}

}  // namespace

const NameRecord* chooseName(const NameRecords& records, std::uint16_t nameId) {
  return recordFor(records, nameId);
}

std::optional<std::string> firstName(const NameRecords& records, std::initializer_list<std::uint16_t> nameIds) {
  for (std::uint16_t id : nameIds)
    if (const NameRecord* r = recordFor(records, id))
      if (std::string text = decodeName(*r); !text.empty()) return text;
  return std::nullopt;
}

NameRecords readNameRecords(Bytes name) {
  NameRecords records;
  auto format = readU16(name, 0);
  auto count = readU16(name, 2);
  auto storageOffset = readU16(name, 4);
  if (!format || !count || !storageOffset) return records;

  std::size_t storageStart = 6 + std::size_t{12} * *count;
  if (storageStart > name.size()) return records;
  auto inStorage = [&](std::size_t offset, std::size_t length) {
    return offset >= storageStart && offset <= name.size() && length <= name.size() - offset;
  };

  // Format 1 adds language-tag records after the name records; a record
  // naming its language by a tag needs a valid tag.
  std::vector<bool> validTags;
  if (*format == 1) {
    auto tagCount = readU16(name, storageStart);
    if (!tagCount) return records;
    std::size_t tagsAt = storageStart + 2;
    storageStart = tagsAt + std::size_t{4} * *tagCount;
    if (storageStart > name.size()) return records;
    for (std::size_t t = 0; t < *tagCount; ++t) {
      std::size_t length = *readU16(name, tagsAt + 4 * t);
      std::size_t offset = std::size_t{*storageOffset} + *readU16(name, tagsAt + 4 * t + 2);
      validTags.push_back(length > 0 && inStorage(offset, length));
    }
  }

  records.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    std::size_t at = 6 + 12 * i;
    NameRecord r{*readU16(name, at), *readU16(name, at + 2), *readU16(name, at + 4), *readU16(name, at + 6), {}};
    std::size_t length = *readU16(name, at + 8);
    std::size_t offset = std::size_t{*storageOffset} + *readU16(name, at + 10);
    if (length == 0 || !inStorage(offset, length)) continue;
    if (*format == 1 && r.LanguageId >= 0x8000) {
      std::size_t tag = r.LanguageId - 0x8000u;
      if (tag >= validTags.size() || !validTags[tag]) continue;
    }
    r.Text = name.subspan(offset, length);
    records.push_back(r);
  }
  return records;
}

std::string decodeName(const NameRecord& record) {
  return record.PlatformId == PlatformMac ? decodeMacRoman(record.Text) : decodeUtf16Be(record.Text);
}

std::optional<std::string> postScriptName(const NameRecords& records) {
  const NameRecord* win = nullptr;
  const NameRecord* apple = nullptr;
  for (const auto& r : records) {
    if (r.NameId != NamePostScript) continue;
    if (r.PlatformId == PlatformWindows && (r.EncodingId == WindowsUnicodeBmp || r.EncodingId == WindowsSymbol) &&
        (r.LanguageId == WindowsUsEnglish || win == nullptr))
      win = &r;
    if (r.PlatformId == PlatformMac && r.EncodingId == MacRoman && (r.LanguageId == MacEnglish || apple == nullptr))
      apple = &r;
  }
  if (win && isPostScriptText(*win)) return decodeName(*win);
  if (apple && isPostScriptText(*apple)) return decodeName(*apple);
  // FreeType would report no name here; the recorded one serves better.
  if (win) return decodeName(*win);
  if (apple) return decodeName(*apple);
  return std::nullopt;
}

std::optional<std::string> familyName(const NameRecords& records, bool wws) {
  static constexpr std::uint16_t withWws[] = {NameTypographicFamily, NameFamily};
  static constexpr std::uint16_t withoutWws[] = {NameWwsFamily, NameTypographicFamily, NameFamily};
  for (auto id : wws ? std::span<const std::uint16_t>(withWws) : std::span<const std::uint16_t>(withoutWws))
    if (const NameRecord* r = recordFor(records, id)) return decodeName(*r);
  return std::nullopt;
}

}  // namespace native
