#include "gather/stamp.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "gather/findfont.hpp"
#include "platform/file_io.hpp"

namespace findfont {
namespace {

// The stamp's input, and each group's, is written so that no two
// sequences of records give the same bytes: each record begins with its
// kind, each text carries its length, each number takes eight bytes, least
// significant first. It goes to the hash in pieces of about this size.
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

void appendNumber(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  out.append(bytes, sizeof bytes);
}

void appendTime(std::string& out, const timespec& t) {
  appendNumber(out, static_cast<std::uint64_t>(t.tv_sec));
  appendNumber(out, static_cast<std::uint64_t>(t.tv_nsec));
}

void appendText(std::string& out, std::string_view bytes) {
  appendNumber(out, bytes.size());
  out += bytes;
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

void StampGroup::add(std::string_view path, const FileFacts& facts) {
  buffer_ += 'F';
  appendText(buffer_, path);
  if (facts.Examined) {
    buffer_ += 'S';
    appendNumber(buffer_, facts.Size);
    appendTime(buffer_, facts.Modified);
    appendNumber(buffer_, facts.Inode);
    appendTime(buffer_, facts.Changed);
  } else {
    buffer_ += 'U';
  }
  flushWhenFull();
}

platform::Result<std::string> StampGroup::finish() {
  hash_.update(buffer_);
  buffer_.clear();
  return hash_.hexDigest(64);
}

void StampGroup::flushWhenFull() {
  if (buffer_.size() < FlushAt) return;
  hash_.update(buffer_);
  buffer_.clear();
}

StampBuilder::StampBuilder(std::string_view seed) {
  appendText(buffer_, seed);
  for (const std::string& dir : getFontDirectories()) {
    buffer_ += 'D';
    appendText(buffer_, dir);
    buffer_ += directoryState(dir, err_);
  }
}

void StampBuilder::add(std::string_view path, const FileFacts& facts) {
  if (!group_) group_.emplace();
  group_->add(path, facts);
  if (++inGroup_ == GroupFiles) endGroup();
}

void StampBuilder::endGroup() {
  addGroup(group_->finish());
  group_.reset();
  inGroup_ = 0;
}

void StampBuilder::addGroup(platform::Result<std::string> digest) {
  if (digest.err) {
    if (!err_) err_ = std::move(digest.err);
    return;
  }
  buffer_ += 'G';
  appendText(buffer_, digest.value);
}

platform::Result<std::string> StampBuilder::finish() {
  if (inGroup_) endGroup();
  if (err_) return {{}, std::move(err_)};
  hash_.update(buffer_);
  buffer_.clear();
  return hash_.hexDigest(StampDigits);
}

}  // namespace findfont
