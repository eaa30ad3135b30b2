#include "gather/stamp.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "gather/findfont.hpp"
#include "platform/file_io.hpp"

namespace findfont {
namespace {

// The stamp's input is written so that no two sequences of records give
// the same bytes: each record begins with its kind, each text carries its
// length, each number takes eight bytes, least significant first. It goes
// to the hash in pieces of about this size.
constexpr std::size_t FlushAt = 16384;

// What a font directory is, as its walk finds it at its start: absent (or
// not to be examined), a directory, or something else, which is walked as
// nothing.
char directoryState(const std::string& dir, platform::Error& shortage) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    const int code = errno;
    if (platform::IsResourceError(code)) shortage = platform::SystemError("lstat", dir, code);
    return 'a';
  }
  return S_ISDIR(info.st_mode) ? 'd' : 'n';
}

}  // namespace

platform::Result<FileFacts> ExamineFontFile(const std::string& path, int directory) {
  struct stat info {};
  int rc = 0;
  if (directory >= 0 && path.size() < PATH_MAX) {
    // A font file's name ends its path, which is terminated.
    rc = ::fstatat(directory, path.c_str() + path.rfind('/') + 1, &info, 0);
  } else {
    rc = ::stat(path.c_str(), &info);
  }
  if (rc != 0) {
    const int code = errno;
    if (platform::IsResourceError(code)) return {{}, platform::SystemError("stat", path, code)};
    return {{}, {}};
  }
  return {{true, static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino), info.st_mtim,
           info.st_ctim},
          {}};
}

FileFacts FactsOf(const platform::RegularFile& file) noexcept {
  return {true, file.Size, file.Inode, file.Modified, file.Changed};
}

StampBuilder::StampBuilder(std::string_view seed) {
  text(seed);
  for (const std::string& dir : getFontDirectories()) {
    buffer_ += 'D';
    text(dir);
    buffer_ += directoryState(dir, err_);
  }
}

void StampBuilder::add(std::string_view path, const FileFacts& facts) {
  buffer_ += 'F';
  text(path);
  if (facts.Examined) {
    buffer_ += 'S';
    number(facts.Size);
    time(facts.Modified);
    number(facts.Inode);
    time(facts.Changed);
  } else {
    buffer_ += 'U';
  }
  flushWhenFull();
}

platform::Result<std::string> StampBuilder::finish() {
  if (err_) return {{}, std::move(err_)};
  hash_.update(buffer_);
  buffer_.clear();
  return hash_.hexDigest(StampDigits);
}

void StampBuilder::number(std::uint64_t value) {
  char bytes[8];
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  buffer_.append(bytes, sizeof bytes);
}

void StampBuilder::time(const timespec& t) {
  number(static_cast<std::uint64_t>(t.tv_sec));
  number(static_cast<std::uint64_t>(t.tv_nsec));
}

void StampBuilder::text(std::string_view bytes) {
  number(bytes.size());
  buffer_ += bytes;
}

void StampBuilder::flushWhenFull() {
  if (buffer_.size() < FlushAt) return;
  hash_.update(buffer_);
  buffer_.clear();
}

}  // namespace findfont
