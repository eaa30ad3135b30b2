#include "service/stamp_keeper.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/worker_pool.hpp"
#include "service/routes.hpp"
#include "service/settings.hpp"
#include "service/validator.hpp"
#include "support/temp_tree.hpp"
#include "support/test_fontdirs.hpp"
#include "signed_request.hpp"

namespace {

namespace fs = std::filesystem;
using findfonttest::modifiedAt;
using findfonttest::setModified;
using findfonttest::TempTree;

// A bound on waits that never pass unless the keeper is broken.
constexpr auto Patience = std::chrono::seconds(60);

std::string freshWalk() {
  const auto stamp = service::stampFontDirectories(nullptr);
  EXPECT_FALSE(stamp.err) << stamp.err.text;
  return stamp.value;
}

std::string kept(service::StampKeeper& keeper) {
  const auto stamp = keeper.stamp();
  EXPECT_FALSE(stamp.err) << stamp.err.text;
  return stamp.value;
}

// The inotify watches this process holds, as the kernel counts them.
std::size_t kernelWatches() {
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  }
  return count;
}

// Font directories with a bit of everything the walk meets: files at the
// top and below, a link to a file and one to a directory (not followed),
// and a font directory that does not exist yet.
void plantTree(const TempTree& tree) {
  tree.file("user/A.ttf", "font a");
  tree.file("user/sub/B.otf", "font b");
  tree.file("user/sub/deeper/C.ttc", "font c");
  tree.file("elsewhere/real.ttf", "real font");
  tree.file("elsewhere/inside/D.ttf", "font d");
  tree.link("user/Link.ttf", "../elsewhere/real.ttf");
  tree.link("user/linkdir", "../elsewhere/inside");
  tree.file("system/S.ttf", "font s");
  findfonttest::setFontDirectories({tree.path("user/"), tree.path("missing/fonts/"), tree.path("system/")});
}

// Each test points the font directories at a tree of its own; whatever
// becomes of the test, the next starts with none.
class StampKeeperTest : public ::testing::Test {
 protected:
  void TearDown() override { findfonttest::setFontDirectories({}); }
};

struct Change {
  const char* name;
  std::function<void(const TempTree&)> change;
  // Whether a watch sees it: false where only the stamp's second look at
  // files behind links can.
  bool watched;
};

const Change changes[] = {
    {"a font file added", [](const TempTree& t) { t.file("user/sub/New.ttf"); }, true},
    {"a font file removed", [](const TempTree& t) { fs::remove(t.path("user/sub/B.otf")); }, true},
    {"a font file renamed", [](const TempTree& t) { fs::rename(t.path("user/A.ttf"), t.path("user/A2.ttf")); },
     true},
    {"a font file replaced in place, the same size, a new time",
     [](const TempTree& t) {
       timespec when = modifiedAt(t.path("user/sub/deeper/C.ttc"));
       t.file("user/sub/deeper/C.ttc", "font z");
       ++when.tv_sec;
       setModified(t.path("user/sub/deeper/C.ttc"), when);
     },
     true},
    {"a new directory with fonts in it",
     [](const TempTree& t) {
       t.file("user/new/N1.ttf");
       t.file("user/new/more/N2.otf");
     },
     true},
    {"a directory moved in with fonts in it",
     [](const TempTree& t) {
       t.file("staging/M.ttf");
       fs::rename(t.path("staging"), t.path("system/moved"));
     },
     true},
    {"a directory removed", [](const TempTree& t) { fs::remove_all(t.path("user/sub")); }, true},
    {"a font directory removed", [](const TempTree& t) { fs::remove_all(t.path("system")); }, true},
    {"a link to a font file added below a font directory",
     [](const TempTree& t) { t.link("user/sub/Added.ttf", "../../elsewhere/inside/D.ttf"); }, true},
    {"a link to a directory added below a font directory",
     [](const TempTree& t) { t.link("user/sub/dirlink", "../../elsewhere"); }, true},
    {"a font directory made after the first stamp", [](const TempTree& t) { t.file("missing/fonts/M.ttf"); },
     true},
    {"the file behind a link rewritten, outside every watch",
     [](const TempTree& t) { t.file("elsewhere/real.ttf", "a longer real font"); }, false},
    {"a font file below a linked directory added, which the walk does not enter",
     [](const TempTree& t) { t.file("elsewhere/inside/E.ttf"); }, false},
};

// After every change the kept stamp is a fresh walk's, at once, and the
// generation moves on for what the watches cover. Then a second change in
// the new state is seen too: the watches followed the tree.
TEST_F(StampKeeperTest, EveryChangeGivesTheStampOfAFreshWalkAtOnce) {
  platform::WorkerPool pool(3);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const TempTree tree;
    plantTree(tree);
    service::StampKeeper keeper(&pool);
    const std::string before = kept(keeper);
    EXPECT_EQ(before, freshWalk());
    EXPECT_TRUE(keeper.watching());
    EXPECT_GT(keeper.watchCount(), 0u);
    EXPECT_EQ(kernelWatches(), keeper.watchCount());
    EXPECT_EQ(kept(keeper), before);
    const std::uint64_t seen = keeper.generation();
    c.change(tree);
    const std::string after = kept(keeper);
    EXPECT_EQ(after, freshWalk());
    if (c.watched) {
      EXPECT_NE(keeper.waitForChange(seen, std::chrono::steady_clock::now() + Patience), seen);
    }
    EXPECT_EQ(kept(keeper), after);

    // Something more in whatever the change made.
    tree.file("missing/fonts/later/L.ttf");
    tree.file("user/new/later.ttf");
    tree.file("system/moved/later.otf");
    EXPECT_EQ(kept(keeper), freshWalk());
    EXPECT_TRUE(keeper.watching());
    EXPECT_EQ(kernelWatches(), keeper.watchCount());
  }
}

// A font directory that is itself a link is watched where it leads, and
// its files are trusted from those watches; a change of where it leads,
// the link turned elsewhere or the place it names moved away, is seen at
// the next stamp although no watched directory had an event.
TEST_F(StampKeeperTest, AFontDirectoryThatIsALinkIsWatchedWhereItLeads) {
  const struct {
    const char* name;
    std::function<void(const TempTree&)> change;
  } cases[] = {
      {"a font file added where the link leads", [](const TempTree& t) { t.file("places/one/fonts/New.ttf"); }},
      {"a font file rewritten where the link leads",
       [](const TempTree& t) { t.file("places/one/fonts/A.ttf", "a longer font a"); }},
      {"the link turned to another directory",
       [](const TempTree& t) {
         t.link("user.new", "places/two/fonts");
         fs::rename(t.path("user.new"), t.path("user"));
       }},
      {"the directory above where it leads renamed, so that it leads nowhere",
       [](const TempTree& t) { fs::rename(t.path("places/one"), t.path("places/gone")); }},
      {"the directory above where it leads replaced by another",
       [](const TempTree& t) {
         fs::rename(t.path("places/one"), t.path("places/old"));
         fs::rename(t.path("places/two"), t.path("places/one"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempTree tree;
    tree.file("places/one/fonts/A.ttf", "font a");
    tree.file("places/one/fonts/sub/B.otf", "font b");
    tree.file("places/two/fonts/C.ttf", "font c");
    tree.link("user", "places/one/fonts");
    findfonttest::setFontDirectories({tree.path("user/")});
    service::StampKeeper keeper(nullptr);
    EXPECT_EQ(kept(keeper), freshWalk());
    EXPECT_TRUE(keeper.watching());
    c.change(tree);
    EXPECT_EQ(kept(keeper), freshWalk());
    tree.file("places/one/fonts/later.ttf");
    EXPECT_EQ(kept(keeper), freshWalk());
  }
}

// The fallback gives the stamps the watches give, says so, and still
// tells its waiters to look again.
TEST_F(StampKeeperTest, FallingBackToTheWalkGivesTheSameStamps) {
  platform::WorkerPool pool(3);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const TempTree tree;
    plantTree(tree);
    service::StampKeeper::Options options;
    options.maxWatches = 1;
    service::StampKeeper keeper(&pool, options);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kept(keeper), freshWalk());
    EXPECT_EQ(kept(keeper), freshWalk());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(keeper.watching());
    EXPECT_EQ(keeper.watchCount(), 0u);
    EXPECT_EQ(kernelWatches(), 0u);
    EXPECT_NE(said.find("fontbridge: more than 1 inotify watches"), std::string::npos) << said;
    EXPECT_EQ(said.find("fontbridge:"), said.rfind("fontbridge:")) << said;
    c.change(tree);
    EXPECT_EQ(kept(keeper), freshWalk());
  }
  const TempTree tree;
  plantTree(tree);
  service::StampKeeper::Options options;
  options.maxWatches = 1;
  service::StampKeeper keeper(&pool, options);
  ::testing::internal::CaptureStderr();
  (void)kept(keeper);
  (void)::testing::internal::GetCapturedStderr();
  const std::uint64_t seen = keeper.generation();
  EXPECT_NE(keeper.waitForChange(seen, std::chrono::steady_clock::now() + Patience), seen);
}

// Threads that stamp and wait while the tree changes share the keeper:
// each stamp is a walk's of some state of the tree, and once the changes
// are over the stamp is the last state's and every waiter has been woken.
TEST_F(StampKeeperTest, ThreadsStampingAndWaitingWhileTheTreeChanges) {
  const TempTree tree;
  plantTree(tree);
  platform::WorkerPool pool(3);
  service::StampKeeper keeper(&pool);
  const std::string first = kept(keeper);
  const std::uint64_t seen = keeper.generation();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::atomic<int> woken{0};
  for (int k = 0; k < 3; ++k) {
    threads.emplace_back([&] {
      while (!done) (void)kept(keeper);
    });
    threads.emplace_back([&] {
      if (keeper.waitForChange(seen, std::chrono::steady_clock::now() + Patience) != seen) ++woken;
    });
  }
  for (int i = 0; i < 50; ++i) {
    tree.file("user/many/d" + std::to_string(i % 7) + "/F" + std::to_string(i) + ".ttf");
    if (i % 10 == 0) fs::remove_all(tree.path("user/many/d" + std::to_string(i % 7)));
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_NE(kept(keeper), first);
  EXPECT_EQ(kept(keeper), freshWalk());
  EXPECT_EQ(kernelWatches(), keeper.watchCount());
}

// A waiter whose deadline passes without an event gets the generation it
// had; a keeper with waiters blocked ends cleanly.
TEST_F(StampKeeperTest, AWaitWithoutEventsEndsAtItsDeadline) {
  const TempTree tree;
  plantTree(tree);
  service::StampKeeper keeper(nullptr);
  (void)kept(keeper);
  const std::uint64_t seen = keeper.generation();
  EXPECT_EQ(keeper.waitForChange(seen, std::chrono::steady_clock::now()), seen);
}

// The listings' tags are what they walk, and equal the kept stamp while
// nothing changes, and after a change.
TEST_F(StampKeeperTest, IsTheListingsTagWhileNothingChanges) {
  const TempTree tree;
  plantTree(tree);
  platform::WorkerPool pool(3);
  service::StampKeeper keeper(&pool);
  service::Settings settings{"0123456789abcdef"};
  settings.pool = &pool;
  settings.stamps = &keeper;
  const platform::Router routes = service::makeRoutes(settings);
  const auto tagOf = [&](const char* path) {
    platform::ReplyRecorder reply;
    const auto request = servicetest::SignedRequest(settings.signingKey, path);
    routes.find(path)->handler(reply, request);
    const std::string* tag = reply.sent.get("ETag");
    return tag ? *tag : std::string("(none)");
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = "\"" + kept(keeper) + "\"";
    EXPECT_EQ(tagOf("/font/list"), tag);
    EXPECT_EQ(tagOf("/font/faces"), tag);
    platform::ReplyRecorder reply;
    routes.find("/font/stamp")->handler(reply, servicetest::SignedRequest(settings.signingKey, "/font/stamp"));
    EXPECT_EQ(reply.body, tag);
    tree.file("user/Round.ttf");
  }
}

}  // namespace
