#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// Whether the system's error code is a shortage of descriptors or memory
// (EMFILE, ENFILE, ENOMEM) rather than a fault of the file or directory it
// was met on.
[[nodiscard]] bool IsResourceError(int code) noexcept;

// "OPERATION PATH: " followed by the system's text for code, the words of
// every error about a file; resource set as IsResourceError(code) says.
[[nodiscard]] Error SystemError(std::string_view operation, std::string_view path, int code);

// A file open for reading, and what fstat said of it when it was opened.
struct RegularFile {
  UniqueFd Fd;
  std::uint64_t Size = 0;
  std::uint64_t Inode = 0;
  timespec Modified{};
  timespec Changed{};
};

// Opens path for reading, links followed, when it is a regular file. The
// open does not block, so a FIFO or a device named like a font fails at
// once, with "open PATH: not a regular file". Other errors: "open PATH: ..."
// and "stat PATH: ..." with the system's text.
[[nodiscard]] Result<RegularFile> OpenRegularFile(const std::string& path);

// The same for the entry name of the open directory directory, whose full
// path is path: opening by name skips looking up the rest of path again.
// Errors name path. With directory -1, or a path too long for the kernel,
// path is opened whole, so that it fails as OpenRegularFile(path) does.
[[nodiscard]] Result<RegularFile> OpenRegularFileAt(int directory, std::string_view name, const std::string& path);

// A file opened by OpenEntryAt, and whether a symbolic link led to it.
struct EntryFile {
  RegularFile File;
  bool ThroughLink = false;
};

// Opens the entry name of the open directory directory as OpenRegularFileAt
// does, and tells whether name is a symbolic link: it is opened without
// following a link first, and only when it is one, again following it. So
// ThroughLink false means that the descriptor is of name itself, whatever
// changes meanwhile. On an error ThroughLink still says whether name was one.
// Errors name path; a path or name too long for the kernel fails as
// OpenRegularFile(path) does, and directory -1 fails with EBADF.
[[nodiscard]] Result<EntryFile> OpenEntryAt(int directory, std::string_view name, const std::string& path);

// A descriptor of the directory at path, links followed, for opening its
// entries by name (OpenRegularFileAt); empty when it does not open, and
// then its entries are opened by their paths, which report the error.
[[nodiscard]] UniqueFd OpenDirectoryForEntries(const std::string& path) noexcept;

// Reads into buffer from offset until it is full or the file ends, and
// returns how many bytes it holds. A read error ("read PATH: ..." naming
// path) leaves the bytes read before it in buffer.
[[nodiscard]] Result<std::size_t> ReadAt(int fd, std::uint64_t offset, std::span<char> buffer, std::string_view path);

}  // namespace platform
