#include "skfont/face_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "skfont/font_file.hpp"
#include "platform/unique_fd.hpp"
#include "support/fixture_fonts.hpp"

namespace {

using fixtures::FixtureFonts;
using skfont::SetSource;
using skfont::UnionMap;

auto fieldsOf(const fontinfo::FontInfoBk& r) {
  return std::tie(r.PostScript, r.FileName, r.FontName, r.FamilyName, r.Stretch, r.Weight, r.Slant, r.Style, r.Path,
                  r.StyleBk);
}

std::string path(const std::string& file) { return FixtureFonts::Get().Path(file).string(); }

// A temporary directory of the test's own, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "skfont-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

TEST(SkFontTypeTest, FilesEveryFieldOfAFace) {
  UnionMap map;
  ASSERT_FALSE(skfont::SkFontType(path("FixtureSans-Bold.ttf"), map));
  ASSERT_EQ(map.size(), 1u);
  ASSERT_EQ(map["Fixture Sans"].size(), 1u);
  const auto& r = map["Fixture Sans"]["FixtureSans-Bold"];
  fontinfo::FontInfoBk expected;
  expected.PostScript = "FixtureSans-Bold";
  expected.FileName = "FixtureSans-Bold.ttf";
  expected.FontName = "FixtureSans-Bold";
  expected.FamilyName = "Fixture Sans";
  expected.Stretch = 5;
  expected.Weight = 700;
  expected.Slant = 0;
  expected.Style = "Bold";
  expected.Path = path("FixtureSans-Bold.ttf");
  expected.StyleBk = "Bold";
  EXPECT_EQ(fieldsOf(r), fieldsOf(expected));
}

TEST(SkFontTypeTest, CollectionFilesOneRecordPerFace) {
  UnionMap map;
  ASSERT_FALSE(skfont::SkFontType(path("Trio.ttc"), map));
  ASSERT_EQ(map.size(), 1u);
  const auto& trio = map["Trio"];
  ASSERT_EQ(trio.size(), 3u);
  struct {
    const char* postScript;
    int weight;
    const char* style;
  } const faces[] = {{"Trio-Light", 300, "Light"}, {"Trio-Regular", 400, "Regular"}, {"Trio-Black", 900, "Black"}};
  for (const auto& f : faces) {
    SCOPED_TRACE(f.postScript);
    ASSERT_EQ(trio.count(f.postScript), 1u);
    const auto& r = trio.at(f.postScript);
    EXPECT_EQ(r.FileName, "Trio.ttc");
    EXPECT_EQ(r.FontName, "Trio");
    EXPECT_EQ(r.Path, path("Trio.ttc"));
    EXPECT_EQ(r.Weight, f.weight);
    EXPECT_EQ(r.Style, f.style);
  }
}

// Same family and PostScript name: the face or file read later wins.
TEST(SkFontTypeTest, LaterFaceReplacesTheEarlier) {
  UnionMap map;
  ASSERT_FALSE(skfont::SkFontType(path("Twins.ttc"), map));
  ASSERT_EQ(map["Twins"].size(), 1u);
  EXPECT_EQ(map["Twins"]["Twins-Regular"].Weight, 700);

  TempDir dir;
  std::filesystem::copy_file(path("Trio.ttc"), dir / "Copy.ttc");
  ASSERT_FALSE(skfont::SkFontType(path("Trio.ttc"), map));
  ASSERT_FALSE(skfont::SkFontType(dir / "Copy.ttc", map));
  ASSERT_EQ(map["Trio"].size(), 3u);
  for (const auto& [ps, r] : map["Trio"]) EXPECT_EQ(r.Path, dir / "Copy.ttc") << ps;
}

TEST(SkFontTypeTest, FailuresAndWhatTheyLeaveFiled) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "Pipe.ttf").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "Folder.ttf");
  std::filesystem::create_symlink(path("Trio.ttc"), dir / "Link.ttc");

  struct Case {
    std::string path;
    std::string error;  // a prefix of the error's text; empty for success
    std::size_t records;
  } const cases[] = {
      {path("Empty.ttf"), "font file is empty", 0},
      {path("Garbage.ttf"), "sk open font return nil", 0},
      {path("NoPostScript.ttf"), "sk get font postscript name return nil", 0},
      {path("NoFamily.ttf"), "sk get font family name return nil", 0},
      // The face before the one without a family stays; the one after is
      // never read.
      {path("HalfFamily.ttc"), "sk get font family name return nil", 1},
      {dir / "Missing.ttf", "open " + (dir / "Missing.ttf") + ": No such file or directory", 0},
      // Neither blocks: a FIFO nobody writes to, a directory.
      {dir / "Pipe.ttf", "read " + (dir / "Pipe.ttf") + ": not a regular file", 0},
      {dir / "Folder.ttf", "read " + (dir / "Folder.ttf") + ": not a regular file", 0},
      {dir / "Link.ttc", "", 3},
  };
  for (auto source : {SetSource::Descriptor, SetSource::Bytes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (source == SetSource::Bytes ? " (bytes)" : " (fd)"));
      UnionMap map;
      auto err = skfont::readFontFile(c.path, map, source);
      EXPECT_EQ(err.text, c.error);
      std::size_t records = 0;
      for (const auto& [family, faces] : map) records += faces.size();
      EXPECT_EQ(records, c.records);
    }
  }
  UnionMap map;
  ASSERT_TRUE(skfont::SkFontType(path("HalfFamily.ttc"), map));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["Half"].count("Half-Regular"), 1u);
}

// Reading by descriptor and reading the whole file file the same records
// and fail the same way, on every fixture.
TEST(SkFontTypeTest, BothSourcesAgreeOnEveryFixture) {
  for (const auto& file : FixtureFonts::Get().Files()) {
    SCOPED_TRACE(file.File);
    UnionMap byFd, byBytes;
    auto fdErr = skfont::readFontFile(path(file.File), byFd, SetSource::Descriptor);
    auto bytesErr = skfont::readFontFile(path(file.File), byBytes, SetSource::Bytes);
    EXPECT_EQ(fdErr.text, bytesErr.text);
    ASSERT_EQ(byFd.size(), byBytes.size());
    for (const auto& [family, faces] : byFd) {
      ASSERT_EQ(byBytes.count(family), 1u) << family;
      const auto& other = byBytes.at(family);
      ASSERT_EQ(faces.size(), other.size()) << family;
      for (const auto& [ps, r] : faces) {
        ASSERT_EQ(other.count(ps), 1u) << ps;
        EXPECT_EQ(fieldsOf(r), fieldsOf(other.at(ps)));
      }
    }
  }
}

// Opened by name in its directory's descriptor, a file gives what it gives
// by path, records and errors alike; the path still names it in both.
TEST(SkFontTypeTest, ReadingInAnOpenDirectoryMatchesReadingByPath) {
  for (const auto& file : FixtureFonts::Get().Files()) {
    SCOPED_TRACE(file.File);
    const std::string full = path(file.File);
    const platform::UniqueFd directory{
        ::open(std::filesystem::path(full).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(directory);
    skfont::FaceRecords byPath, byName;
    const auto pathErr = skfont::readFaceRecords(full, byPath);
    const auto nameErr = skfont::readFaceRecords(full, directory.get(), byName);
    EXPECT_EQ(nameErr.text, pathErr.text);
    ASSERT_EQ(byName.size(), byPath.size());
    for (std::size_t i = 0; i < byName.size(); ++i) EXPECT_EQ(fieldsOf(byName[i]), fieldsOf(byPath[i]));
  }
  // A name missing from the directory fails as the path does.
  const TempDir empty;
  const platform::UniqueFd directory{::open((empty / "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  skfont::FaceRecords none;
  EXPECT_EQ(skfont::readFaceRecords(empty / "gone.ttf", directory.get(), none).text,
            skfont::readFaceRecords(empty / "gone.ttf", none).text);
  EXPECT_TRUE(none.empty());
}

}  // namespace
