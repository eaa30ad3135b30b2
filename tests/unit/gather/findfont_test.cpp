#include "gather/findfont.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/descriptor_shortage.hpp"
#include "support/fixture_fonts.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using findfonttest::TempTree;
using ::testing::ElementsAre;

// The lookup's answer for a name it does not find.
std::string notFound(std::string_view needle) {
  return "cannot find font '" + std::string(needle) + "' in user or system directories";
}

TEST(IsFontFile, TakesOnlyTtfTtcAndOtfInAnyCase) {
  static const struct {
    std::string_view name;
    bool font;
  } cases[] = {
      {"a.ttf", true},      {"A.TTF", true},     {"x.TtC", true},    {"Font.OTF", true},
      {".ttf", true},       {"ttf", false},      {"", false},        {"a.otc", false},
      {"a.dfont", false},   {"b.woff", false},   {"a.ttf.bak", false}, {"attf", false},
      {"\xFF.ttf", true},   {"a.tt\xC3", false}, {"dir.ttf/x", false},
      // Non-ASCII characters that lower to ASCII ("\u0130" to "i", "\u212A"
      // to "k") can neither make nor break the suffix.
      {"\u0130.TTF", true}, {"a.tt\u212A", false}, {"a.\u0130tf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findfont::isFontFile(c.name), c.font);
  }
}

TEST(StripExtension, DropsFromTheLastDotAfterTheLastSlash) {
  static const struct {
    std::string_view name;
    std::string_view stripped;
  } cases[] = {
      {"arial.ttf", "arial"}, {"arial", "arial"},   {"a.b.otf", "a.b"},
      {".ttf", ""},           {"a.", "a"},          {"dir.x/font", "dir.x/font"},
      {"dir/a.ttf", "dir/a"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findfont::stripExtension(c.name), c.stripped);
  }
}

TEST(ExpandUser, ReplacesEveryTildeOnlyWhenThePathBeginsWithOne) {
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  const std::string home = user->pw_dir;
  static const struct {
    std::string_view path;
    std::string_view expanded;  // "H" stands for the home directory
  } cases[] = {
      {"~/Library/Fonts/", "H/Library/Fonts/"},
      {"~", "H"},
      {"~/a~b/", "H/aHb/"},
      {"/Library/Fonts/", "/Library/Fonts/"},
      {"/a~/", "/a~/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected;
    for (const char ch : c.expanded) expected += ch == 'H' ? home : std::string(1, ch);
    EXPECT_EQ(findfont::expandUser(c.path), expected);
  }
}

class FontDirectories : public ::testing::Test {
 protected:
  void useDirectories(std::vector<std::string> dirs) {
    findfonttest::setFontDirectories(std::move(dirs));
  }
  void TearDown() override { findfonttest::setFontDirectories({}); }
  TempTree tree_;
};

std::vector<std::string> listedPaths() {
  std::vector<std::string> paths;
  const platform::Error err = findfont::List([&](const std::string& path, const platform::DirectoryHandle&) {
    paths.push_back(path);
    return true;
  });
  EXPECT_FALSE(err) << err.text;
  return paths;
}

TEST_F(FontDirectories, ListTakesFontFilesOfEveryDirectoryInOrder) {
  tree_.file("user/A.TTF");
  tree_.file("user/a.ttf.bak");
  tree_.file("user/b.woff");
  tree_.file("user/x.ttf/in.otf");  // listed; the directory 'x.ttf' is not
  tree_.file("elsewhere/real.ttf");
  tree_.file("elsewhere/more/deeper.ttf");
  tree_.link("user/Link.ttf", "../elsewhere/real.ttf");
  tree_.link("user/linkdir", "../elsewhere");
  tree_.link("user/dirlink.ttf", "../elsewhere/more");
  tree_.file("libraryreal/Zapfino.ttf");
  tree_.file("libraryreal/arial.ttf");
  tree_.link("library", "libraryreal");
  useDirectories({tree_.path("user/"), tree_.path("library/"), tree_.path("system/")});

  EXPECT_THAT(listedPaths(),
              ElementsAre(tree_.path("user/A.TTF"), tree_.path("user/Link.ttf"),
                          tree_.path("user/dirlink.ttf"), tree_.path("user/x.ttf/in.otf"),
                          tree_.path("library/Zapfino.ttf"), tree_.path("library/arial.ttf")));
}

// The listing opens each file by its last element in the directory that
// comes with it: that must be the file the path names.
TEST_F(FontDirectories, ListHandsEachPathTheDirectoryHoldingIt) {
  tree_.file("user/A.ttf");
  tree_.file("user/sub/deeper/B.otf");
  tree_.link("user/Link.ttf", "sub/deeper/B.otf");
  tree_.file("system/C.ttc");
  useDirectories({tree_.path("user/"), tree_.path("system/")});
  std::size_t withDirectory = 0;
  const platform::Error err = findfont::List([&](const std::string& path, const platform::DirectoryHandle& directory) {
    SCOPED_TRACE(path);
    if (!directory) return true;
    ++withDirectory;
    struct stat byPath {}, byName {};
    EXPECT_EQ(lstat(path.c_str(), &byPath), 0);
    EXPECT_EQ(fstatat(directory->fd(), std::string(platform::LastElement(path)).c_str(), &byName,
                      AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(byName.st_dev, byPath.st_dev);
    EXPECT_EQ(byName.st_ino, byPath.st_ino);
    return true;
  });
  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(withDirectory, 4u);
}

// The parts, each directory replaced by what ListBelow finds in it, are
// List's paths in List's order, each with a directory that holds it or none.
TEST_F(FontDirectories, ListPartsAndBelowGiveListsOrder) {
  tree_.file("user/A.ttf");
  tree_.file("user/b/c/d/e/Deep.otf");
  tree_.file("user/b/c/Mid.ttf");
  tree_.file("user/b/Top.ttf");
  tree_.file("user/b2/x.ttf/in.otf");
  tree_.file("user/z.ttf");
  tree_.file("user/b/notes.txt");
  tree_.link("user/Link.ttf", "b/Top.ttf");
  tree_.link("user/linkdir", "b");
  tree_.dir("user/empty");
  tree_.file("libraryreal/sub/Zapfino.ttf");
  tree_.link("library", "libraryreal");
  tree_.file("system.ttf");  // a font directory that is a file
  useDirectories({tree_.path("user/"), tree_.path("missing/"), tree_.path("library/"), tree_.path("system.ttf")});
  const std::vector<std::string> expected = listedPaths();
  ASSERT_EQ(expected.size(), 9u);

  const findfont::OpenCount open = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<findfont::ListPart> parts;
  const platform::Error err = findfont::ListParts(open, parts);
  EXPECT_FALSE(err) << err.text;
  const auto holds = [](const std::string& path, const platform::DirectoryHandle& directory) {
    if (!directory) return;
    struct stat byPath {}, byName {};
    EXPECT_EQ(lstat(path.c_str(), &byPath), 0);
    EXPECT_EQ(fstatat(directory->fd(), std::string(platform::LastElement(path)).c_str(), &byName,
                      AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(byName.st_ino, byPath.st_ino) << path;
  };
  // Walked from the last part to the first, as threads may, and put in order.
  std::vector<std::vector<std::string>> below(parts.size());
  for (std::size_t k = parts.size(); k-- > 0;) {
    if (!parts[k].IsDirectory) continue;
    const platform::Error belowErr = findfont::ListBelow(
        parts[k], open, [&](const std::string& path, const platform::DirectoryHandle& directory) {
          holds(path, directory);
          below[k].push_back(path);
          return true;
        });
    EXPECT_FALSE(belowErr) << belowErr.text;
  }
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].IsDirectory) {
      paths.insert(paths.end(), below[k].begin(), below[k].end());
    } else {
      holds(parts[k].Path, parts[k].Directory);
      paths.push_back(parts[k].Path);
    }
  }
  EXPECT_EQ(paths, expected);
  EXPECT_THAT(parts, ::testing::Contains(::testing::Field(&findfont::ListPart::Path, tree_.path("user/empty"))));
}

TEST_F(FontDirectories, ListWithNothingToListIsEmpty) {
  tree_.file("user/readme.txt");
  useDirectories({tree_.path("user/"), tree_.path("missing/")});
  EXPECT_THAT(listedPaths(), ElementsAre());
}

TEST_F(FontDirectories, ListStopsWhenFoundSaysSo) {
  tree_.file("user/a.ttf");
  tree_.file("user/b.ttf");
  tree_.file("system/c.ttf");
  useDirectories({tree_.path("user/"), tree_.path("system/")});
  std::vector<std::string> paths;
  const platform::Error err = findfont::List([&](const std::string& path, const platform::DirectoryHandle&) {
    paths.push_back(path);
    return false;
  });
  EXPECT_FALSE(err) << err.text;
  EXPECT_THAT(paths, ElementsAre(tree_.path("user/a.ttf")));
}

// A font directory that cannot be opened for want of a descriptor is not
// taken for one without fonts: the listing and the lookup fail, naming it,
// instead of answering from what they could read.
TEST_F(FontDirectories, ShortageOfDescriptorsFailsListAndFind) {
  tree_.file("user/Arial.ttf");
  tree_.file("system/Menlo.ttc");
  useDirectories({tree_.path("user/"), tree_.path("system/")});
  const std::string userError = "open " + tree_.path("user/") + ": Too many open files";

  const auto [listed, paths] = findfonttest::ShortOfDescriptors([] {
    std::vector<std::string> found;
    platform::Error err = findfont::List([&](const std::string& path, const platform::DirectoryHandle&) {
      found.push_back(path);
      return true;
    });
    return std::pair(std::move(err), std::move(found));
  });
  EXPECT_EQ(listed.text, userError);
  EXPECT_TRUE(listed.resource);
  EXPECT_THAT(paths, ElementsAre());

  const auto [inParts, parts] = findfonttest::ShortOfDescriptors([] {
    std::vector<findfont::ListPart> found;
    platform::Error err = findfont::ListParts(std::make_shared<std::atomic<std::size_t>>(0), found);
    return std::pair(std::move(err), std::move(found));
  });
  EXPECT_EQ(inParts.text, userError);
  EXPECT_TRUE(inParts.resource);
  EXPECT_TRUE(parts.empty());

  const struct {
    std::string request;
    std::string error;
  } cases[] = {
      {"Menlo.ttc", userError},
      {"Nothing.ttf", userError},
      {tree_.path("system/Menlo.ttc"), "open " + tree_.path("system/") + ": Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto found = findfonttest::ShortOfDescriptors([&] { return findfont::Find(c.request); });
    EXPECT_EQ(found.err.text, c.error);
    EXPECT_TRUE(found.err.resource);
    EXPECT_FALSE(found.value.File.Fd);
  }
}

TEST_F(FontDirectories, FindResolvesNamesAndSafeFullPaths) {
  tree_.file("user/Arial.ttf");
  tree_.file("user/Arial Bold.ttf");
  tree_.file("user/Courier.otf");
  tree_.file("user/zz/Deep.ttf");
  tree_.file("user/zz/ARIAL.TTF");
  tree_.file("user/w.ttf");
  tree_.file("user2/Arial.ttf");
  tree_.file("library/arial.ttf");
  tree_.file("library/Helvetica.ttc");
  tree_.file("library/w.ttf");
  tree_.dir("library/dirfont.ttf");
  tree_.file("system/Menlo.ttc");
  tree_.file("system/Z.otf");
  tree_.file("system/Cour.ttf");
  tree_.file("system/sub/x.ttf");
  tree_.file("outside/y.ttf", "\x00\x01\x00\x00"sv);  // sniffs as a font: a link may lead to it
  tree_.file("outside/w.ttf");
  tree_.file("outside/inner/secret.ttf");
  tree_.link("library/link", "../outside/inner");
  tree_.link("library/sub/uplink", "../../outside/inner");
  tree_.link("library/Courier.otf", "../outside/y.ttf");
  tree_.file("elsewhere/Menlo.ttc");
  tree_.link("linked", "elsewhere");
  useDirectories({tree_.path("user/"), tree_.path("library/"), tree_.path("system/"), tree_.path("linked/")});
  const std::string lib = tree_.path("library/");

  const struct {
    std::string name;
    std::string request;
    std::string path;   // relative to the tree; empty when not found
    std::string error;
  } cases[] = {
      {"exact match, the user's first", "arial.ttf", "user/Arial.ttf", ""},
      {"exact match ignores case", "ARIAL BOLD.TTF", "user/Arial Bold.ttf", ""},
      {"shortest base wins, first on a tie", "Arial", "user/Arial.ttf", ""},
      {"request's extension plays no part", "Arial.otf", "user/Arial.ttf", ""},
      {"empty base: the shortest base, first on a tie", ".ttf", "user/w.ttf", ""},
      {"exact match in a later directory beats a partial one", "cour.ttf", "system/Cour.ttf", ""},
      {"found in a subdirectory", "deep.TTF", "user/zz/Deep.ttf", ""},
      {"directories are no matches", "dirfont.ttf", "", notFound("dirfont.ttf")},
      // A search would find the user's 'Arial.ttf' for these.
      {"full path", lib + "arial.ttf", "library/arial.ttf", ""},
      {"full path comes back cleaned", lib + ".//./arial.ttf", "library/arial.ttf", ""},
      {"full path in a sibling of a font directory", tree_.path("user2/Arial.ttf"),
       "user/Arial.ttf", ""},
      {"full path in no font directory", "/etc/hosts", "", notFound("hosts")},
      {"escaping full path is searched by name", lib + "../../etc/x.ttf", "system/sub/x.ttf", ""},
      {"relative path is searched by name", "sub/Foo.TTF", "", notFound("Foo.TTF")},
      {"trailing slashes are dropped", "sub/Menlo.ttc//", "system/Menlo.ttc", ""},
      {"only slashes", "///", "", notFound("/")},
      {"full path to a directory", lib + "dirfont.ttf", "", notFound("dirfont.ttf")},
      {"full path to nothing", lib + "Gone.ttf", "", notFound("Gone.ttf")},
      // 'link' leads outside, so the kernel would read 'link/..' as 'outside/'.
      {"link and dot-dot: the outside file is not used", lib + "link/../y.ttf", "",
       notFound("y.ttf")},
      {"link and dot-dot: the cleaned path is used", lib + "link/../w.ttf", "library/w.ttf", ""},
      // The walk enters no link to a directory, so it never reaches these.
      {"full path through a link to a directory", lib + "link/secret.ttf", "", notFound("secret.ttf")},
      {"full path through a link further down", lib + "sub/uplink/secret.ttf", "", notFound("secret.ttf")},
      // A search would find the user's 'Courier.otf' or 'ARIAL.TTF' for these.
      {"full path ending in a link to a file", lib + "Courier.otf", "library/Courier.otf", ""},
      {"full path in a subdirectory", tree_.path("user/zz/ARIAL.TTF"), "user/zz/ARIAL.TTF", ""},
      // The walk follows a link at a font directory itself; a search would
      // find the system's 'Menlo.ttc'.
      {"full path in a font directory that is a link", tree_.path("linked/Menlo.ttc"), "linked/Menlo.ttc", ""},
      // The kernel would stop reading at the NUL and open Helvetica.ttc.
      {"NUL in a full path", lib + "Helvetica.ttc\0x.ttf"s, "",
       notFound("Helvetica.ttc\0x.ttf"s)},
      {"NUL in a name", "Menlo\0.ttc"s, "", notFound("Menlo\0.ttc"s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Result<findfont::FoundFont> found = findfont::Find(c.request);
    EXPECT_EQ(found.value.Path, c.path.empty() ? "" : tree_.path(c.path));
    EXPECT_EQ(found.err.text, c.error);
    EXPECT_FALSE(found.err.resource);
    ASSERT_EQ(static_cast<bool>(found.value.File.Fd), !c.path.empty());
    if (c.path.empty()) continue;
    // The file comes open, and it is the file the path names.
    struct stat opened {}, named {};
    ASSERT_EQ(fstat(found.value.File.Fd.get(), &opened), 0);
    ASSERT_EQ(stat(tree_.path(c.path).c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_EQ(found.value.File.Size, static_cast<std::uint64_t>(named.st_size));
  }
}

// What a symbolic link below a font directory leads to is taken only when
// it is a font; anything else is passed over for the next match. A regular
// file is taken whatever its bytes.
// found is the file at path, open, or the error text when path is empty.
void expectFound(const platform::Result<findfont::FoundFont>& found, const std::string& path,
                 const std::string& error) {
  EXPECT_EQ(found.value.Path, path);
  EXPECT_EQ(found.err.text, error);
  EXPECT_FALSE(found.err.resource);
  ASSERT_EQ(static_cast<bool>(found.value.File.Fd), !path.empty());
  if (path.empty()) return;
  // The descriptor is of the file the path names, a link's target included.
  struct stat opened {}, named {};
  ASSERT_EQ(fstat(found.value.File.Fd.get(), &opened), 0);
  ASSERT_EQ(stat(path.c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_EQ(opened.st_dev, named.st_dev);
}

TEST_F(FontDirectories, FindFollowsLinksToFontsOnly) {
  const auto& fonts = fixtures::FixtureFonts::Get();
  const std::string tiny = fixtures::ReadFile(fonts.Path("Tiny.ttf"));
  // A 'true' sfnt tag is no signature the sniffer knows; the native
  // library reads its face.
  const std::string trueTag = fixtures::ReadFile(fonts.Path("TrueTag.ttf"));
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n";
  tree_.file("outside/id_rsa", key);
  tree_.file("outside/Real.ttf", tiny);
  tree_.file("outside/Tagged.ttf", trueTag);
  tree_.file("outside/empty");
  tree_.file("outside/short", "\x00\x01"sv);  // followed by zeros it would sniff as a font
  tree_.file("outside/keys/id_ed25519.ttf", key);
  tree_.link("user/shadow.ttf", "../outside/id_rsa");
  tree_.link("user/Real.ttf", "../outside/Real.ttf");
  tree_.link("user/Tagged.ttf", "../outside/Tagged.ttf");
  tree_.link("user/Empty.ttf", "../outside/empty");
  tree_.link("user/Short.ttf", "../outside/short");
  tree_.link("user/Gone.ttf", "../outside/missing");
  tree_.link("user/Folder.ttf", "../outside");
  tree_.link("user/keys", "../outside/keys");
  tree_.link("user/sub/Deep.ttf", "../../outside/id_rsa");
  tree_.file("user/notes.ttf", "my own notes\n");
  tree_.link("user/Twice.ttf", "../outside/id_rsa");
  tree_.file("system/Twice.ttf", tiny);
  tree_.link("user/Part.ttf", "../outside/id_rsa");
  tree_.file("system/Partly.ttf", tiny);
  tree_.file("elsewhere/Menlo.ttc", tiny);
  tree_.link("elsewhere/Bad.ttc", "../outside/id_rsa");
  tree_.link("linked", "elsewhere");
  // Below as many directories as a walk holds open its entries come without
  // one, and are opened element by element from the font directory.
  std::string deep = "user/", up = "../";
  for (std::size_t i = 0; i < platform::MaxOpenDirectories + 4; ++i) {
    deep += "d/";
    up += "../";
  }
  tree_.link(deep + "LowKey.ttf", up + "outside/id_rsa");
  tree_.file(deep + "LowNotes.ttf", "my own notes\n");
  useDirectories({tree_.path("user/"), tree_.path("system/"), tree_.path("linked/")});
  const std::string user = tree_.path("user/");

  const struct {
    std::string name;
    std::string request;
    std::string path;  // relative to the tree; empty when not found
    std::string error;
  } cases[] = {
      {"link to a key", "shadow.ttf", "", notFound("shadow.ttf")},
      {"full path to a link to a key", user + "shadow.ttf", "", notFound("shadow.ttf")},
      {"link to a font that sniffs as one", "Real.ttf", "user/Real.ttf", ""},
      {"full path to a link to a font", user + "Real.ttf", "user/Real.ttf", ""},
      {"link to a font that only the native library reads", "Tagged.ttf", "user/Tagged.ttf", ""},
      {"link to an empty file", "Empty.ttf", "", notFound("Empty.ttf")},
      {"link to a file shorter than a signature", "Short.ttf", "", notFound("Short.ttf")},
      {"link to nothing", "Gone.ttf", "", notFound("Gone.ttf")},
      {"link to a directory", "Folder.ttf", "", notFound("Folder.ttf")},
      {"link to a key in a subdirectory", "Deep.ttf", "", notFound("Deep.ttf")},
      {"full path to a link to a key in a subdirectory", user + "sub/Deep.ttf", "", notFound("Deep.ttf")},
      {"full path through a link to a directory", user + "keys/id_ed25519.ttf", "", notFound("id_ed25519.ttf")},
      {"regular file that is no font", "notes.ttf", "user/notes.ttf", ""},
      {"exact match behind a link passed over for the next", "twice.ttf", "system/Twice.ttf", ""},
      {"partial match behind a link passed over for the next", "part", "system/Partly.ttf", ""},
      {"font directory that is a link", "Menlo.ttc", "linked/Menlo.ttc", ""},
      {"link in a font directory that is a link", "Bad.ttc", "", notFound("Bad.ttc")},
      {"link deeper than the walk keeps directories", "LowKey.ttf", "", notFound("LowKey.ttf")},
      {"full path deeper than the walk keeps directories", tree_.path(deep + "LowKey.ttf"), "",
       notFound("LowKey.ttf")},
      {"regular file deeper than the walk keeps directories", "LowNotes.ttf", deep + "LowNotes.ttf", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFound(findfont::Find(c.request), c.path.empty() ? "" : tree_.path(c.path), c.error);
  }
}

}  // namespace
