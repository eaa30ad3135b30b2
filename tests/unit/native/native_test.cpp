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

std::string show(const std::optional<std::string>& s) { return s ? '"' + *s + '"' : "null"; }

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

  // Every face FreeType opens agrees with ours; returns how many it compared.
  int compareFile(const std::filesystem::path& path) {
    SCOPED_TRACE(path.string());
    std::string bytes = ReadFile(path);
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

// Every prefix of every fixture: both ways agree, whatever they make of it.
// Under the sanitizers this is also the test that damaged data is read
// safely.
TEST(FontSetTest, TruncatedFontsAgreeByBytesAndByFd) {
  for (const auto& file : FixtureFonts::Get().Files()) {
    SCOPED_TRACE(file.File);
    std::string bytes = ReadFile(FixtureFonts::Get().Path(file.File));
    auto fd = memoryFile(bytes);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE("length " + std::to_string(length));
      // The fd holds the whole file: the library must keep to the length.
      ASSERT_EQ(byBytes(bytes.substr(0, length)), byFd(fd.get(), length));
    }
  }
}

// Every byte of a few fixtures of each kind overwritten in turn.
TEST(FontSetTest, CorruptedFontsAgreeByBytesAndByFd) {
  for (const char* name : {"FixtureSans-Regular.ttf", "CffSans-Regular.otf", "Trio.ttc", "RecordOrder.ttf",
                           "MacNames.ttf", "TrueTag.ttf"}) {
    SCOPED_TRACE(name);
    const std::string original = ReadFile(FixtureFonts::Get().Path(name));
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

// ---- Hand-made directories -----------------------------------------------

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

// A collection of the given faces, after entries with the given offsets.
std::string buildTtc(const std::vector<std::vector<Table>>& faces, std::vector<std::uint32_t> offsets = {}) {
  std::string header = "ttcf";
  put32(header, 0x00010000);
  std::uint32_t count = static_cast<std::uint32_t>(offsets.size() + faces.size());
  put32(header, count);
  std::uint32_t base = 12 + 4 * count;
  std::string body;
  for (const auto& f : faces) {
    offsets.push_back(base + static_cast<std::uint32_t>(body.size()));
    body += buildSfnt(f, base + static_cast<std::uint32_t>(body.size()));
  }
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

TEST(FontSetTest, HandMadeDirectories) {
  const auto plain = tablesOf(ReadFile(FixtureFonts::Get().Path("FixtureSans-Bold.ttf")));
  const Answers bold{"FixtureSans-Bold", "Fixture Sans", 700, 5, 0};
  const Answers bare{std::nullopt, std::nullopt, 400, 5, 0};  // a face without tables
  const Table emptyName{"name", std::string(6, '\0')};
  std::vector<std::uint32_t> bad32(32, 0xFFFFFF00u), bad33(33, 0xFFFFFF00u);
  std::vector<Answers> bare32Bold(32, bare);
  bare32Bold.push_back(bold);
  std::string version3 = buildTtc({plain});
  version3[5] = 3;

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::vector<Answers>> expected;  // nullopt: no set
  } const cases[] = {
      {"as written", buildSfnt(plain), std::vector{bold}},
      {"short directory in reverse", buildSfnt(reversed(plain)), std::vector{bold}},
      {"long directory, sorted", buildSfnt(withDummies(plain, 12)), std::vector{bold}},
      // Searched by bisection, so out of order it misses the tables.
      {"long directory in reverse", buildSfnt(reversed(withDummies(plain, 12))), std::vector{bare}},
      {"short directory, empty name first", buildSfnt(withFirst(plain, emptyName)),
       std::vector{Answers{std::nullopt, std::nullopt, 700, 5, 0}}},
      {"collection with blank and unreachable entries", buildTtc({plain}, {0, 0xFFFFFF00u}),
       std::vector{bare, bare, bold}},
      {"collection with 32 unreachable entries", buildTtc({plain}, bad32), bare32Bold},
      // Past 32 such entries the whole file is taken for damaged.
      {"collection with 33 unreachable entries", buildTtc({plain}, bad33), std::nullopt},
      {"collection of version 3", version3, std::nullopt},
      {"table past the end", buildSfnt(plain).substr(0, 100), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = byBytes(c.bytes);
    EXPECT_EQ(byFd(c.bytes), ours);
    EXPECT_EQ(ours, c.expected);
  }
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

}  // namespace
