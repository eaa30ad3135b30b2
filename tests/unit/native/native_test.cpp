// libskia.so against FreeType, the library whose answers users see
// elsewhere, and against the generator's manifest; then its two ways of
// opening a file against each other, on sound and on damaged fonts.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/skfont_handles.hpp"
#include "platform/error.hpp"
#include "platform/unique_fd.hpp"
#include "support/fixture_fonts.hpp"

namespace {

using fixtures::FixtureFonts;
using fixtures::ReadFile;

using native::FontSet;
using native::NameString;
using native::Typeface;

struct Answers {
  std::optional<std::string> PostScript;
  std::optional<std::string> FamilyName;
  int Weight = 0;
  int Width = 0;
  int Slant = 0;
  bool operator==(const Answers&) const = default;
};

// A long name shown by its start and length, so that a failure stays legible.
std::string show(const std::optional<std::string>& s) {
  if (!s) return "null";
  if (s->size() > 64) return '"' + s->substr(0, 16) + "...\" (" + std::to_string(s->size()) + " bytes)";
  return '"' + *s + '"';
}

std::ostream& operator<<(std::ostream& os, const Answers& a) {
  return os << "{" << show(a.PostScript) << ", " << show(a.FamilyName) << ", " << a.Weight << ", " << a.Width << ", "
            << a.Slant << "}";
}

std::optional<std::string> take(char* s) {
  NameString owner(s);
  if (!owner) return std::nullopt;
  return std::string(owner.get());
}

// Every face's answers; none for a null set.
std::optional<std::vector<Answers>> answersOf(GoFontSetPtr set) {
  if (!set) return std::nullopt;
  std::vector<Answers> faces;
  int count = getTypefaceCount(set);
  for (int i = 0; i < count; ++i) {
    Typeface face(getTypeface(set, static_cast<unsigned long>(i)));
    if (!face) {
      ADD_FAILURE() << "face " << i << " of " << count << " is null";
      continue;
    }
    faces.push_back({take(getFontPostscriptName(face.get())), take(getFontFamilyName(face.get())),
                     getFontWeight(face.get()), getFontWidth(face.get()), getFontItalic(face.get())});
  }
  return faces;
}

std::optional<std::vector<Answers>> byBytes(std::string bytes) {
  FontSet set(openFontSet(bytes.data(), bytes.size()));
  // The set must not need the bytes any more.
  std::fill(bytes.begin(), bytes.end(), '\xAB');
  return answersOf(set.get());
}

// An anonymous file holding bytes; the library is told it has length bytes.
platform::UniqueFd memoryFile(const std::string& bytes) {
  platform::UniqueFd fd(memfd_create("font", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::optional<std::vector<Answers>> byFd(int fd, std::size_t length) {
  FontSet set(openFontSetFd(fd, length));
  return answersOf(set.get());
}

std::optional<std::vector<Answers>> byFd(const std::string& bytes) {
  auto fd = memoryFile(bytes);
  return byFd(fd.get(), bytes.size());
}

std::optional<std::vector<Answers>> expectedOf(const fixtures::FixtureFile& file) {
  if (file.Faces.empty()) return std::nullopt;
  std::vector<Answers> faces;
  for (const auto& f : file.Faces) faces.push_back({f.PostScript, f.FamilyName, f.Weight, f.Width, f.Slant});
  return faces;
}

std::vector<std::filesystem::path> installedFonts() {
  std::vector<std::filesystem::path> fonts;
  std::error_code ec;
  if (!std::filesystem::is_directory("/usr/share/fonts", ec)) return fonts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share/fonts", ec)) {
    auto ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (entry.is_regular_file() && (ext == ".ttf" || ext == ".otf" || ext == ".ttc")) fonts.push_back(entry.path());
  }
  std::sort(fonts.begin(), fonts.end());
  return fonts;
}

// ---- FreeType's view -------------------------------------------------------

using FtLibrary = std::unique_ptr<std::remove_pointer_t<FT_Library>, native::Free<&FT_Done_FreeType>>;
using FtFace = std::unique_ptr<std::remove_pointer_t<FT_Face>, native::Free<&FT_Done_Face>>;

// FreeType's answers, with the weight, width and slant rules applied to its
// own OS/2 and head tables. Width is reported raw so that the test can state
// where ours departs.
struct FreeTypeFace {
  Answers Values;
  bool HasPostScriptRecord = false;  // an ID 6 record on a platform it reads
};

bool hasPostScriptRecord(FT_Face face) {
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName name;
    if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != 6 || name.string_len == 0) continue;
    if ((name.platform_id == 3 && name.encoding_id <= 1) || (name.platform_id == 1 && name.encoding_id == 0))
      return true;
  }
  return false;
}

FreeTypeFace readFreeTypeFace(FT_Face face) {
  FreeTypeFace out;
  // Asked first: FreeType empties a record once it has refused its name.
  out.HasPostScriptRecord = hasPostScriptRecord(face);
  const char* ps = FT_Get_Postscript_Name(face);
  if (ps) out.Values.PostScript = ps;
  if (face->family_name) out.Values.FamilyName = face->family_name;
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  auto* head = static_cast<TT_Header*>(FT_Get_Sfnt_Table(face, FT_SFNT_HEAD));
  if (os2) {
    out.Values.Weight = std::min<int>(os2->usWeightClass, 1000);
    out.Values.Width = os2->usWidthClass;
    out.Values.Slant = os2->fsSelection & (1 << 9) ? 2 : os2->fsSelection & 1 ? 1 : 0;
  } else {
    int macStyle = head ? head->Mac_Style : 0;
    out.Values.Weight = macStyle & 1 ? 700 : 400;
    out.Values.Width = 5;
    out.Values.Slant = macStyle & 2 ? 1 : 0;
  }
  return out;
}

// Faces FreeType opens from bytes; a face it cannot open is none. Nothing
// at all when it does not take the bytes for a font.
std::optional<std::vector<std::optional<FreeTypeFace>>> freeTypeFaces(FT_Library lib, const std::string& bytes) {
  auto data = reinterpret_cast<const FT_Byte*>(bytes.data());
  auto size = static_cast<FT_Long>(bytes.size());
  FT_Face raw = nullptr;
  if (FT_New_Memory_Face(lib, data, size, -1, &raw) != 0) return std::nullopt;
  FtFace probe(raw);
  std::vector<std::optional<FreeTypeFace>> faces;
  for (FT_Long i = 0; i < probe->num_faces; ++i) {
    FT_Face f = nullptr;
    if (FT_New_Memory_Face(lib, data, size, i, &f) != 0) {
      faces.emplace_back();
      continue;
    }
    FtFace face(f);
    faces.emplace_back(readFreeTypeFace(face.get()));
  }
  return faces;
}

// FreeType's family_name keeps printable ASCII and writes '?' for every
// other UTF-16 unit; this is our full name seen that way.
std::string asFreeTypeSeesIt(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n == 1)
      out += c < 32 ? '?' : static_cast<char>(c);
    else
      out += n == 4 ? "??" : "?";
    i += n;
  }
  return out;
}

// Ours equals FreeType's except where we depart on purpose:
// - a PostScript name FreeType refuses for its characters: we give the text
//   as recorded, where FreeType gives none;
// - a family name beyond printable ASCII: we decode it in full, where
//   FreeType writes '?';
// - a width class outside 1 to 9: we give 5 (normal), FreeType the raw value.
void expectAgrees(const Answers& ours, const FreeTypeFace& ft) {
  if (ft.Values.PostScript) {
    EXPECT_EQ(ours.PostScript, ft.Values.PostScript);
  } else {
    EXPECT_EQ(ours.PostScript.has_value(), ft.HasPostScriptRecord) << "ours: " << show(ours.PostScript);
  }

  ASSERT_EQ(ours.FamilyName.has_value(), ft.Values.FamilyName.has_value()) << show(ours.FamilyName);
  if (ours.FamilyName) {
    EXPECT_EQ(asFreeTypeSeesIt(*ours.FamilyName), *ft.Values.FamilyName);
  }

  EXPECT_EQ(ours.Weight, ft.Values.Weight);
  EXPECT_EQ(ours.Width, ft.Values.Width >= 1 && ft.Values.Width <= 9 ? ft.Values.Width : 5);
  EXPECT_EQ(ours.Slant, ft.Values.Slant);
}

class FreeTypeTest : public testing::Test {
 protected:
  void SetUp() override {
    FT_Library raw = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&raw), 0);
    lib_.reset(raw);
  }

  // Every face FreeType opens from bytes agrees with ours; returns how many
  // it compared.
  int compareBytes(const std::string& bytes) {
    auto ours = byBytes(bytes);
    auto theirs = freeTypeFaces(lib_.get(), bytes);
    if (!theirs) {
      EXPECT_FALSE(ours) << "FreeType opens no font here";
      return 0;
    }
    if (!ours) {
      ADD_FAILURE() << "FreeType opens " << theirs->size() << " faces, we none";
      return 0;
    }
    EXPECT_EQ(ours->size(), theirs->size());
    int compared = 0;
    for (std::size_t i = 0; i < std::min(ours->size(), theirs->size()); ++i) {
      if (!(*theirs)[i]) continue;
      SCOPED_TRACE("face " + std::to_string(i));
      expectAgrees((*ours)[i], *(*theirs)[i]);
      ++compared;
    }
    return compared;
  }

  int compareFile(const std::filesystem::path& path) {
    SCOPED_TRACE(path.string());
    return compareBytes(ReadFile(path));
  }

  // A hand-made file: its faces by both ways equal the expected ones
  // (nullopt: no set); where FreeType is the judge, every face it opens
  // agrees with ours.
  struct HandMade {
    const char* name;
    std::string bytes;
    std::optional<std::vector<Answers>> expected;
    bool freeTypeJudges = true;
  };

  void check(const HandMade& c) {
    SCOPED_TRACE(c.name);
    auto ours = byBytes(c.bytes);
    EXPECT_EQ(byFd(c.bytes), ours);
    EXPECT_EQ(ours, c.expected);
    if (c.freeTypeJudges) compareBytes(c.bytes);
  }

  FtLibrary lib_;
};

TEST_F(FreeTypeTest, FixtureFacesAgree) {
  int compared = 0;
  for (const auto& file : FixtureFonts::Get().Files()) compared += compareFile(FixtureFonts::Get().Path(file.File));
  // Every face of every fixture that holds one was compared.
  int faces = 0;
  for (const auto& file : FixtureFonts::Get().Files()) faces += static_cast<int>(file.Faces.size());
  EXPECT_EQ(compared, faces);
}

TEST_F(FreeTypeTest, InstalledFacesAgree) {
  auto fonts = installedFonts();
  if (fonts.empty()) GTEST_SKIP() << "no fonts under /usr/share/fonts";
  int compared = 0;
  for (const auto& path : fonts) compared += compareFile(path);
  EXPECT_GT(compared, 0);
}

// The fixtures where ours and FreeType's differ, each with both values, so
// that a departure is seen, not skipped.
TEST_F(FreeTypeTest, DeparturesAreTheIntendedOnes) {
  struct Case {
    const char* file;
    std::size_t face;
    std::optional<std::string> freeTypePostScript, ourPostScript;
    std::optional<std::string> freeTypeFamily, ourFamily;
    int freeTypeWidth, ourWidth;
  } const cases[] = {
      // Characters a PostScript name may not hold: a blank, brackets, a slash.
      {"Blank.ttf", 0, std::nullopt, "Blank Regular", "Blank", "Blank", 5, 5},
      {"Bracket.ttf", 0, std::nullopt, "Bracket[Regular]", "Bracket", "Bracket", 5, 5},
      {"RefusedBoth.ttf", 0, std::nullopt, "Refused/Win", "Refused Both", "Refused Both", 5, 5},
      // Family names beyond printable ASCII.
      {"Cjk.ttf", 0, "ZitiCeshi-Regular", "ZitiCeshi-Regular", "????", "\u5b57\u4f53\u6d4b\u8bd5", 5, 5},
      {"Emoji.ttf", 0, "Smile-Regular", "Smile-Regular", "Smile ??", "Smile \U0001F600", 5, 5},
      {"Escapes.ttf", 0, "Escapes-Regular", "Escapes-Regular", "Esc <&> ?? Family", "Esc <&> \u2028\x01 Family", 5,
       5},
      {"MacNames.ttf", 0, "CafeMac-Regular", "CafeMac-Regular", "Caf? ?Mac", "Caf\u00e9 \u2020Mac", 5, 5},
      // Width classes outside 1 to 9.
      {"Widths.ttc", 0, "Width-0", "Width-0", "Width 0", "Width 0", 0, 5},
      {"Widths.ttc", 10, "Width-12", "Width-12", "Width 12", "Width 12", 12, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " face " + std::to_string(c.face));
    std::string bytes = ReadFile(FixtureFonts::Get().Path(c.file));
    auto theirs = freeTypeFaces(lib_.get(), bytes);
    auto ours = byBytes(bytes);
    ASSERT_TRUE(theirs && ours && c.face < theirs->size() && c.face < ours->size() && (*theirs)[c.face]);
    const Answers& ft = (*theirs)[c.face]->Values;
    const Answers& us = (*ours)[c.face];
    EXPECT_EQ(ft.PostScript, c.freeTypePostScript);
    EXPECT_EQ(us.PostScript, c.ourPostScript);
    EXPECT_EQ(ft.FamilyName, c.freeTypeFamily);
    EXPECT_EQ(us.FamilyName, c.ourFamily);
    EXPECT_EQ(ft.Width, c.freeTypeWidth);
    EXPECT_EQ(us.Width, c.ourWidth);
  }
}

// ---- Hand-made files --------------------------------------------------------

struct Table {
  std::string Tag;
  std::string Data;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v >> 8 & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

void put32(std::string& s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}

std::vector<Table> tablesOf(const std::string& sfnt) {
  std::vector<Table> tables;
  std::size_t count = static_cast<std::size_t>(static_cast<unsigned char>(sfnt[4]) << 8 | static_cast<unsigned char>(sfnt[5]));
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t row = 12 + 16 * i;
    tables.push_back({sfnt.substr(row, 4), sfnt.substr(be32(sfnt, row + 8), be32(sfnt, row + 12))});
  }
  return tables;
}

// An sfnt whose directory lists tables in the order given, to be placed at
// base in its file.
std::string buildSfnt(const std::vector<Table>& tables, std::uint32_t base = 0) {
  std::string out;
  put32(out, 0x00010000);
  put16(out, static_cast<std::uint32_t>(tables.size()));
  put16(out, 0), put16(out, 0), put16(out, 0);
  std::uint32_t offset = base + 12 + 16 * static_cast<std::uint32_t>(tables.size());
  std::string data;
  for (const auto& t : tables) {
    out += t.Tag;
    put32(out, 0);
    put32(out, offset + static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(t.Data.size()));
    data += t.Data;
    data.resize((data.size() + 3) & ~std::size_t{3}, '\0');
  }
  return out + data;
}

// A collection of the given faces, between entries with the given offsets.
std::string buildTtc(const std::vector<std::vector<Table>>& faces, std::vector<std::uint32_t> offsets = {},
                     const std::vector<std::uint32_t>& after = {}) {
  std::string header = "ttcf";
  put32(header, 0x00010000);
  std::uint32_t count = static_cast<std::uint32_t>(offsets.size() + faces.size() + after.size());
  put32(header, count);
  std::uint32_t base = 12 + 4 * count;
  std::string body;
  for (const auto& f : faces) {
    offsets.push_back(base + static_cast<std::uint32_t>(body.size()));
    body += buildSfnt(f, base + static_cast<std::uint32_t>(body.size()));
  }
  offsets.insert(offsets.end(), after.begin(), after.end());
  for (auto o : offsets) put32(header, o);
  return header + body;
}

std::vector<Table> withDummies(std::vector<Table> tables, int count) {
  for (int i = 0; i < count; ++i) tables.push_back({"zz" + std::to_string(10 + i), "dummy"});
  std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.Tag < b.Tag; });
  return tables;
}

std::vector<Table> reversed(std::vector<Table> tables) {
  std::reverse(tables.begin(), tables.end());
  return tables;
}

std::vector<Table> withFirst(std::vector<Table> tables, Table first) {
  tables.insert(tables.begin(), std::move(first));
  return tables;
}

std::vector<Table> withLast(std::vector<Table> tables, const std::string& tag) {
  std::stable_partition(tables.begin(), tables.end(), [&](const Table& t) { return t.Tag != tag; });
  return tables;
}

// Where the offset and length of an sfnt's record lie.
constexpr std::size_t offsetField(std::size_t record) { return 12 + 16 * record + 8; }
constexpr std::size_t lengthField(std::size_t record) { return 12 + 16 * record + 12; }

// s with its 32-bit field at at set to v.
std::string with32(std::string s, std::size_t at, std::uint32_t v) {
  std::string field;
  put32(field, v);
  return s.replace(at, 4, field);
}

// s with the length field of its records with these tags set to length.
std::string withLengths(std::string sfnt, const std::vector<std::string>& tags, std::uint32_t length) {
  const std::size_t count = tablesOf(sfnt).size();
  for (std::size_t i = 0; i < count; ++i)
    if (std::find(tags.begin(), tags.end(), sfnt.substr(12 + 16 * i, 4)) != tags.end())
      sfnt = with32(sfnt, lengthField(i), length);
  return sfnt;
}

// A name table of Windows Unicode records in US English, each giving its
// ASCII text as UTF-16BE.
std::string nameTable(const std::vector<std::pair<std::uint16_t, std::string>>& records) {
  std::string out;
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(records.size()));
  put16(out, 6 + 12 * static_cast<std::uint32_t>(records.size()));
  std::string storage;
  for (const auto& [id, text] : records) {
    put16(out, 3), put16(out, 1), put16(out, 0x409), put16(out, id);
    put16(out, 2 * static_cast<std::uint32_t>(text.size()));
    put16(out, static_cast<std::uint32_t>(storage.size()));
    for (char c : text) storage += {'\0', c};
  }
  return out + storage;
}

// tables with name replaced.
std::vector<Table> withName(std::vector<Table> tables, std::string name) {
  for (auto& t : tables)
    if (t.Tag == "name") t.Data = std::move(name);
  return tables;
}

struct Resource {
  std::string Type;
  std::uint16_t Id = 0;
  std::string Data;
  std::optional<std::size_t> DataOf = std::nullopt;  // shares the data of that earlier resource
};

// A resource fork (a Mac "dfont") holding the resources: their data after the
// fork's 256-byte header, then the map, which lists each type's resources in
// the order given and the types in order of first use.
std::string buildFork(const std::vector<Resource>& resources) {
  std::string data;
  std::vector<std::uint32_t> dataAt;
  for (const auto& r : resources) {
    if (r.DataOf) {
      dataAt.push_back(dataAt[*r.DataOf]);
      continue;
    }
    dataAt.push_back(static_cast<std::uint32_t>(data.size()));
    put32(data, static_cast<std::uint32_t>(r.Data.size()));
    data += r.Data;
  }
  std::vector<std::string> types;
  for (const auto& r : resources)
    if (std::find(types.begin(), types.end(), r.Type) == types.end()) types.push_back(r.Type);

  std::string typeList;
  std::string references;
  put16(typeList, static_cast<std::uint32_t>(types.size() - 1));
  const auto referencesAt = static_cast<std::uint32_t>(2 + 8 * types.size());
  for (const auto& type : types) {
    std::uint32_t count = 0;
    std::string list;
    for (std::size_t i = 0; i < resources.size(); ++i) {
      if (resources[i].Type != type) continue;
      put16(list, resources[i].Id);
      put16(list, 0xFFFF);     // no name
      put32(list, dataAt[i]);  // attributes 0, then the 24-bit offset
      put32(list, 0);
      ++count;
    }
    typeList += type;
    put16(typeList, count - 1);
    put16(typeList, referencesAt + static_cast<std::uint32_t>(references.size()));
    references += list;
  }

  const std::uint32_t dataStart = 256;
  const auto mapSize = static_cast<std::uint32_t>(28 + typeList.size() + references.size());
  std::string header;
  put32(header, dataStart);
  put32(header, dataStart + static_cast<std::uint32_t>(data.size()));
  put32(header, static_cast<std::uint32_t>(data.size()));
  put32(header, mapSize);
  std::string map = header;
  put32(map, 0), put16(map, 0), put16(map, 0);
  put16(map, 28);       // the type list
  put16(map, mapSize);  // the name list, empty
  return header + std::string(dataStart - header.size(), '\0') + data + map + typeList + references;
}

// A resource fork whose 'sfnt' resources are the fixtures, with rising IDs.
std::string forkOf(const std::vector<std::string>& fixtures) {
  std::vector<Resource> resources;
  for (const auto& name : fixtures)
    resources.push_back({"sfnt", static_cast<std::uint16_t>(128 + resources.size()),
                         ReadFile(FixtureFonts::Get().Path(name))});
  return buildFork(resources);
}

// Files for the truncation and corruption tests that the fixtures do not
// provide: a resource fork, and a collection whose entries share a directory.
std::vector<std::pair<std::string, std::string>> handMadeFiles() {
  const auto plain = tablesOf(ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf")));
  return {
      {"fork of two fixtures", forkOf({"FixtureSans-Regular.ttf", "CffSans-Bold.otf"})},
      {"collection sharing a directory", buildTtc({plain}, {20})},
  };
}

// ---- Both ways of opening a file -----------------------------------------

TEST(FontSetTest, FixturesGiveTheManifestValuesByBytesAndByFd) {
  for (const auto& file : FixtureFonts::Get().Files()) {
    SCOPED_TRACE(file.File);
    std::string bytes = ReadFile(FixtureFonts::Get().Path(file.File));
    EXPECT_EQ(byBytes(bytes), expectedOf(file));
    EXPECT_EQ(byFd(bytes), expectedOf(file));
  }
}

TEST(FontSetTest, InstalledFontsGiveTheSameSetByBytesAndByFd) {
  auto fonts = installedFonts();
  if (fonts.empty()) GTEST_SKIP() << "no fonts under /usr/share/fonts";
  for (const auto& path : fonts) {
    SCOPED_TRACE(path.string());
    std::string bytes = ReadFile(path);
    auto ours = byBytes(bytes);
    EXPECT_TRUE(ours);
    EXPECT_EQ(byFd(bytes), ours);
  }
}

// Every prefix of every fixture and hand-made file: both ways agree,
// whatever they make of it. Under the sanitizers this is also the test that
// damaged data is read safely.
TEST(FontSetTest, TruncatedFontsAgreeByBytesAndByFd) {
  std::vector<std::pair<std::string, std::string>> files = handMadeFiles();
  files.emplace_back("fork whose map lies past a descriptor's first read",
                     forkOf({"FixtureSans-Regular.ttf", "FixtureSans-Bold.ttf", "FixtureSans-Italic.ttf",
                             "CffSans-Regular.otf", "CffSans-Bold.otf", "MacNames.ttf", "TrueTag.ttf",
                             "NoOS2-Bold.ttf"}));
  for (const auto& file : FixtureFonts::Get().Files())
    files.emplace_back(file.File, ReadFile(FixtureFonts::Get().Path(file.File)));
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto fd = memoryFile(bytes);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE("length " + std::to_string(length));
      // The fd holds the whole file: the library must keep to the length.
      ASSERT_EQ(byBytes(bytes.substr(0, length)), byFd(fd.get(), length));
    }
  }
}

// Every byte of a few fixtures of each kind, and of the hand-made files,
// overwritten in turn.
TEST(FontSetTest, CorruptedFontsAgreeByBytesAndByFd) {
  std::vector<std::pair<std::string, std::string>> files = handMadeFiles();
  for (const char* name : {"FixtureSans-Regular.ttf", "CffSans-Regular.otf", "Trio.ttc", "RecordOrder.ttf",
                           "MacNames.ttf", "TrueTag.ttf"})
    files.emplace_back(name, ReadFile(FixtureFonts::Get().Path(name)));
  for (const auto& [name, original] : files) {
    SCOPED_TRACE(name);
    auto fd = memoryFile(original);
    for (std::size_t at = 0; at < original.size(); ++at) {
      for (int value : {0x00, 0xFF, static_cast<unsigned char>(original[at]) ^ 0x80}) {
        std::string bytes = original;
        bytes[at] = static_cast<char>(value);
        ASSERT_EQ(pwrite(fd.get(), &bytes[at], 1, static_cast<off_t>(at)), 1);
        auto ours = byBytes(bytes);
        ASSERT_EQ(ours, byFd(fd.get(), bytes.size())) << "byte " << at << " = " << value;
        ASSERT_EQ(pwrite(fd.get(), &original[at], 1, static_cast<off_t>(at)), 1);
      }
    }
  }
}

// A resource fork of every single-face fixture gives each one's manifest
// values, in order, by both ways, and FreeType agrees with every face.
TEST_F(FreeTypeTest, ResourceForkOfEveryFixture) {
  std::vector<std::string> names;
  std::vector<Answers> expected;
  for (const auto& file : FixtureFonts::Get().Files()) {
    if (file.Faces.size() != 1 || file.File.ends_with(".ttc")) continue;
    names.push_back(file.File);
    expected.push_back((*expectedOf(file))[0]);
  }
  ASSERT_GT(names.size(), 30u);
  const std::string fork = forkOf(names);
  EXPECT_EQ(byBytes(fork), expected);
  EXPECT_EQ(byFd(fork), expected);
  EXPECT_EQ(compareBytes(fork), static_cast<int>(expected.size()));
}

// Each file's faces by both ways; and where FreeType is the judge, every face
// it opens agrees with ours.
TEST_F(FreeTypeTest, HandMadeFiles) {
  const auto plain = tablesOf(ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf")));
  const auto regular = tablesOf(ReadFile(FixtureFonts::Get().Path("FixtureSans-Regular.ttf")));
  const std::string boldFile = ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf"));
  const std::string regularFile = ReadFile(FixtureFonts::Get().Path("FixtureSans-Regular.ttf"));
  const Answers bold{"FixtureSans-Bold", "Fixture Sans", 700, 5, 0};
  const Answers plainRegular{"FixtureSans-Regular", "Fixture Sans", 400, 5, 0};
  const Answers bare{std::nullopt, std::nullopt, 400, 5, 0};  // a face without tables
  const Table emptyName{"name", std::string(6, '\0')};
  std::vector<std::uint32_t> bad32(32, 0xFFFFFF00u), bad33(33, 0xFFFFFF00u);
  std::vector<Answers> bare32Bold(32, bare);
  bare32Bold.push_back(bold);
  std::vector<Answers> bare33Bold(33, bare);
  bare33Bold.push_back(bold);
  std::vector<Answers> bold33Bare{bold};
  bold33Bare.insert(bold33Bare.end(), 33, bare);
  std::string version3 = buildTtc({plain});
  version3[5] = 3;
  const std::string nameLast = buildSfnt(withLast(plain, "name"));
  const std::string twoFaces = buildFork({{"sfnt", 128, boldFile}, {"sfnt", 129, regularFile}});
  // The second reference's offset, in the fork's only type list.
  const std::size_t secondReference = be32(twoFaces, 4) + 28 + 2 + 8 + 12 + 4;

  // FreeType is no judge of a collection whose first entry it cannot open:
  // asked for the count, it opens that entry and gives up.
  const HandMade cases[] = {
      {"as written", buildSfnt(plain), std::vector{bold}},
      {"short directory in reverse", buildSfnt(reversed(plain)), std::vector{bold}},
      {"long directory, sorted", buildSfnt(withDummies(plain, 12)), std::vector{bold}},
      {"long directory in reverse", buildSfnt(reversed(withDummies(plain, 12))), std::vector{bold}},
      // The first record with a tag wins, even an empty one.
      {"short directory, empty name first", buildSfnt(withFirst(plain, emptyName)),
       std::vector{Answers{std::nullopt, std::nullopt, 700, 5, 0}}},
      {"zero-length name first", buildSfnt(withFirst(plain, {"name", ""})),
       std::vector{Answers{std::nullopt, std::nullopt, 700, 5, 0}}},
      // A record lying wholly past the end is none, so the next one wins.
      {"name past the end first", with32(buildSfnt(withFirst(plain, {"name", "x"})), offsetField(0), 0xFFFFFF00u),
       std::vector{bold}},
      // A table running past the end is cut there, where FreeType drops it.
      {"name running past the end",
       with32(nameLast, lengthField(plain.size() - 1), be32(nameLast, lengthField(plain.size() - 1)) + 100),
       std::vector{bold}, false},
      {"table past the end", buildSfnt(plain).substr(0, 100), std::nullopt},
      {"collection with blank and unreachable entries", buildTtc({plain}, {0, 0xFFFFFF00u}),
       std::vector{bare, bare, bold}, false},
      {"collection with blank and unreachable entries last", buildTtc({plain}, {}, {0, 0xFFFFFF00u}),
       std::vector{bold, bare, bare}},
      {"collection with 32 unreachable entries", buildTtc({plain}, bad32), bare32Bold, false},
      {"collection with 33 unreachable entries", buildTtc({plain}, bad33), bare33Bold, false},
      // Padded, since FreeType takes a collection for damaged when it has
      // fewer than 32 bytes for each entry.
      {"collection with 33 unreachable entries last", buildTtc({plain}, {}, bad33) + std::string(1024, '\0'),
       bold33Bare},
      {"collection whose entries share a directory", buildTtc({plain, regular}, {24}),
       std::vector{bold, bold, plainRegular}},
      // FreeType reads a collection of any version.
      {"collection of version 3", version3, std::nullopt, false},
      {"resource fork of two faces", twoFaces, std::vector{bold, plainRegular}},
      {"resource fork listing another type first", buildFork({{"FOND", 128, "family"}, {"sfnt", 128, boldFile}}),
       std::vector{bold}},
      {"resource fork whose references share a resource",
       buildFork({{"sfnt", 128, boldFile}, {"sfnt", 129, {}, 0}}), std::vector{bold, bold}},
      {"resource fork without sfnt resources", buildFork({{"FOND", 128, "family"}}), std::nullopt},
      {"resource fork with a reference past its end", with32(twoFaces, secondReference, 0x00FFFFF0u),
       std::vector{bold, bare}},
      {"resource fork cut inside its map", twoFaces.substr(0, twoFaces.size() - 4), std::nullopt},
  };
  for (const auto& c : cases) check(c);
}

// Files whose headers and directories announce far more than any real font
// holds. What each one costs is measured in tests/soak/test_hostile_fonts.py;
// here, what the library answers: the first bytes of a table over its
// budget, every face of a directory shared however often, and no set at all
// for a file past one of the file-wide bounds of native/limits.hpp.
TEST_F(FreeTypeTest, HostileFiles) {
  const auto plain = tablesOf(ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf")));
  const Answers bold{"FixtureSans-Bold", "Fixture Sans", 700, 5, 0};
  const Answers bare{std::nullopt, std::nullopt, 400, 5, 0};
  constexpr std::uint32_t MaxFaces = 1 << 14;  // native/limits.hpp

  // The three tables read, each announcing 4 MiB, in a file that holds
  // them: only their first bytes are read, and they give the same answers.
  std::string longTables = withLengths(buildSfnt(plain), {"head", "OS/2", "name"}, 4 << 20);
  longTables.resize(longTables.size() + (4 << 20), '\0');

  // A collection of entries, all at offset 0.
  auto entries = [](std::uint32_t count) {
    std::string out = "ttcf";
    put32(out, 0x00010000);
    put32(out, count);
    return out + std::string(4 * std::size_t{count}, '\0');
  };
  std::string oneEntryShort = entries(3);
  oneEntryShort.resize(oneEntryShort.size() - 4);

  // 16,000 entries of one directory of 65,535 rows: 1 MiB of rows, read
  // once; read for each entry it would be 16 GiB.
  std::vector<Table> manyRows = plain;
  manyRows.resize(0xFFFF, Table{"zzzz", ""});
  const std::uint32_t shared = 12 + 4 * 16000;
  const std::string sharedDirectory = buildTtc({manyRows}, std::vector<std::uint32_t>(15999, shared));

  // 17 entries at the first 17 bytes of 1 MiB of 0xFF: each is a directory
  // of 65,535 rows, none like another, 17 MiB to read in all.
  std::string overlapping = "ttcf";
  put32(overlapping, 0x00010000);
  put32(overlapping, 17);
  for (std::uint32_t k = 0; k < 17; ++k) put32(overlapping, 12 + 4 * 17 + k);
  overlapping.resize(overlapping.size() + (1 << 20) + 32, '\xFF');

  // Faces sharing a name table whose PostScript and family names are each
  // 32,767 characters: sixteen hand out just under 1 MiB of names, seventeen
  // more.
  const std::string longName(32767, 'A');
  const auto longNamed = withName(plain, nameTable({{1, longName}, {6, longName}}));
  auto sharingLongNames = [&](std::uint32_t count) {
    return buildTtc({longNamed}, std::vector<std::uint32_t>(count - 1, 12 + 4 * count));
  };
  const Answers longBold{longName, longName, 700, 5, 0};

  // A resource fork of MaxFaces + 1 references, all to one sfnt.
  std::vector<Resource> tooManyResources{{"sfnt", 128, ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf"))}};
  for (std::uint32_t i = 1; i <= MaxFaces; ++i)
    tooManyResources.push_back({"sfnt", static_cast<std::uint16_t>(128 + i), {}, 0});

  // FreeType is no judge where it refuses a collection of fewer than 32
  // bytes per entry, where it cannot open the first entry, where it has no
  // bound of ours, or where it would read a directory of 65,535 rows for
  // each of 16,000 faces.
  const HandMade cases[] = {
      {"tables announcing 4 MiB each", longTables, std::vector{bold}},
      {"collection announcing more entries than it holds", oneEntryShort, std::nullopt},
      {"collection of MaxFaces entries", entries(MaxFaces), std::vector<Answers>(MaxFaces, bare), false},
      {"collection of MaxFaces + 1 entries", entries(MaxFaces + 1), std::nullopt},
      {"collection of 16,000 entries sharing a directory of 65,535 rows", sharedDirectory,
       std::vector<Answers>(16000, bold), false},
      {"collection of overlapping directories past the read budget", overlapping, std::nullopt, false},
      {"collection of 16 faces sharing long names", sharingLongNames(16), std::vector<Answers>(16, longBold)},
      {"collection of 17 faces sharing long names", sharingLongNames(17), std::nullopt, false},
      {"resource fork of MaxFaces + 1 references", buildFork(tooManyResources), std::nullopt, false},
  };
  for (const auto& c : cases) check(c);
}

// ---- The C interface's edges ---------------------------------------------

TEST(NativeApiTest, NullsAndOutOfRangeIndexes) {
  freeFontSet(nullptr);
  freeTypeface(nullptr);
  freeString(nullptr);
  EXPECT_EQ(getTypefaceCount(nullptr), 0);
  EXPECT_EQ(getTypeface(nullptr, 0), nullptr);
  EXPECT_EQ(getFontPostscriptName(nullptr), nullptr);
  EXPECT_EQ(getFontFamilyName(nullptr), nullptr);

  char byte = 0;
  EXPECT_EQ(openFontSet(nullptr, 100), nullptr);
  EXPECT_EQ(openFontSet(&byte, 0), nullptr);
  EXPECT_EQ(openFontSetFd(-1, 100), nullptr);

  std::string trio = ReadFile(FixtureFonts::Get().Path("Trio.ttc"));
  FontSet set(openFontSet(trio.data(), trio.size()));
  ASSERT_TRUE(set);
  ASSERT_EQ(getTypefaceCount(set.get()), 3);
  EXPECT_EQ(getTypeface(set.get(), 3), nullptr);
  EXPECT_EQ(getTypeface(set.get(), ~0UL), nullptr);
}

TEST(NativeApiTest, FacesOutliveTheirSet) {
  std::string trio = ReadFile(FixtureFonts::Get().Path("Trio.ttc"));
  FontSet set(openFontSet(trio.data(), trio.size()));
  ASSERT_TRUE(set);
  Typeface face(getTypeface(set.get(), 2));
  set.reset();
  EXPECT_EQ(take(getFontPostscriptName(face.get())), "Trio-Black");
  EXPECT_EQ(getFontWeight(face.get()), 900);
}

TEST(NativeApiTest, FdThatIsNoFont) {
  platform::UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_EQ(openFontSetFd(dir.get(), 4096), nullptr);
  // A length beyond the file's end reads what is there.
  std::string bytes = ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf"));
  auto fd = memoryFile(bytes);
  EXPECT_EQ(byFd(fd.get(), bytes.size() + 1000), byBytes(bytes));
}

// The variation entry points on the variable fixtures, opened from bytes and
// from a descriptor alike; values as the generator writes them.
TEST(NativeVariationsTest, AxesAndInstancesByBothWaysOfOpening) {
  const std::string bytes = ReadFile(FixtureFonts::Get().Path("variable/VarSans.ttf"));
  const auto fd = memoryFile(bytes);
  std::string copy = bytes;
  FontSet sets[] = {FontSet(openFontSet(copy.data(), copy.size())), FontSet(openFontSetFd(fd.get(), bytes.size()))};
  for (const FontSet& set : sets) {
    ASSERT_TRUE(set);
    Typeface face(getTypeface(set.get(), 0));
    ASSERT_EQ(getFontAxisCount(face.get()), 3);
    SkFontAxis axis{};
    ASSERT_EQ(getFontAxis(face.get(), 2, &axis), 1);
    EXPECT_EQ(axis.Tag, 0x58484754u);  // "XHGT"
    EXPECT_EQ(axis.Min, 0.0f);
    EXPECT_EQ(axis.Max, 100.0f);
    EXPECT_EQ(axis.Hidden, 1);
    EXPECT_EQ(take(getFontAxisName(face.get(), 0)), "Weight");
    ASSERT_EQ(getFontInstanceCount(face.get()), 4);
    float coords[3] = {};
    EXPECT_EQ(getFontInstanceCoordinates(face.get(), 2, coords, 3), 3);
    EXPECT_EQ(coords[0], 350.3f);
    EXPECT_EQ(coords[1], 87.5f);
    EXPECT_EQ(coords[2], 50.0f);
    EXPECT_EQ(take(getFontInstanceStyleName(face.get(), 2)), "Semi 350.3");
    EXPECT_EQ(take(getFontInstancePostscriptName(face.get(), 0)), "VarSans-LightOwn");
    EXPECT_EQ(take(getFontInstancePostscriptName(face.get(), 1)), std::nullopt);
    EXPECT_EQ(take(getFontVariationsPrefix(face.get())), "Var Sans");
  }
}

TEST(NativeVariationsTest, StaticBrokenNullAndOutOfRange) {
  for (const char* file : {"FixtureSans-Regular.ttf", "variable/BrokenFvar.ttf"}) {
    SCOPED_TRACE(file);
    std::string bytes = ReadFile(FixtureFonts::Get().Path(file));
    FontSet set(openFontSet(bytes.data(), bytes.size()));
    ASSERT_TRUE(set);  // a broken fvar drops no face
    Typeface face(getTypeface(set.get(), 0));
    EXPECT_EQ(getFontAxisCount(face.get()), 0);
    EXPECT_EQ(getFontInstanceCount(face.get()), 0);
  }
  SkFontAxis axis{};
  float coord = 0;
  EXPECT_EQ(getFontAxisCount(nullptr), 0);
  EXPECT_EQ(getFontAxis(nullptr, 0, &axis), 0);
  EXPECT_EQ(getFontAxisName(nullptr, 0), nullptr);
  EXPECT_EQ(getFontInstanceCount(nullptr), 0);
  EXPECT_EQ(getFontInstanceCoordinates(nullptr, 0, &coord, 1), 0);
  EXPECT_EQ(getFontInstanceStyleName(nullptr, 0), nullptr);
  EXPECT_EQ(getFontInstancePostscriptName(nullptr, 0), nullptr);
  EXPECT_EQ(getFontVariationsPrefix(nullptr), nullptr);

  std::string bytes = ReadFile(FixtureFonts::Get().Path("variable/VarSlant.ttf"));
  FontSet set(openFontSet(bytes.data(), bytes.size()));
  Typeface face(getTypeface(set.get(), 0));
  EXPECT_EQ(getFontAxis(face.get(), 2, &axis), 0);
  EXPECT_EQ(getFontAxis(face.get(), -1, &axis), 0);
  EXPECT_EQ(getFontAxis(face.get(), 0, nullptr), 0);
  EXPECT_EQ(getFontAxisName(face.get(), 2), nullptr);
  EXPECT_EQ(getFontInstanceCoordinates(face.get(), 3, &coord, 1), 0);
  EXPECT_EQ(getFontInstanceCoordinates(face.get(), 0, nullptr, 0), 2);  // only the count
  EXPECT_EQ(getFontInstanceStyleName(face.get(), -1), nullptr);
  EXPECT_EQ(take(getFontVariationsPrefix(face.get())), "VarSlantPrefix");
}

// ---- Previews ------------------------------------------------------------

struct Made {
  int Answer = -1;
  std::string Font;  // empty unless made
};

Made previewOf(int fd, std::size_t length, unsigned long index, int instance, const std::vector<unsigned>& text) {
  SkFontPreviewPtr made = nullptr;
  Made out;
  out.Answer = makeFontPreview(fd, length, index, instance, text.data(), text.size(), &made);
  const native::FontPreview preview(made);
  unsigned long size = 0;
  const unsigned char* data = getFontPreviewData(preview.get(), &size);
  if (out.Answer == SkFontPreviewMade) {
    EXPECT_TRUE(data && size > 0);
  } else {
    EXPECT_FALSE(preview);
  }
  if (data) out.Font.assign(reinterpret_cast<const char*>(data), size);
  return out;
}

Made previewOf(const std::string& bytes, unsigned long index, int instance, const std::vector<unsigned>& text,
               std::size_t announced = 0) {
  const auto fd = memoryFile(bytes);
  return previewOf(fd.get(), announced ? announced : bytes.size(), index, instance, text);
}

const std::vector<unsigned> Ab = {'a', 'b'};

TEST(NativePreviewTest, AnswersEachFault) {
  const auto& fonts = FixtureFonts::Get();
  const std::string shaping = ReadFile(fonts.Path("preview/Shaping.ttf"));
  static const struct {
    const char* name;
    const char* file;
    unsigned long index;
    int instance;
    int answer;
  } cases[] = {
      {"a face as stored", "preview/Shaping.ttf", 0, -1, SkFontPreviewMade},
      {"the last face of a collection", "Trio.ttc", 2, -1, SkFontPreviewMade},
      {"past the last face", "Trio.ttc", 3, -1, SkFontPreviewNoSuchFace},
      {"the last named instance", "preview/VarStems.ttf", 0, 1, SkFontPreviewMade},
      {"past the last named instance", "preview/VarStems.ttf", 0, 2, SkFontPreviewNoSuchInstance},
      {"an instance of a static face", "preview/Shaping.ttf", 0, 0, SkFontPreviewNoSuchInstance},
      {"an instance of a broken fvar", "variable/BrokenFvar.ttf", 0, 0, SkFontPreviewNoSuchInstance},
      {"CFF2 at its defaults", "preview/VarStemsCff2.otf", 0, -1, SkFontPreviewMade},
      {"CFF2 at an instance", "preview/VarStemsCff2.otf", 0, 1, SkFontPreviewCannotPin},
      {"no font", "Garbage.ttf", 0, -1, SkFontPreviewNotAFont},
      {"no bytes", "Empty.ttf", 0, -1, SkFontPreviewNotAFont},
      {"a table the subsetter refuses", "preview/BrokenOS2.ttf", 0, -1, SkFontPreviewSubsetFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(previewOf(ReadFile(fonts.Path(c.file)), c.index, c.instance, Ab).Answer, c.answer);
  }
  // A file that shrank after its length was taken: its tables end early.
  EXPECT_EQ(previewOf(shaping.substr(0, shaping.size() / 2), 0, -1, Ab, shaping.size()).Answer,
            SkFontPreviewReadFailed);
}

// A table longer than one read of the library's is read in pieces; a file
// cut in its second half ends early.
TEST_F(FreeTypeTest, PreviewCopiesALargeTableWhole) {
  const std::string bytes = ReadFile(FixtureFonts::Get().Path("large/LargeFpgm.ttf"));
  const Made preview = previewOf(bytes, 0, -1, Ab);
  ASSERT_EQ(preview.Answer, SkFontPreviewMade);
  const auto fpgmOf = [this](const std::string& font) {
    FT_Face face = nullptr;
    EXPECT_EQ(FT_New_Memory_Face(lib_.get(), reinterpret_cast<const FT_Byte*>(font.data()),
                                 static_cast<FT_Long>(font.size()), 0, &face), 0);
    FT_ULong length = 0;
    std::string table;
    if (face && FT_Load_Sfnt_Table(face, FT_MAKE_TAG('f', 'p', 'g', 'm'), 0, nullptr, &length) == 0) {
      table.resize(length);
      EXPECT_EQ(FT_Load_Sfnt_Table(face, FT_MAKE_TAG('f', 'p', 'g', 'm'), 0,
                                   reinterpret_cast<FT_Byte*>(table.data()), &length), 0);
    }
    FT_Done_Face(face);
    return table;
  };
  const std::string fpgm = fpgmOf(bytes);
  ASSERT_EQ(fpgm.size(), std::size_t{6} << 20);
  EXPECT_TRUE(fpgmOf(preview.Font) == fpgm);

  const std::size_t at = bytes.find(fpgm.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  const std::string cut = bytes.substr(0, at + fpgm.size() * 3 / 4);
  EXPECT_EQ(previewOf(cut, 0, -1, Ab, bytes.size()).Answer, SkFontPreviewReadFailed);
}

TEST(NativePreviewTest, NullsAndBadArguments) {
  const std::string shaping = ReadFile(FixtureFonts::Get().Path("preview/Shaping.ttf"));
  const auto fd = memoryFile(shaping);
  SkFontPreviewPtr made = reinterpret_cast<SkFontPreviewPtr>(&made);
  EXPECT_EQ(makeFontPreview(fd.get(), shaping.size(), 0, -1, Ab.data(), Ab.size(), nullptr), SkFontPreviewBadArgument);
  EXPECT_EQ(makeFontPreview(-1, shaping.size(), 0, -1, Ab.data(), Ab.size(), &made), SkFontPreviewBadArgument);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(makeFontPreview(fd.get(), shaping.size(), 0, -1, nullptr, 1, &made), SkFontPreviewBadArgument);
  // No text at all is no fault: .notdef alone.
  EXPECT_EQ(previewOf(fd.get(), shaping.size(), 0, -1, {}).Answer, SkFontPreviewMade);
  unsigned long length = 7;
  EXPECT_EQ(getFontPreviewData(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0u);
  freeFontPreview(nullptr);
}

// What a preview asks of its reserve: first, before it reads any table,
// at least the tables it may read whole; then, once it knows the glyphs,
// for the cut. A refusal stops it there with SkFontPreviewRefused.
TEST(NativePreviewTest, AsksItsReserveBeforeReadingAndBeforeCutting) {
  struct Asks {
    std::vector<unsigned long long> Bytes;
    std::size_t RefuseAt = 0;  // the ask refused, counting from 1; 0: none
    static int ask(void* self, unsigned long long bytes) {
      auto& asks = *static_cast<Asks*>(self);
      asks.Bytes.push_back(bytes);
      return asks.Bytes.size() == asks.RefuseAt ? 1 : 0;
    }
  };
  const auto ask = [](const std::string& bytes, std::size_t refuseAt, std::size_t announced = 0) {
    const auto fd = memoryFile(bytes);
    Asks asks;
    asks.RefuseAt = refuseAt;
    SkFontPreviewPtr made = nullptr;
    const int answer = makeFontPreviewWithin(fd.get(), announced ? announced : bytes.size(), 0, -1, Ab.data(),
                                             Ab.size(), &Asks::ask, &asks, &made);
    const native::FontPreview preview(made);
    EXPECT_EQ(answer == SkFontPreviewMade, preview != nullptr);
    return std::pair(answer, asks.Bytes);
  };
  // 6 MiB of fpgm, copied whole.
  const std::string large = ReadFile(FixtureFonts::Get().Path("large/LargeFpgm.ttf"));
  static const struct {
    const char* name;
    std::size_t refuseAt;
    int answer;
    std::size_t asks;
  } cases[] = {
      {"granted", 0, SkFontPreviewMade, 2},
      {"refused before reading", 1, SkFontPreviewRefused, 1},
      {"refused before cutting", 2, SkFontPreviewRefused, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [answer, asked] = ask(large, c.refuseAt);
    EXPECT_EQ(answer, c.answer);
    ASSERT_EQ(asked.size(), c.asks);
    EXPECT_GE(asked[0], 6ull << 20);
  }
  // Without a reserve, the same preview as makeFontPreview's.
  const auto fd = memoryFile(large);
  SkFontPreviewPtr made = nullptr;
  ASSERT_EQ(makeFontPreviewWithin(fd.get(), large.size(), 0, -1, Ab.data(), Ab.size(), nullptr, nullptr, &made),
            SkFontPreviewMade);
  const native::FontPreview preview(made);
  unsigned long length = 0;
  const unsigned char* data = getFontPreviewData(preview.get(), &length);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data), length) == previewOf(large, 0, -1, Ab).Font);
  // A file that shrank: refused before any table was read, not cut short.
  const std::string shaping = ReadFile(FixtureFonts::Get().Path("preview/Shaping.ttf"));
  EXPECT_EQ(ask(shaping.substr(0, shaping.size() / 2), 1, shaping.size()).first, SkFontPreviewRefused);
}

// A table that keeps every glyph (morx) is copied into the preview of a small
// face, every glyph with it, and left out of that of a face of many MiB,
// whose preview keeps the text's glyphs alone; a preview past
// SkFontPreviewMaxBytes is not made.
TEST_F(FreeTypeTest, PreviewKeepsEveryGlyphOnlyForASmallFace) {
  const std::string morx("\0\2\0\0\0\0\0\0", 8);  // version 2, no chains
  const auto withTable = [](const std::string& sfnt, Table table) {
    auto tables = tablesOf(sfnt);
    tables.push_back(std::move(table));
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.Tag < b.Tag; });
    return buildSfnt(tables);
  };
  const auto facts = [this](const std::string& font) {
    FT_Face face = nullptr;
    EXPECT_EQ(FT_New_Memory_Face(lib_.get(), reinterpret_cast<const FT_Byte*>(font.data()),
                                 static_cast<FT_Long>(font.size()), 0, &face), 0);
    FT_ULong length = 0;
    const bool hasMorx = face && FT_Load_Sfnt_Table(face, FT_MAKE_TAG('m', 'o', 'r', 'x'), 0, nullptr, &length) == 0;
    const long glyphs = face ? face->num_glyphs : 0;
    FT_Done_Face(face);
    return std::pair(hasMorx, glyphs);
  };
  const auto& fonts = FixtureFonts::Get();
  const std::string small = withTable(ReadFile(fonts.Path("preview/Shaping.ttf")), {"morx", morx});
  const Made smallPreview = previewOf(small, 0, -1, Ab);
  ASSERT_EQ(smallPreview.Answer, SkFontPreviewMade);
  EXPECT_EQ(facts(smallPreview.Font), std::pair(true, facts(small).second));

  // The 6 MiB of fpgm make it a face of many MiB.
  const std::string large = withTable(ReadFile(fonts.Path("large/LargeFpgm.ttf")), {"morx", morx});
  const Made largePreview = previewOf(large, 0, -1, Ab);
  ASSERT_EQ(largePreview.Answer, SkFontPreviewMade);
  EXPECT_FALSE(facts(largePreview.Font).first);

  auto tables = tablesOf(ReadFile(fonts.Path("preview/Shaping.ttf")));
  std::erase_if(tables, [](const Table& t) { return t.Tag == "prep"; });
  const std::string longPrep =
      withTable(buildSfnt(tables), {"prep", std::string(SkFontPreviewMaxBytes + 1, '\0')});
  EXPECT_EQ(previewOf(longPrep, 0, -1, Ab).Answer, SkFontPreviewTooLarge);
}

// Every face of every fixture, FreeType the judge: a preview is one face of
// its own, static, without fvar, with a cmap, and a glyph for each character
// its face has one for.
TEST_F(FreeTypeTest, EveryFixtureFaceGivesAStaticFont) {
  const auto& fonts = FixtureFonts::Get();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fonts.Dir()))
    if (entry.is_regular_file() && entry.path().extension() != ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const std::vector<unsigned> text = {'a', 'b', 'x', 0x301, 0xE9, 0x5B57};
  int made = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const std::string bytes = ReadFile(path);
    for (unsigned long index = 0;; ++index) {
      const Made preview = previewOf(bytes, index, -1, text);
      if (preview.Answer == SkFontPreviewNoSuchFace || preview.Answer == SkFontPreviewNotAFont) break;
      if (preview.Answer != SkFontPreviewMade) {
        EXPECT_EQ(path.filename(), "BrokenOS2.ttf") << "answer " << preview.Answer;
        break;
      }
      ++made;
      FT_Face original = nullptr;
      FT_Face cut = nullptr;
      ASSERT_EQ(FT_New_Memory_Face(lib_.get(), reinterpret_cast<const FT_Byte*>(bytes.data()),
                                   static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(index), &original), 0);
      ASSERT_EQ(FT_New_Memory_Face(lib_.get(), reinterpret_cast<const FT_Byte*>(preview.Font.data()),
                                   static_cast<FT_Long>(preview.Font.size()), 0, &cut), 0);
      EXPECT_EQ(cut->num_faces, 1);
      EXPECT_FALSE(FT_HAS_MULTIPLE_MASTERS(cut));
      // Browsers take no font without a cmap subtable, even where it maps nothing.
      EXPECT_GE(cut->num_charmaps, 1);
      FT_ULong fvarLength = 0;  // not even one FreeType would refuse
      EXPECT_NE(FT_Load_Sfnt_Table(cut, FT_MAKE_TAG('f', 'v', 'a', 'r'), 0, nullptr, &fvarLength), 0);
      for (const unsigned c : text)
        EXPECT_EQ(FT_Get_Char_Index(cut, c) != 0, FT_Get_Char_Index(original, c) != 0) << c;
      FT_Done_Face(cut);
      FT_Done_Face(original);
    }
  }
  EXPECT_GT(made, 50);
}

}  // namespace
