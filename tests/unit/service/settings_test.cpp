#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/settings.hpp"

namespace {

namespace fs = std::filesystem;

class SigningKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fontbridge-key-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& content) {
    const auto path = (dir_ / "signing.key").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir_;
};

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The key's modes must not depend on the umask the service starts with.
class UsualUmask {
 public:
  UsualUmask() : old_(::umask(022)) {}
  UsualUmask(const UsualUmask&) = delete;
  UsualUmask& operator=(const UsualUmask&) = delete;
  ~UsualUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(SigningKey, ReadsThirtyTwoHexDigits) {
  for (const char* content : {"000102030405060708090a0b0c0d0E0F", "000102030405060708090a0b0c0d0E0F\n"}) {
    auto key = service::loadSigningKey(write(content));
    ASSERT_FALSE(key.err) << key.err.text;
    EXPECT_EQ(key.value, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  }
}

TEST_F(SigningKey, RefusesMalformedFilesWithoutShowingTheKey) {
  for (const char* content : {"", "0123", "0123456789abcdef0123456789abcdeg",
                              "0123456789abcdef0123456789abcdef\n\n", "0123456789abcdef0123456789abcdef0",
                              " 0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef\r\n"}) {
    const auto path = write(content);
    auto key = service::loadSigningKey(path);
    EXPECT_EQ(key.err.text, "signing key " + path + ": expected 32 hexadecimal digits and an optional newline")
        << content;
    if (std::string(content).size() > 8) {
      EXPECT_EQ(key.err.text.find("0123456789abcdef"), std::string::npos);
    }
  }
}

// A FIFO nobody writes to does not hold up the start.
TEST_F(SigningKey, NamesAFileThatCannotBeRead) {
  fs::create_directory(dir_ / "folder.key");
  ASSERT_EQ(mkfifo((dir_ / "pipe.key").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* fault;  // glibc's strerror for ENOENT, or the helper's own text
  } cases[] = {
      {"absent.key", "No such file or directory"},
      {"folder.key", "not a regular file"},
      {"pipe.key", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir_ / c.name).string();
    auto key = service::loadSigningKey(path);
    EXPECT_EQ(key.err.text, "signing key: open " + path + ": " + c.fault);
    EXPECT_TRUE(key.value.empty());
  }
}

TEST_F(SigningKey, CreatesAKeyOnceWhereNothingIs) {
  const UsualUmask umask;
  const fs::path home = dir_ / "home";
  const fs::path path = home / ".config" / "fontbridge" / "signing.key";
  auto created = service::createSigningKey(path.string());
  ASSERT_FALSE(created.err) << created.err.text;
  EXPECT_TRUE(created.value);

  const std::string text = contentOf(path);
  ASSERT_EQ(text.size(), 33u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(modeOf(path), 0600);
  for (const fs::path& made : {home, home / ".config", home / ".config" / "fontbridge"})
    EXPECT_EQ(modeOf(made), 0700) << made;
  EXPECT_EQ(namesIn(path.parent_path()), std::set<std::string>{"signing.key"});
  auto key = service::loadSigningKey(path.string());
  ASSERT_FALSE(key.err) << key.err.text;
  EXPECT_EQ(key.value.size(), 16u);

  // A second start finds the key and keeps it.
  created = service::createSigningKey(path.string());
  ASSERT_FALSE(created.err) << created.err.text;
  EXPECT_FALSE(created.value);
  EXPECT_EQ(contentOf(path), text);
  EXPECT_EQ(namesIn(path.parent_path()), std::set<std::string>{"signing.key"});
}

// Starts at the same moment, as a user's login and a client's request may
// bring, agree on one key: none overwrites another's.
TEST_F(SigningKey, StartsAtOnceMakeOneKey) {
  constexpr int rounds = 20;
  constexpr int starts = 8;
  for (int round = 0; round < rounds; ++round) {
    const fs::path path = dir_ / std::to_string(round) / "signing.key";
    std::vector<platform::Result<bool>> results(starts);
    std::latch ready(starts);
    {
      std::vector<std::jthread> threads;
      for (auto& result : results)
        threads.emplace_back([&] {
          ready.arrive_and_wait();
          result = service::createSigningKey(path.string());
        });
    }
    int made = 0;
    for (const auto& result : results) {
      EXPECT_FALSE(result.err) << result.err.text;
      made += result.value ? 1 : 0;
    }
    EXPECT_EQ(made, 1) << "round " << round;
    EXPECT_EQ(namesIn(path.parent_path()), std::set<std::string>{"signing.key"});
    EXPECT_FALSE(service::loadSigningKey(path.string()).err);
  }
}

// Whatever is at the key's place is the user's to mend: it is neither
// replaced nor followed, and loadSigningKey then says what is wrong.
TEST_F(SigningKey, LeavesWhateverIsAtItsPlaceUntouched) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"malformed text", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "not a key\n"; }},
      {"empty file", [](const fs::path& p) { std::ofstream(p, std::ios::binary).flush(); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / std::to_string(n++);
    fs::create_directory(dir);
    const fs::path path = dir / "signing.key";
    c.make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const bool isLink = fs::is_symlink(path);
    const std::string held = isLink ? fs::read_symlink(path).string()
                             : fs::is_regular_file(path) ? contentOf(path) : "";

    const auto created = service::createSigningKey(path.string());
    EXPECT_FALSE(created.err) << created.err.text;
    EXPECT_FALSE(created.value);

    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (isLink) {
      EXPECT_EQ(fs::read_symlink(path).string(), held);
      EXPECT_FALSE(fs::exists(dir / "nowhere"));
    } else if (fs::is_regular_file(path)) {
      EXPECT_EQ(contentOf(path), held);
    } else {
      EXPECT_TRUE(fs::is_empty(path));
    }
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"signing.key"});
    EXPECT_TRUE(service::loadSigningKey(path.string()).err);
  }
}

TEST_F(SigningKey, NamesThePathWhenItsParentIsAFile) {
  std::ofstream(dir_ / "file", std::ios::binary) << "x";
  for (const fs::path& path : {dir_ / "file" / "signing.key", dir_ / "file" / "deeper" / "signing.key"}) {
    SCOPED_TRACE(path.string());
    const auto created = service::createSigningKey(path.string());
    EXPECT_NE(created.err.text.find(path.string()), std::string::npos) << created.err.text;
    EXPECT_FALSE(created.value);
    EXPECT_EQ(contentOf(dir_ / "file"), "x");
  }
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"file"});
}

}  // namespace
