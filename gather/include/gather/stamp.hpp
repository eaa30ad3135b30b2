#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otherlib/otherlib.hpp"
#include "platform/error.hpp"
#include "platform/file_io.hpp"

// The stamp of the font directories: a hash of what a listing reads, taken
// by stat alone, so that a client can learn cheaply whether the listing
// may have changed.
namespace findfont {

inline constexpr std::size_t StampDigits = 32;

// What the stamp holds of one font file of the walk: the file its path
// names, links followed.
struct FileFacts {
  bool Examined = false;  // false: the file could not be examined
  std::uint64_t Size = 0;
  std::uint64_t Inode = 0;
  timespec Modified{};
  timespec Changed{};
};

// The facts of the font file at path, which is its last element in the
// open directory directory (-1 for none), examined where the listing opens
// it: by name there, else by the whole path, so that a path too long for
// the kernel fails here as it fails there. Opens nothing. Errors: a
// resource error only; any other failure is a fact (Examined false).
[[nodiscard]] platform::Result<FileFacts> ExamineFontFile(const std::string& path, int directory);

// The facts of a font file as its opening found them: those ExamineFontFile
// gives for its path while it is that file.
[[nodiscard]] FileFacts FactsOf(const platform::RegularFile& file) noexcept;

// Consecutive font files of a walk folded apart, so that runs of a long
// walk can be folded side by side; each run's digest then goes to the
// stamp in walk order (StampBuilder::addGroup). One thread at a time.
// Throws std::bad_alloc.
class StampGroup {
 public:
  void add(std::string_view path, const FileFacts& facts);
  // The group's digest. Errors: the hash's failure. Spent afterwards.
  [[nodiscard]] platform::Result<std::string> finish();

 private:
  void flushWhenFull();

  otherlib::Sha256 hash_;
  std::string buffer_;
};

// Folds a walk of the font directories into a stamp: StampDigits lowercase
// hexadecimal digits of a SHA-256 over seed, the state of each font
// directory when the builder was made (absent, a directory, or something
// else), and then the digests of the walk's font files, GroupFiles files a
// group (the last group fewer), each file's path and facts in walk order.
// Equal inputs give equal stamps in any process; nothing is kept between
// walks. One thread at a time. Throws std::bad_alloc.
class StampBuilder {
 public:
  static constexpr std::size_t GroupFiles = 512;

  explicit StampBuilder(std::string_view seed);

  // The next file of the walk; the builder forms the groups itself.
  void add(std::string_view path, const FileFacts& facts);
  // Or, in place of add for every file: the digest of the next group,
  // GroupFiles files unless it is the last.
  void addGroup(platform::Result<std::string> digest);
  // Errors: a resource error met examining the font directories, or the
  // hash's failure. The builder is spent afterwards.
  [[nodiscard]] platform::Result<std::string> finish();

 private:
  void endGroup();

  otherlib::Sha256 hash_;
  std::string buffer_;
  std::optional<StampGroup> group_;  // the group being added to
  std::size_t inGroup_ = 0;           // files in it
  platform::Error err_;
};

}  // namespace findfont
