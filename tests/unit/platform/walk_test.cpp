#include "platform/walk.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_tree.hpp"

namespace {

using namespace std::string_literals;
using findfonttest::TempTree;
using platform::FileType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Visit {
  std::string path;
  std::string name;
  FileType type;
  bool isDir;
  bool failed;
  bool operator==(const Visit&) const = default;
};

void PrintTo(const Visit& v, std::ostream* os) {
  *os << v.path << " (" << v.name << ", type " << static_cast<int>(v.type)
      << (v.isDir ? ", dir" : "") << (v.failed ? ", error" : "") << ")";
}

std::vector<Visit> walkAll(const std::string& root) {
  std::vector<Visit> visits;
  platform::Walk(root, [&](const std::string& path, const platform::WalkEntry& entry,
                           const platform::Error& err) {
    visits.push_back({path, std::string(entry.name), entry.type, entry.isDir, static_cast<bool>(err)});
    return true;
  });
  return visits;
}

Visit dir(std::string path, std::string name) {
  return {std::move(path), std::move(name), FileType::Directory, true, false};
}
Visit file(std::string path, std::string name) {
  return {std::move(path), std::move(name), FileType::Regular, false, false};
}
Visit link(std::string path, std::string name) {
  return {std::move(path), std::move(name), FileType::Symlink, false, false};
}

// Entries in byte order, depth first, links neither followed nor entered.
TEST(Walk, VisitsDirectoryThenEntriesInByteOrderDepthFirst) {
  TempTree tree;
  tree.file("fonts/arial.ttf");
  tree.file("fonts/Zapfino.ttf");
  tree.file("fonts/\xC3\xA9.ttf");  // 'é' sorts after every ASCII name
  tree.file("fonts/b/c.ttf");
  tree.dir("fonts/b/d");
  tree.file("fonts/ba.ttf");
  tree.file("elsewhere/inner.ttf");
  tree.link("fonts/linked-dir", "../elsewhere");
  tree.link("fonts/Link.ttf", "../elsewhere/inner.ttf");

  const std::string root = tree.path("fonts");
  for (const std::string& written : {root, root + "/"}) {
    SCOPED_TRACE(written);
    EXPECT_THAT(walkAll(written),
                ElementsAre(dir(written, "fonts"),
                            link(root + "/Link.ttf", "Link.ttf"),
                            file(root + "/Zapfino.ttf", "Zapfino.ttf"),
                            file(root + "/arial.ttf", "arial.ttf"),
                            dir(root + "/b", "b"),
                            file(root + "/b/c.ttf", "c.ttf"),
                            dir(root + "/b/d", "d"),
                            file(root + "/ba.ttf", "ba.ttf"),
                            link(root + "/linked-dir", "linked-dir"),
                            file(root + "/\xC3\xA9.ttf", "\xC3\xA9.ttf")));
  }
}

TEST(Walk, ResolvesALinkedRootOnlyWhenWrittenWithATrailingSlash) {
  TempTree tree;
  tree.file("real/a.ttf");
  tree.link("linked", "real");
  const std::string linked = tree.path("linked");

  EXPECT_THAT(walkAll(linked + "/"), ElementsAre(dir(linked + "/", "linked"),
                                                 file(linked + "/a.ttf", "a.ttf")));
  EXPECT_THAT(walkAll(linked), ElementsAre(link(linked, "linked")));
}

TEST(Walk, VisitsARootThatIsNoDirectoryAlone) {
  TempTree tree;
  tree.file("single.ttf");
  EXPECT_THAT(walkAll(tree.path("single.ttf")),
              ElementsAre(file(tree.path("single.ttf"), "single.ttf")));
}

TEST(Walk, ReportsARootThatCannotBeExamined) {
  TempTree tree;
  tree.file("plain");
  // The system's texts are glibc's strerror for ENOENT, ENOTDIR, EINVAL.
  const struct {
    std::string root;
    std::string fault;
  } cases[] = {
      {tree.path("missing/"), "No such file or directory"},
      {tree.path("plain/"), "Not a directory"},
      // The kernel would read only up to the NUL.
      {tree.path("plain\0x"s), "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<std::string> errors;
    platform::Walk(c.root, [&](const std::string& path, const platform::WalkEntry&,
                               const platform::Error& err) {
      EXPECT_EQ(path, c.root);
      EXPECT_FALSE(err.resource);
      errors.push_back(err.text);
      return true;
    });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "lstat " + c.root + ": " + c.fault);
  }
}

// With no descriptor left the root cannot be opened: its one visit carries
// the error, marked as a shortage rather than a fault of the directory.
TEST(Walk, ReportsAShortageOfDescriptorsAsSuch) {
  TempTree tree;
  tree.file("fonts/a.ttf");
  const std::string root = tree.path("fonts/");
  const auto visits = findfonttest::ShortOfDescriptors([&] {
    std::vector<std::pair<std::string, platform::Error>> seen;
    platform::Walk(root, [&](const std::string& path, const platform::WalkEntry&, const platform::Error& err) {
      seen.emplace_back(path, err);
      return true;
    });
    return seen;
  });
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].first, root);
  EXPECT_EQ(visits[0].second.text, "open " + root + ": Too many open files");
  EXPECT_TRUE(visits[0].second.resource);
}

TEST(Walk, StopsWhenTheVisitorSaysSo) {
  TempTree tree;
  tree.file("fonts/a/x.ttf");
  tree.file("fonts/b.ttf");
  std::vector<std::string> seen;
  platform::Walk(tree.path("fonts"), [&](const std::string& path, const platform::WalkEntry&,
                                          const platform::Error&) {
    seen.push_back(path);
    return path != tree.path("fonts/a/x.ttf");
  });
  EXPECT_THAT(seen, ElementsAre(tree.path("fonts"), tree.path("fonts/a"),
                                tree.path("fonts/a/x.ttf")));
}

// Tests run as root, so permissions cannot make a directory unreadable; a
// directory whose path is longer than the system accepts cannot be opened
// either. The chain is built and removed through descriptors, one short
// name at a time.
class TooDeep {
 public:
  static constexpr int levels = 20;
  static inline const std::string name = std::string(250, 'd');

  explicit TooDeep(const std::string& parent) : parent_(parent) {
    platform::UniqueFd at(open(parent.c_str(), O_DIRECTORY | O_RDONLY));
    for (int i = 0; i < levels && at; ++i) {
      if (mkdirat(at.get(), name.c_str(), 0755) != 0) break;
      at = platform::UniqueFd(openat(at.get(), name.c_str(), O_DIRECTORY | O_RDONLY));
    }
    if (at) close(openat(at.get(), "deep.ttf", O_CREAT | O_WRONLY, 0644));
  }
  TooDeep(const TooDeep&) = delete;
  TooDeep& operator=(const TooDeep&) = delete;
  ~TooDeep() { removeBelow(platform::UniqueFd(open(parent_.c_str(), O_DIRECTORY | O_RDONLY))); }

 private:
  static void removeBelow(platform::UniqueFd at) {
    if (!at) return;
    unlinkat(at.get(), "deep.ttf", 0);
    removeBelow(platform::UniqueFd(openat(at.get(), name.c_str(), O_DIRECTORY | O_RDONLY)));
    unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
  }
  std::string parent_;
};

TEST(Walk, VisitsAnUnreadableDirectoryOnceWithItsErrorAndGoesOn) {
  TempTree tree;
  tree.file("fonts/zz.ttf");
  const TooDeep deep(tree.path("fonts"));

  const std::vector<Visit> visits = walkAll(tree.path("fonts"));
  ASSERT_GE(visits.size(), 3u);
  std::size_t failed = 0;
  for (std::size_t i = 0; i < visits.size(); ++i) {
    if (!visits[i].failed) continue;
    ++failed;
    EXPECT_TRUE(visits[i].isDir);
    ASSERT_LT(i + 1, visits.size());
    EXPECT_EQ(visits[i + 1].path, tree.path("fonts/zz.ttf")) << "entered or stopped";
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(visits.back(), file(tree.path("fonts/zz.ttf"), "zz.ttf"));
}

}  // namespace

namespace {

// Each entry below the root comes with its directory open, naming the same
// file by its last element as its path does; the root comes without.
TEST(Walk, HandsEachEntryItsDirectoryOpen) {
  TempTree tree;
  tree.file("fonts/a.ttf");
  tree.file("fonts/sub/b.ttf");
  tree.dir("fonts/sub/empty");
  std::size_t checked = 0;
  platform::Walk(tree.path("fonts"), [&](const std::string& path, const platform::WalkEntry& entry,
                                          const platform::Error& err) {
    EXPECT_FALSE(err) << err.text;
    if (path == tree.path("fonts")) {
      EXPECT_EQ(entry.parent, nullptr);
      return true;
    }
    if (!entry.parent) {
      ADD_FAILURE() << path << " came without its directory";
      return true;
    }
    struct stat byName {};
    struct stat byPath {};
    EXPECT_EQ(fstatat(entry.parent->fd(), std::string(entry.name).c_str(), &byName, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(lstat(path.c_str(), &byPath), 0);
    EXPECT_EQ(byName.st_ino, byPath.st_ino) << path;
    ++checked;
    return true;
  });
  EXPECT_EQ(checked, 4u);
}

// Directories kept by the visitor count against the walk's bound; entries
// past it come without one, and the walk still visits everything. Once let
// go, a later walk gets them again.
TEST(Walk, KeepsNoMoreDirectoriesOpenThanItsBound) {
  TempTree tree;
  const std::size_t dirs = platform::MaxOpenDirectories + 8;
  for (std::size_t i = 0; i < dirs; ++i) tree.file("fonts/d" + std::to_string(100 + i) + "/x.ttf");

  std::vector<platform::DirectoryHandle> kept;
  std::size_t files = 0;
  std::size_t without = 0;
  platform::Walk(tree.path("fonts"), [&](const std::string&, const platform::WalkEntry& entry,
                                          const platform::Error&) {
    if (entry.isDir) return true;
    ++files;
    if (entry.parent) {
      kept.push_back(entry.parent);
    } else {
      ++without;
    }
    return true;
  });
  EXPECT_EQ(files, dirs);
  // The root stays open for the walk's length, so one fewer is left over.
  EXPECT_EQ(kept.size(), platform::MaxOpenDirectories - 1);
  EXPECT_EQ(without, dirs - kept.size());

  kept.clear();
  std::size_t withParent = 0;
  platform::Walk(tree.path("fonts/d100"), [&](const std::string&, const platform::WalkEntry& entry,
                                               const platform::Error&) {
    if (!entry.isDir && entry.parent) ++withParent;
    return true;
  });
  EXPECT_EQ(withParent, 1u);
}

}  // namespace

namespace {

std::vector<std::string> pathsOf(const std::string& root, const platform::WalkOptions& options) {
  std::vector<std::string> paths;
  platform::Walk(
      root,
      [&](const std::string& path, const platform::WalkEntry&, const platform::Error& err) {
        EXPECT_FALSE(err) << path;
        paths.push_back(path);
        return true;
      },
      options);
  return paths;
}

// Directories deeper than EnterDepth are visited, without error and as
// directories, but not entered; the walk goes on with their siblings.
TEST(Walk, EntersNoDirectoryDeeperThanItIsTold) {
  TempTree tree;
  tree.file("fonts/a/b/c.ttf");
  tree.file("fonts/a/x.ttf");
  tree.file("fonts/z.ttf");
  const std::string r = tree.path("fonts");
  const struct {
    std::size_t depth;
    std::vector<std::string> paths;
  } cases[] = {
      {0, {r, r + "/a", r + "/z.ttf"}},
      {1, {r, r + "/a", r + "/a/b", r + "/a/x.ttf", r + "/z.ttf"}},
      {2, {r, r + "/a", r + "/a/b", r + "/a/b/c.ttf", r + "/a/x.ttf", r + "/z.ttf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    platform::WalkOptions options;
    options.EnterDepth = c.depth;
    EXPECT_EQ(pathsOf(r, options), c.paths);
  }
}

// Walks that share a count of open directories keep at most the bound of
// one walk open between them.
TEST(Walk, WalksSharingACountKeepItsBoundBetweenThem) {
  TempTree tree;
  const std::size_t dirs = platform::MaxOpenDirectories;
  for (std::size_t i = 0; i < dirs; ++i) {
    tree.file("one/d" + std::to_string(100 + i) + "/x.ttf");
    tree.file("two/d" + std::to_string(100 + i) + "/x.ttf");
  }
  platform::WalkOptions options;
  options.OpenCount = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<platform::DirectoryHandle> kept;
  for (const char* root : {"one", "two"}) {
    platform::Walk(
        tree.path(root),
        [&](const std::string&, const platform::WalkEntry& entry, const platform::Error&) {
          if (!entry.isDir && entry.parent) kept.push_back(entry.parent);
          return true;
        },
        options);
  }
  // The first walk's root is given back when that walk ends.
  EXPECT_EQ(kept.size(), platform::MaxOpenDirectories - 1);
  EXPECT_EQ(options.OpenCount->load(), kept.size());
  kept.clear();
  EXPECT_EQ(options.OpenCount->load(), 0u);
}

}  // namespace
