#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "bytes.hpp"

namespace native {

// Room for what a read copies, inline up to the size of most name tables,
// which most files keep past their first bytes: a file read costs no
// allocation for it.
using Buffer = boost::container::small_vector<unsigned char, 4096>;

// Bounded reads by offset from a span of bytes or from a file descriptor,
// clipped to the source's size, and all of them together within a budget of
// bytes: every byte handed out counts, from memory or from the file alike,
// so that both kinds of source give the same answers. A read that would pass
// the budget gives nothing, as do all after it. A source refers to its bytes
// or its descriptor and must not outlive them; it is neither copied nor
// moved, since what it hands out may point into it. One thread at a time.
class Source {
 public:
  // How much of a file is read once, up front: the header, the directories
  // and, in most fonts, the head and OS/2 tables, which font tools put
  // right after the directory. Reading more brings few other tables in and
  // doubles the bytes copied per file. Not counted in the budget.
  static constexpr std::uint64_t HeadSize = 1024;

  Source(Bytes bytes, std::uint64_t budget) noexcept;

  // The first length bytes of the file open on fd; its first HeadSize bytes
  // are read here. Reads never move the file position.
  Source(int fd, std::uint64_t length, std::uint64_t budget);

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // True once a read was refused for passing the budget.
  [[nodiscard]] bool overBudget() const noexcept { return overBudget_; }

  // The bytes at offset, at most count of them and none at or past size(),
  // when they are in memory already: a span's, or a file's first bytes.
  // None otherwise, counting nothing; empty once over budget. Valid while
  // the source lives.
  [[nodiscard]] std::optional<Bytes> view(std::uint64_t offset, std::uint64_t count) noexcept;

  // The same bytes as view, read into out when they are not in memory; fewer
  // when the file is shorter than size() or a read fails. Valid while the
  // source lives and out is not changed.
  [[nodiscard]] Bytes read(std::uint64_t offset, std::uint64_t count, Buffer& out);

  // The same bytes as view, copied to the start of out, at most out.size()
  // of them; returns how many.
  [[nodiscard]] std::size_t copy(std::uint64_t offset, std::span<unsigned char> out) noexcept;

  // The same as copy, with a long read from the file done in pieces on
  // threads of its own: one thread copies from the page cache at the pace
  // of one processor, several milliseconds for a CJK face's CFF. Falls back
  // to one thread where no thread can be started.
  [[nodiscard]] std::size_t copyWide(std::uint64_t offset, std::span<unsigned char> out) noexcept;

 private:
  // count clipped to what lies at offset.
  [[nodiscard]] std::uint64_t clip(std::uint64_t offset, std::uint64_t count) const noexcept;

  // Takes count bytes from the budget; false, taking nothing, when fewer
  // are left.
  bool charge(std::uint64_t count) noexcept;

  [[nodiscard]] std::optional<Bytes> inMemory(std::uint64_t offset, std::uint64_t count) const noexcept;

  // Up to out.size() bytes of the file at offset; returns how many.
  std::size_t readFile(std::uint64_t offset, std::span<unsigned char> out) const noexcept;

  std::uint64_t size_;
  std::uint64_t budget_;  // bytes still to be handed out
  bool overBudget_ = false;
  int fd_ = -1;
  std::array<unsigned char, HeadSize> head_;  // a file's first bytes, as many as it has
  Bytes memory_;  // the span, or the part of head_ that was read
};

}  // namespace native
