#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/descriptor_shortage.hpp"
#include "support/temp_tree.hpp"

namespace {

using findfonttest::TempTree;

// The system's texts below are glibc's strerror. Only a shortage of
// descriptors or memory is a resource error; whatever concerns the file
// itself is not.
TEST(SystemError, NamesTheOperationThePathAndTheSystemsText) {
  const struct {
    int code;
    const char* text;
    bool resource;
  } cases[] = {
      {ENOENT, "open /a b.ttf: No such file or directory", false},
      {EISDIR, "open /a b.ttf: Is a directory", false},
      {12345, "open /a b.ttf: Unknown error 12345", false},
      {EACCES, "open /a b.ttf: Permission denied", false},
      {ELOOP, "open /a b.ttf: Too many levels of symbolic links", false},
      {EIO, "open /a b.ttf: Input/output error", false},
      {EMFILE, "open /a b.ttf: Too many open files", true},
      {ENFILE, "open /a b.ttf: Too many open files in system", true},
      {ENOMEM, "open /a b.ttf: Cannot allocate memory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const platform::Error err = platform::SystemError("open", "/a b.ttf", c.code);
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(err.resource, c.resource);
    EXPECT_EQ(platform::IsResourceError(c.code), c.resource);
  }
}

// Both ways of opening, on every kind of entry: by path, and by name in the
// open directory; each answer and each error text is the same, naming the
// full path.
TEST(OpenRegularFile, OpensRegularFilesAndLinksToThemOnly) {
  TempTree tree;
  tree.file("fonts/Four.ttf", "font");
  tree.file("fonts/Empty.ttf", "");
  tree.dir("fonts/Folder.ttf");
  tree.link("fonts/Link.ttf", "Four.ttf");
  tree.link("fonts/Dangling.ttf", "Gone.ttf");
  ASSERT_EQ(mkfifo(tree.path("fonts/Pipe.ttf").c_str(), 0600), 0);
  const platform::UniqueFd directory{::open(tree.path("fonts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(directory);

  const struct {
    std::string name;
    std::uint64_t size;
    std::string fault;  // after "open PATH: "; empty when it opens
  } cases[] = {
      {"Four.ttf", 4, ""},
      {"Empty.ttf", 0, ""},
      {"Link.ttf", 4, ""},
      {"Missing.ttf", 0, "No such file or directory"},
      {"Dangling.ttf", 0, "No such file or directory"},
      {"Folder.ttf", 0, "not a regular file"},
      // Opening does not wait for a writer.
      {"Pipe.ttf", 0, "not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string path = tree.path("fonts/" + c.name);
    const std::string error = c.fault.empty() ? "" : "open " + path + ": " + c.fault;
    for (const int at : {-1, directory.get()}) {
      SCOPED_TRACE(c.name + (at < 0 ? " by path" : " by name"));
      const auto file = at < 0 ? platform::OpenRegularFile(path) : platform::OpenRegularFileAt(at, c.name, path);
      EXPECT_EQ(file.err.text, error);
      EXPECT_FALSE(file.err.resource);
      EXPECT_EQ(static_cast<bool>(file.value.Fd), c.fault.empty());
      EXPECT_EQ(file.value.Size, c.size);
    }
  }
}

// The kernel refuses a path this long; by name it would open, but the
// answer is the one the path gives.
TEST(OpenRegularFile, ByNameFailsAsThePathDoesWhenThePathIsTooLong) {
  TempTree tree;
  tree.file("fonts/Four.ttf", "font");
  const platform::UniqueFd directory{::open(tree.path("fonts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(directory);
  const std::string path = "/" + std::string(PATH_MAX, 'x') + "/Four.ttf";
  const auto file = platform::OpenRegularFileAt(directory.get(), "Four.ttf", path);
  EXPECT_EQ(file.err.text, "open " + path + ": File name too long");
  EXPECT_FALSE(file.value.Fd);
}

// Either way of opening, with no descriptor left, says so.
TEST(OpenRegularFile, ReportsAShortageOfDescriptorsAsSuch) {
  TempTree tree;
  tree.file("fonts/Four.ttf", "font");
  const std::string path = tree.path("fonts/Four.ttf");
  const platform::UniqueFd directory{::open(tree.path("fonts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(directory);
  for (const int at : {-1, directory.get()}) {
    SCOPED_TRACE(at < 0 ? "by path" : "by name");
    const auto file = findfonttest::ShortOfDescriptors(
        [&] { return at < 0 ? platform::OpenRegularFile(path) : platform::OpenRegularFileAt(at, "Four.ttf", path); });
    EXPECT_EQ(file.err.text, "open " + path + ": Too many open files");
    EXPECT_TRUE(file.err.resource);
  }
}

TEST(ReadAt, FillsTheBufferFromTheOffsetUntilTheFileEnds) {
  TempTree tree;
  tree.file("ten", "0123456789");
  const auto file = platform::OpenRegularFile(tree.path("ten"));
  ASSERT_FALSE(file.err) << file.err.text;
  const struct {
    const char* name;
    std::uint64_t offset;
    std::size_t capacity;
    std::string bytes;
  } cases[] = {
      {"whole file", 0, 10, "0123456789"},
      {"buffer smaller than the file", 2, 3, "234"},
      {"file ends first", 7, 8, "789"},
      {"at the end", 10, 4, ""},
      {"past the end", 99, 4, ""},
      {"empty buffer", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(c.capacity, '\xAB');
    const auto got = platform::ReadAt(file.value.Fd.get(), c.offset, buffer, "ten");
    EXPECT_FALSE(got.err) << got.err.text;
    ASSERT_EQ(got.value, c.bytes.size());
    EXPECT_EQ(std::string(buffer.data(), got.value), c.bytes);
    // What lies beyond is untouched.
    for (std::size_t i = got.value; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '\xAB') << i;
  }
}

TEST(ReadAt, ReportsTheSystemsErrorNamingThePath) {
  TempTree tree;
  tree.dir("Folder.ttf");
  const platform::UniqueFd folder{::open(tree.path("Folder.ttf").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_TRUE(folder);
  char buffer[4];
  const struct {
    const char* name;
    int fd;
    const char* text;
  } cases[] = {
      {"a directory", folder.get(), "read /f.ttf: Is a directory"},
      {"no descriptor", -1, "read /f.ttf: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = platform::ReadAt(c.fd, 0, buffer, "/f.ttf");
    EXPECT_EQ(got.err.text, c.text);
    EXPECT_EQ(got.value, 0u);
  }
}

}  // namespace
