#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
