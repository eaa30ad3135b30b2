#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bytes.hpp"

namespace native {

using Buffer = std::vector<unsigned char>;

// Bounded reads by offset from a span of bytes or from a file descriptor,
// clipped to the source's size. A source refers to its bytes or its
// descriptor and must not outlive them; it is neither copied nor moved, since
// what it hands out may point into it.
class Source {
 public:
  // How much of a file is read once, up front: the header, the directories
  // and, in most fonts, the head and OS/2 tables.
  static constexpr std::uint64_t HeadSize = 4096;

  explicit Source(Bytes bytes) noexcept;

  // The first length bytes of the file open on fd; its first HeadSize bytes
  // are read here. Reads never move the file position.
  Source(int fd, std::uint64_t length);

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // The bytes at offset, at most count of them and none at or past size(),
  // when they are in memory already: a span's, or a file's first bytes.
  // None otherwise. Valid while the source lives.
  [[nodiscard]] std::optional<Bytes> view(std::uint64_t offset, std::uint64_t count) const noexcept;

  // The same bytes as view, read into out when they are not in memory; fewer
  // when the file is shorter than size() or a read fails. Valid while the
  // source lives and out is not changed.
  [[nodiscard]] Bytes read(std::uint64_t offset, std::uint64_t count, Buffer& out) const;

  // The same bytes as view, copied to the start of out, at most out.size()
  // of them; returns how many.
  [[nodiscard]] std::size_t copy(std::uint64_t offset, std::span<unsigned char> out) const noexcept;

 private:
  // Up to out.size() bytes of the file at offset; returns how many.
  std::size_t readFile(std::uint64_t offset, std::span<unsigned char> out) const noexcept;

  std::uint64_t size_;
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> head_;  // a file's first bytes
  Bytes memory_;  // the span, or the part of head_ that was read
};

}  // namespace native
