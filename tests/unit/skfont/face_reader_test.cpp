// SkFontType on the fixture fonts. This file is built twice: against the
// native library as it is, which reads files through openFontSetFd, and as
// skfont_bytes_test, linked so that openFontSetFd resolves to null as it
// does for a library without it, which hands the whole file to openFontSet.
// Both must pass the same expectations.
#include "skfont/face_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "fontlib/fontlib.hpp"
#include "native/skfont.h"
#include "platform/unique_fd.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/fixture_fonts.hpp"
#include "support/temp_tree.hpp"

extern "C" __attribute__((weak)) GoFontSetPtr openFontSetFd(int fd, unsigned long length);

namespace {

using findfonttest::TempTree;
using fixtures::FixtureFonts;

auto fieldsOf(const fontinfo::FontInfoBk& r) {
  return std::tie(r.PostScript, r.FileName, r.FontName, r.FamilyName, r.Stretch, r.Weight, r.Slant, r.Style, r.Path,
                  r.StyleBk);
}

std::string path(const std::string& file) { return FixtureFonts::Get().Path(file).string(); }

TEST(SkFontType, ReadsThroughTheEntryPointOfItsBuild) {
  EXPECT_EQ(openFontSetFd == nullptr, SKFONT_TEST_WITHOUT_FD);
}

TEST(SkFontType, FillsEveryFieldOfAFace) {
  const auto read = skfont::SkFontType(path("FixtureSans-Bold.ttf"));
  ASSERT_FALSE(read.err) << read.err.text;
  ASSERT_EQ(read.value.size(), 1u);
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
  EXPECT_EQ(fieldsOf(read.value[0]), fieldsOf(expected));
}

// A record per face in the file's order, also when two faces share their
// names: which one is listed is the merge's choice, not the reader's.
TEST(SkFontType, GivesACollectionsFacesInTheirOrder) {
  const struct {
    const char* file;
    const char* family;
    std::vector<std::tuple<std::string, int, std::string>> faces;  // PostScript, weight, style
  } cases[] = {
      {"Trio.ttc", "Trio", {{"Trio-Light", 300, "Light"}, {"Trio-Regular", 400, "Regular"}, {"Trio-Black", 900, "Black"}}},
      {"Twins.ttc", "Twins", {{"Twins-Regular", 400, "Regular"}, {"Twins-Regular", 700, "Bold"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto read = skfont::SkFontType(path(c.file));
    ASSERT_FALSE(read.err) << read.err.text;
    ASSERT_EQ(read.value.size(), c.faces.size());
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
      const auto& r = read.value[i];
      EXPECT_EQ(std::tie(r.PostScript, r.Weight, r.Style), c.faces[i]);
      EXPECT_EQ(r.FamilyName, c.family);
      EXPECT_EQ(r.FileName, c.file);
      EXPECT_EQ(r.FontName, std::filesystem::path(c.file).stem().string());
      EXPECT_EQ(r.Path, path(c.file));
    }
  }
}

// Every fixture gives the faces its generator says it holds, up to the
// first without a PostScript or family name, which ends the file; the
// derived names are FontToStyle's.
TEST(SkFontType, GivesEveryFixturesFacesUpToTheFirstUnnamedOne) {
  for (const auto& file : FixtureFonts::Get().Files()) {
    SCOPED_TRACE(file.File);
    if (file.Faces.empty()) continue;  // files without a readable face: below
    std::vector<fontinfo::FontInfoBk> expected;
    std::string error;
    for (const auto& face : file.Faces) {
      if (!face.PostScript || !face.FamilyName) {
        error = face.PostScript ? "sk get font family name return nil" : "sk get font postscript name return nil";
        break;
      }
      fontinfo::FontInfoBk& r = expected.emplace_back();
      r.PostScript = *face.PostScript;
      r.FamilyName = *face.FamilyName;
      r.Stretch = face.Width;
      r.Weight = face.Weight;
      r.Slant = face.Slant;
      auto names = fontlib::FontToStyle(r.PostScript, file.File, r.FamilyName, r.Stretch, r.Weight, r.Slant);
      r.FileName = file.File;
      r.FontName = names.fontName;
      r.Style = names.style;
      r.Path = path(file.File);
      r.StyleBk = names.styleBk;
    }
    const auto read = skfont::SkFontType(path(file.File));
    EXPECT_EQ(read.err.text, error);
    ASSERT_EQ(read.value.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fieldsOf(read.value[i]), fieldsOf(expected[i]));
  }
}

TEST(SkFontType, FailuresAndWhatTheyLeave) {
  TempTree dir;
  dir.dir("Folder.ttf");
  ASSERT_EQ(mkfifo(dir.path("Pipe.ttf").c_str(), 0600), 0);
  dir.link("Link.ttc", path("Trio.ttc"));

  struct Case {
    std::string path;
    std::string error;  // empty for success
    std::vector<std::string> postScripts;
  } const cases[] = {
      {path("Empty.ttf"), "font file is empty", {}},
      {path("Garbage.ttf"), "sk open font return nil", {}},
      {path("NoPostScript.ttf"), "sk get font postscript name return nil", {}},
      {path("NoFamily.ttf"), "sk get font family name return nil", {}},
      // The face before the one without a family stays; the one after is
      // never read.
      {path("HalfFamily.ttc"), "sk get font family name return nil", {"Half-Regular"}},
      {dir.path("Missing.ttf"), "open " + dir.path("Missing.ttf") + ": No such file or directory", {}},
      // Neither blocks: a FIFO nobody writes to, a directory.
      {dir.path("Pipe.ttf"), "open " + dir.path("Pipe.ttf") + ": not a regular file", {}},
      {dir.path("Folder.ttf"), "open " + dir.path("Folder.ttf") + ": not a regular file", {}},
      // A link is followed; the records carry the link's own path.
      {dir.path("Link.ttc"), "", {"Trio-Light", "Trio-Regular", "Trio-Black"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto read = skfont::SkFontType(c.path);
    EXPECT_EQ(read.err.text, c.error);
    EXPECT_FALSE(read.err.resource);
    std::vector<std::string> postScripts;
    for (const auto& r : read.value) {
      postScripts.push_back(r.PostScript);
      EXPECT_EQ(r.Path, c.path);
    }
    EXPECT_EQ(postScripts, c.postScripts);
  }
}

// A file that cannot be opened for want of a descriptor is not a bad font:
// the error says so, whichever way it is opened.
TEST(SkFontType, ReportsAShortageOfDescriptorsAsSuch) {
  const std::string full = path("Trio.ttc");
  const platform::UniqueFd directory{
      ::open(std::filesystem::path(full).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(directory);
  for (const int at : {-1, directory.get()}) {
    SCOPED_TRACE(at < 0 ? "by path" : "by name");
    const auto read = findfonttest::ShortOfDescriptors([&] { return skfont::SkFontType(full, at); });
    EXPECT_EQ(read.err.text, "open " + full + ": Too many open files");
    EXPECT_TRUE(read.err.resource);
    EXPECT_TRUE(read.value.empty());
  }
}

// Opened by name in its directory's descriptor, a file gives what it gives
// by path, records and errors alike; the path still names it in both.
TEST(SkFontType, ReadingInAnOpenDirectoryMatchesReadingByPath) {
  for (const auto& file : FixtureFonts::Get().Files()) {
    SCOPED_TRACE(file.File);
    const std::string full = path(file.File);
    const platform::UniqueFd directory{
        ::open(std::filesystem::path(full).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_TRUE(directory);
    const auto byPath = skfont::SkFontType(full);
    const auto byName = skfont::SkFontType(full, directory.get());
    EXPECT_EQ(byName.err.text, byPath.err.text);
    ASSERT_EQ(byName.value.size(), byPath.value.size());
    for (std::size_t i = 0; i < byName.value.size(); ++i)
      EXPECT_EQ(fieldsOf(byName.value[i]), fieldsOf(byPath.value[i]));
  }
  // A name missing from the directory fails as the path does.
  const TempTree empty;
  const platform::UniqueFd directory{::open(empty.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const auto byName = skfont::SkFontType(empty.path("gone.ttf"), directory.get());
  EXPECT_EQ(byName.err.text, skfont::SkFontType(empty.path("gone.ttf")).err.text);
  EXPECT_EQ(byName.err.text, "open " + empty.path("gone.ttf") + ": No such file or directory");
  EXPECT_TRUE(byName.value.empty());
}

}  // namespace
