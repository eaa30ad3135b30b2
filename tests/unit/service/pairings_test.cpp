/*
 * Exercises the store of paired sites, a text file with one line for each site: its origin, its
 * key in hex and the time of pairing. Grants and removals rewrite that file, and look-ups follow
 * it as it changes, so the tests compare its bytes with lines built by the helpers here as well as
 * asking the store. A file that breaks the format must yield no keys, report one fault and stay as
 * it is. The later tests put several readers and writers on one path, first as threads and then as
 * forked processes, some of them killed in the middle of their work.
 */
#include "service/pairings.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_tree.hpp"

namespace {

using findfonttest::TempTree;
using service::MaxPairedSites;
using service::MaxPairingsFileBytes;
using service::PairedSite;
using service::Pairings;

constexpr std::int64_t pairedAt = 1767225600;
// The written form of a 16-byte key, two digits to a byte. The malformed files carry it too, so
// that a fault text can be searched for a leaked key.
const std::string someKey = "00112233445566778899aabbccddeeff";

// Turns the raw key that grant returns into the form the file holds. The casts matter for bytes
// from 0x80 up: where char is signed, shifting one directly would give a negative index. The byte
// 0xab gives 10 and 11, so "ab".
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
  }
  return hex;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline belongs to the line: a file whose last line lacks it counts as malformed.
std::string line(const std::string& origin, const std::string& key = someKey, std::int64_t at = pairedAt) {
  return origin + " " + key + " " + std::to_string(at) + "\n";
}

// Lines of as many sites, named s0.example on.
std::string sites(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += line("https://s" + std::to_string(i) + ".example");
  return text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so files and directories both compare with plain modes such
  // as 0600 and 0700.
  return st.st_mode & 07777;
}

// Sets the umask for a scope.
class Umask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old. The
  // mask belongs to the whole process, which is why it has to be put back for later tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  // A copy would restore the mask a second time, perhaps after something else had set it.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(Pairings, AMissingFileHoldsNoSites) {
  TempTree tree;
  // Not even the directories above the file exist yet. That is the normal state before the first
  // pairing and not a fault.
  Pairings pairings(tree.path("state/fontbridge/pairings"));
  const Pairings::State state = pairings.state();
  EXPECT_TRUE(state.sites.empty());
  EXPECT_EQ(state.fault, "");
  EXPECT_FALSE(pairings.keyFor("https://app.example"));
}

TEST(Pairings, GrantsAndRemovalsRoundTripThroughTheFile) {
  TempTree tree;
  const std::string path = tree.path("state/fontbridge/pairings");
  Pairings pairings(path);
  const auto a = pairings.grant("https://app.example", pairedAt);
  ASSERT_FALSE(a.err) << a.err.text;
  const auto b = pairings.grant("https://xn--bcher-kva.example:8443", pairedAt + 1);
  ASSERT_FALSE(b.err) << b.err.text;
  const auto c = pairings.grant("http://127.0.0.1:3000", pairedAt + 2);
  ASSERT_FALSE(c.err) << c.err.text;
  // The value is the raw key, 16 bytes. Its 32 hex digits appear only in the file.
  ASSERT_EQ(a.value.size(), 16u);
  EXPECT_NE(a.value, b.value);

  // The whole file is compared, which fixes the order of the sites as that of their grants and the
  // caller's time as the third field.
  EXPECT_EQ(bytesOf(path), line("https://app.example", hexOf(a.value), pairedAt) +
                               line("https://xn--bcher-kva.example:8443", hexOf(b.value), pairedAt + 1) +
                               line("http://127.0.0.1:3000", hexOf(c.value), pairedAt + 2));
  EXPECT_EQ(pairings.keyFor("https://app.example"), a.value);
  // Compared as sent: another spelling of the same site is not it.
  EXPECT_FALSE(pairings.keyFor("https://APP.example"));
  EXPECT_FALSE(pairings.keyFor("https://app.example:443"));
  EXPECT_FALSE(pairings.keyFor("https://app.example/"));

  // A second grant replaces the first key in place.
  const auto again = pairings.grant("https://app.example", pairedAt + 3);
  ASSERT_FALSE(again.err) << again.err.text;
  EXPECT_NE(again.value, a.value);
  // remove returns an error that tests true on failure. Taking out a site that was not paired
  // succeeds as well, as the next line shows.
  ASSERT_FALSE(pairings.remove("https://xn--bcher-kva.example:8443"));
  ASSERT_FALSE(pairings.remove("https://never.example"));

  // Another reader of the file sees the same.
  Pairings reader(path);
  const Pairings::State state = reader.state();
  EXPECT_EQ(state.fault, "");
  // Of three sites the middle one was removed. The first keeps its place although its key was
  // granted last, because pairing again does not move a site to the end.
  ASSERT_EQ(state.sites.size(), 2u);
  EXPECT_EQ(state.sites[0].origin, "https://app.example");
  EXPECT_EQ(state.sites[0].key, again.value);
  EXPECT_EQ(state.sites[0].pairedAt, pairedAt + 3);
  EXPECT_EQ(state.sites[1].origin, "http://127.0.0.1:3000");
  EXPECT_EQ(state.sites[1].key, c.value);
  EXPECT_FALSE(reader.keyFor("https://xn--bcher-kva.example:8443"));
  EXPECT_FALSE(std::filesystem::exists(tree.path("state/fontbridge/pairings.new")));
}

TEST(Pairings, GrantRefusesWhatIsNotASerialisedOrigin) {
  TempTree tree;
  Pairings pairings(tree.path("pairings"));
  // The last origin holds a space and a newline. Written out as it stands, it would become two
  // well-formed lines and pair b.example, a site nobody granted.
  for (const char* origin : {"", "null", "https://APP.example", "https://app.example:443", "https://app.example/",
                             "https://a.example " "00112233445566778899aabbccddeeff 1\nhttps://b.example"}) {
    SCOPED_TRACE(origin);
    EXPECT_TRUE(pairings.grant(origin, pairedAt).err);
  }
  // The refusal comes before any write, so not even an empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(tree.path("pairings")));
}

TEST(Pairings, TheFileIsTheUsersAloneWhateverTheUmask) {
  TempTree tree;
  const std::string path = tree.path("home/.local/state/fontbridge/pairings");
  tree.dir("home");
  // With a mask of 0 the system takes no permission bits away, so the modes seen below are exactly
  // those the store asked for.
  Umask open(0);
  Pairings pairings(path);
  ASSERT_FALSE(pairings.grant("https://app.example", pairedAt).err);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tree.path("home/.local/state/fontbridge")), 0700u);
  EXPECT_EQ(modeOf(tree.path("home/.local/state")), 0700u);
  EXPECT_EQ(modeOf(tree.path("home/.local")), 0700u);
  EXPECT_EQ(modeOf(tree.path("home/.local/state/fontbridge/pairings.lock")), 0600u);
  // A removal rewrites the file, so the mode has to hold for that path as well as for the grant.
  ASSERT_FALSE(pairings.remove("https://app.example"));
  EXPECT_EQ(modeOf(path), 0600u);
}

struct Malformed {
  const char* name;
  std::string text;
  std::string where;  // what the fault names beside the file
};

std::vector<Malformed> malformedFiles() {
  // Placed ahead of the bad line in several cases. It moves the expected line number to 2, and it
  // shows that a valid line earns no key when another line is broken.
  const std::string good = line("https://good.example");
  return {
      {"no newline at its end", good + line("https://app.example").substr(0, 40), "line 2"},
      {"a blank line", good + "\n", "line 2"},
      {"two spaces", "https://app.example  " + someKey + " 1\n", "line 1"},
      {"a tab", "https://app.example\t" + someKey + " 1\n", "line 1"},
      {"a carriage return", "https://app.example " + someKey + " 1\r\n", "line 1"},
      {"a fourth field", "https://app.example " + someKey + " 1 x\n", "line 1"},
      {"a leading space", " " + line("https://app.example"), "line 1"},
      {"upper-case key", good + line("https://app.example", "00112233445566778899AABBCCDDEEFF"), "line 2"},
      {"short key", line("https://app.example", someKey.substr(1)), "line 1"},
      {"long key", line("https://app.example", someKey + "0"), "line 1"},
      {"a key not hex", line("https://app.example", "0011223344556677gg99aabbccddeeff"), "line 1"},
      {"negative time", "https://app.example " + someKey + " -1\n", "line 1"},
      {"time with a sign", "https://app.example " + someKey + " +1\n", "line 1"},
      {"time with a leading zero", "https://app.example " + someKey + " 01\n", "line 1"},
      {"time past 64 bits", "https://app.example " + someKey + " 9223372036854775808\n", "line 1"},
      {"time not decimal", "https://app.example " + someKey + " 1e9\n", "line 1"},
      {"empty time", "https://app.example " + someKey + " \n", "line 1"},
      {"origin in upper case", line("https://APP.example"), "line 1"},
      {"origin with its default port", line("https://app.example:443"), "line 1"},
      {"origin with a slash", line("https://app.example/"), "line 1"},
      {"origin in Unicode", line("https://b\xc3\xbc" "cher.example"), "line 1"},
      {"origin null", line("null"), "line 1"},
      {"plain http", good + line("http://app.example"), "line 2"},
      {"the same site twice", good + line("https://app.example") + line("https://good.example"), "line 1"},
      {"one site too many", sites(MaxPairedSites + 1), "line 1001"},
      {"larger than any list of sites", std::string(MaxPairingsFileBytes + 1, 'a'), "larger"},
  };
}

TEST(Pairings, AMalformedFileHonoursNoKeyAndIsNeverOverwritten) {
  for (const Malformed& c : malformedFiles()) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string path = tree.path("pairings");
    tree.file("pairings", c.text);
    Pairings pairings(path);
    // Captured around the first read, since the fault is printed when it is found and not again
    // while it stays the same.
    testing::internal::CaptureStderr();
    const Pairings::State state = pairings.state();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.sites.empty());
    EXPECT_NE(state.fault.find(path), std::string::npos) << state.fault;
    EXPECT_NE(state.fault.find(c.where), std::string::npos) << state.fault;
    // The fault goes to standard error, so it may name the file and the line but must not quote a
    // key.
    EXPECT_EQ(state.fault.find(someKey), std::string::npos) << state.fault;
    EXPECT_EQ(said, "fontbridge: " + state.fault + "\n");
    // Both sites have valid lines in some of the cases. One bad line voids the whole file, not
    // just itself.
    EXPECT_FALSE(pairings.keyFor("https://good.example"));
    EXPECT_FALSE(pairings.keyFor("https://s0.example"));

    // A grant has to read the list before it can write a new one. Starting from an empty list here
    // would wipe out sites that could still be rescued by hand, hence the comparison of bytes
    // below.
    const auto granted = pairings.grant("https://new.example", pairedAt);
    EXPECT_TRUE(granted.err);
    EXPECT_NE(granted.err.text.find(path), std::string::npos) << granted.err.text;
    EXPECT_TRUE(pairings.remove("https://good.example"));
    EXPECT_EQ(bytesOf(path), c.text);
  }
}

TEST(Pairings, AFileThatCannotBeReadCountsAsMalformed) {
  const struct {
    const char* name;
    // Returns void because ASSERT_EQ needs that of the function it is used in. A failed assertion
    // leaves the lambda, not the test.
    void (*make)(const TempTree& tree);
    bool needsUnprivileged;
  } cases[] = {
      {"a directory in its place", [](const TempTree& tree) { tree.dir("state/pairings/x"); }, false},
      {"a FIFO in its place",
       [](const TempTree& tree) {
         tree.dir("state");
         // Opening a FIFO for reading normally waits for a writer, and none comes here. A store
         // that opened it that way would hang the test instead of reporting a fault.
         ASSERT_EQ(::mkfifo(tree.path("state/pairings").c_str(), 0600), 0);
       },
       false},
      {"a file where its directory should be", [](const TempTree& tree) { tree.file("state", "x"); }, false},
      {"a file it may not read",
       [](const TempTree& tree) {
         tree.file("state/pairings", line("https://app.example"));
         ::chmod(tree.path("state/pairings").c_str(), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The superuser reads whatever the mode says.
    if (c.needsUnprivileged && ::geteuid() == 0) continue;
    TempTree tree;
    c.make(tree);
    const std::string path = tree.path("state/pairings");
    Pairings pairings(path);
    testing::internal::CaptureStderr();
    const Pairings::State state = pairings.state();
    (void)testing::internal::GetCapturedStderr();
    // The fault names the pairings path even where the trouble lies above it, as when state is a
    // plain file.
    EXPECT_NE(state.fault.find(path), std::string::npos) << state.fault;
    EXPECT_TRUE(pairings.grant("https://new.example", pairedAt).err);
    EXPECT_FALSE(pairings.keyFor("https://app.example"));
  }
}

TEST(Pairings, AFaultIsSaidOnceUntilItChanges) {
  TempTree tree;
  const std::string path = tree.path("pairings");
  Pairings pairings(path);
  // Puts text in place as the new file, or leaves the file alone when text is empty, then reads
  // six times and returns what was printed. An empty text therefore asks whether an unchanged
  // fault stays quiet.
  const auto said = [&](const std::string& text) {
    if (!text.empty()) {
      // Written as a new file, as a writer would, so that the change shows.
      tree.file("pairings.tmp", text);
      std::filesystem::rename(tree.path("pairings.tmp"), path);
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      (void)pairings.keyFor("https://good.example");
      (void)pairings.state();
    }
    return testing::internal::GetCapturedStderr();
  };
  const std::string first = said(line("https://good.example") + "\n");
  EXPECT_NE(first.find("line 2"), std::string::npos) << first;
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  EXPECT_EQ(said(""), "");
  const std::string second = said(line("https://good.example") + line("https://good.example"));
  EXPECT_NE(second.find("same site"), std::string::npos) << second;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
  // A file that reads prints nothing, and it also clears the remembered fault: that is why the
  // first message is expected again at the end.
  EXPECT_EQ(said(line("https://good.example")), "");
  EXPECT_TRUE(pairings.keyFor("https://good.example"));
  // Broken again after being mended: said again.
  EXPECT_EQ(said(line("https://good.example") + "\n"), first);
}

TEST(Pairings, AChangeByAnotherWriterIsSeenOnTheNextLookUp) {
  TempTree tree;
  const std::string path = tree.path("pairings");
  Pairings reader(path);
  Pairings writer(path);
  // Looking before the file exists matters: a reader that held on to this answer would miss the
  // first grant.
  EXPECT_FALSE(reader.keyFor("https://app.example"));
  const auto first = writer.grant("https://app.example", pairedAt);
  ASSERT_FALSE(first.err) << first.err.text;
  EXPECT_EQ(reader.keyFor("https://app.example"), first.value);
  // Replaced by a file of the same size, at once.
  const auto second = writer.grant("https://app.example", pairedAt);
  ASSERT_FALSE(second.err) << second.err.text;
  EXPECT_EQ(reader.keyFor("https://app.example"), second.value);
  ASSERT_FALSE(writer.remove("https://app.example"));
  EXPECT_FALSE(reader.keyFor("https://app.example"));

  // Mended by hand: taken as soon as it reads.
  tree.file("pairings", line("https://app.example") + "junk\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(reader.keyFor("https://app.example"));
  (void)testing::internal::GetCapturedStderr();
  tree.file("pairings", line("https://app.example"));
  // The length is given because the key begins with a zero byte. Built from the literal alone, the
  // string would end there and be empty.
  ASSERT_EQ(reader.keyFor("https://app.example").value_or(""), std::string("\x00\x11\x22\x33\x44\x55\x66\x77"
                                                                           "\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
  std::filesystem::remove(path);
  // A file that has gone means no sites and no fault, just as if there had never been one.
  EXPECT_FALSE(reader.keyFor("https://app.example"));
  EXPECT_EQ(reader.state().fault, "");
}

// Readers tell versions of the file apart by their stat alone, and a new
// file of the same size may land on the inode just freed within one tick
// of the clock: its modification time is what must differ then.
TEST(Pairings, ANewFileIsAlwaysModifiedAfterTheOld) {
  TempTree tree;
  const std::string path = tree.path("pairings");
  tree.file("pairings", line("https://app.example"));
  timespec ahead{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &ahead), 0);
  ahead.tv_sec += 3600;
  // The first entry is the access time, which is left as it is. The second puts the modification
  // time an hour ahead of the clock.
  const timespec times[2] = {{0, UTIME_OMIT}, ahead};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Pairings pairings(path);
  ASSERT_FALSE(pairings.grant("https://app.example", pairedAt).err);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
#ifdef __APPLE__
  const timespec modified = st.st_mtimespec;
#else
  const timespec modified = st.st_mtim;
#endif
  // Stamping the new file with the current time would put it an hour before the old one. It must
  // come out later than the old stamp, if only by a nanosecond.
  EXPECT_TRUE(modified.tv_sec > ahead.tv_sec || (modified.tv_sec == ahead.tv_sec && modified.tv_nsec > ahead.tv_nsec));
}

// Threads of a service look up keys while another pairs: each finds no key
// or one that was granted, and the last one once the writer is done.
TEST(Pairings, ReadersBesideAWriterSeeOnlyGrantedKeys) {
  TempTree tree;
  Pairings pairings(tree.path("pairings"));
  constexpr int grants = 40;
  constexpr std::size_t readerCount = 4;
  std::atomic<bool> done{false};
  // One set for each reader, touched by that thread alone until it is joined, so the sets need no
  // lock.
  std::vector<std::set<std::string>> seen(readerCount);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < readerCount; ++r) {
    // The index is copied because the loop goes on to change it. The rest is taken by reference
    // and outlives the threads, which are joined below.
    readers.emplace_back([&, r] {
      while (!done) {
        if (const std::optional<std::string> key = pairings.keyFor("https://app.example")) seen[r].insert(*key);
        (void)pairings.state();
      }
    });
  }
  std::set<std::string> granted;
  for (int i = 0; i < grants; ++i) {
    const auto key = pairings.grant("https://app.example", pairedAt + i);
    // An expectation and not an assertion: returning from here would destroy threads that are
    // still joinable, which ends the whole program.
    EXPECT_FALSE(key.err) << key.err.text;
    // A reader may see a key before it is recorded here. What the readers saw is therefore
    // compared only after they have been joined.
    granted.insert(key.value);
    if (i + 1 == grants) {
      EXPECT_EQ(pairings.keyFor("https://app.example"), key.value);
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  for (const std::set<std::string>& keys : seen)
    for (const std::string& key : keys) EXPECT_TRUE(granted.contains(key)) << hexOf(key);
}

TEST(Pairings, TheSiteBeyondTheLimitIsRefusedWithWhatToDo) {
  TempTree tree;
  const std::string path = tree.path("pairings");
  // Exactly as many sites as the list may hold, s0 to s999, and so still a valid file.
  tree.file("pairings", sites(MaxPairedSites));
  Pairings pairings(path);
  ASSERT_EQ(pairings.state().fault, "");
  EXPECT_EQ(pairings.state().sites.size(), MaxPairedSites);
  ASSERT_TRUE(pairings.keyFor("https://s999.example"));

  const auto refused = pairings.grant("https://one-more.example", pairedAt);
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.text.find("remove one on the sites page"), std::string::npos) << refused.err.text;
  EXPECT_EQ(bytesOf(path), sites(MaxPairedSites));
  // A site paired already may be paired again.
  EXPECT_FALSE(pairings.grant("https://s5.example", pairedAt).err);
  ASSERT_FALSE(pairings.remove("https://s0.example"));
  EXPECT_FALSE(pairings.grant("https://one-more.example", pairedAt).err);
  // The removal of s0 made room for one site, so the list is full again and no larger than before.
  EXPECT_EQ(pairings.state().sites.size(), MaxPairedSites);
}

// Runs body in a child process, which ends when it returns.
template <class Body>
pid_t child(Body body) {
  // The child gets a copy of the parent's memory, so body can use the test's variables by
  // reference. It leaves through _exit, which skips the destructors and exit handlers it
  // inherited; those are the parent's to run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// Folds both ways of ending into one number, as a shell does: an exit gives its own status, and a
// death by SIGKILL gives 128 + 9 = 137. It is -1 when the wait itself fails.
int exitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Pairings, WritersAtOnceLoseNoGrant) {
  TempTree tree;
  const std::string path = tree.path("state/pairings");
  constexpr int writers = 4;
  constexpr int grantsEach = 25;
  // The writers start together, when the pipe closes.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; ++w) {
    pids.push_back(child([&] {
      ::close(gate[1]);
      // Nothing is ever written to the pipe. The read returns at end of file, which comes once
      // every copy of the write end is closed; that is why each child first closes its own, and
      // why the parent's close releases them all.
      char c;
      (void)::read(gate[0], &c, 1);
      // Opened inside the child, so each process works through a store of its own and they meet
      // only at the file.
      Pairings pairings(path);
      for (int i = 0; i < grantsEach; ++i)
        if (pairings.grant("https://w" + std::to_string(w) + "-" + std::to_string(i) + ".example", pairedAt).err)
          ::_exit(1);
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t pid : pids) EXPECT_EQ(exitStatus(pid), 0);
  Pairings pairings(path);
  const Pairings::State state = pairings.state();
  EXPECT_EQ(state.fault, "");
  // Four writers with 25 sites each make 100. Two writers that read the same old list and wrote in
  // turn would drop a site and fall short of that.
  EXPECT_EQ(state.sites.size(), static_cast<std::size_t>(writers * grantsEach));
}

// Each writer pairs its sites k-0, k-1, ... in turn, removing the one
// before after pairing the next: every state it writes holds one of its
// sites, or two in a row.
void pairInTurn(const std::string& path, const std::string& prefix) {
  Pairings pairings(path);
  // The loop has no end of its own: the process runs until it is killed, or exits with 1 when a
  // grant or a removal fails.
  for (int i = 0;; ++i) {
    if (pairings.grant("https://" + prefix + "-" + std::to_string(i) + ".example", pairedAt).err) ::_exit(1);
    if (i > 0 && pairings.remove("https://" + prefix + "-" + std::to_string(i - 1) + ".example")) ::_exit(1);
  }
}

// Each writer's sites in the file, by the writer's name.
std::map<std::string, std::vector<int>> sitesByWriter(const Pairings::State& state) {
  std::map<std::string, std::vector<int>> byWriter;
  for (const PairedSite& site : state.sites) {
    const std::string name = site.origin.substr(8, site.origin.size() - 8 - 8);
    const std::size_t dash = name.rfind('-');
    byWriter[name.substr(0, dash)].push_back(std::stoi(name.substr(dash + 1)));
  }
  return byWriter;
}

// Empty when the file holds a state some writer wrote: it reads, every
// writer seen before is still there, and each has one site or two in a row.
std::string notWritten(const Pairings::State& state, std::set<std::string>& seen) {
  if (!state.fault.empty()) return state.fault;
  const auto byWriter = sitesByWriter(state);
  // Writers killed in earlier rounds stay in this set. Their sites must outlast everything later
  // writers do, so a lost update shows up here.
  for (const std::string& writer : seen)
    if (!byWriter.contains(writer)) return "the sites of " + writer + " are gone";
  for (const auto& [writer, indices] : byWriter) {
    // The numbers come in file order, and a new site goes to the end. 4 then 5 is a state between
    // a grant and the removal after it; 4 then 6, or 5 then 4, was never written.
    if (indices.size() > 2 || (indices.size() == 2 && indices[1] != indices[0] + 1))
      return writer + " has sites it never left together";
    seen.insert(writer);
  }
  return "";
}

TEST(Pairings, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
  TempTree tree;
  const std::string path = tree.path("state/pairings");
  constexpr int rounds = 6;
  constexpr int writers = 3;
  std::set<std::string> seen;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> pids;
    // The round is part of each name, so sites left by the killed writers of one round cannot be
    // mistaken for those of the next.
    for (int w = 0; w < writers; ++w)
      pids.push_back(child([&] { pairInTurn(path, "r" + std::to_string(round) + "w" + std::to_string(w)); }));
    // Killed once the first writer of the round is this far along, a
    // different point of its loop each round. Every look on the way, while
    // they write, finds a whole file too.
    const int target = 1 + round * 5;
    const std::string watched = "r" + std::to_string(round) + "w0";
    // Bounds the wait: if the watched writer stopped on an error, its number would never reach the
    // target.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Pairings watcher(path);
    bool reached = false;
    std::string wrong;
    while (!reached && wrong.empty() && std::chrono::steady_clock::now() < deadline) {
      const Pairings::State state = watcher.state();
      wrong = notWritten(state, seen);
      const auto byWriter = sitesByWriter(state);
      const auto found = byWriter.find(watched);
      // The last number is the writer's newest site. There is always one to read, since a name
      // enters the map together with its first site.
      reached = found != byWriter.end() && found->second.back() >= target;
    }
    // The children are killed and waited for before the assertions below, which could return from
    // the test and leave them running.
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    // This status also tells that the writer was still at work: one that had failed would have
    // exited with 1.
    for (const pid_t pid : pids) EXPECT_EQ(exitStatus(pid), 128 + SIGKILL);
    ASSERT_EQ(wrong, "");
    ASSERT_TRUE(reached);

    Pairings after(path);
    ASSERT_EQ(notWritten(after.state(), seen), "");
    // The lock died with its holder: the next writer goes on.
    ASSERT_FALSE(after.grant("https://after.example", pairedAt).err);
    // Has to go before the next round. Its name has no dash and no number, and sitesByWriter would
    // throw on it.
    ASSERT_FALSE(after.remove("https://after.example"));
  }
}

TEST(Pairings, ThePathIsInTheUsersStateDirectory) {
  const auto path = service::pairingsPath();
  ASSERT_FALSE(path.err) << path.err.text;
  // The start of the path depends on the user running the test, so it need only be absolute, and
  // the fixed ending is what is compared.
  EXPECT_TRUE(path.value.starts_with("/")) << path.value;
#ifdef __APPLE__
  EXPECT_TRUE(path.value.ends_with("/Library/Application Support/fontbridge/pairings")) << path.value;
#else
  EXPECT_TRUE(path.value.ends_with("/.local/state/fontbridge/pairings")) << path.value;
#endif
}

}  // namespace
