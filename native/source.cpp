#include "source.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

namespace native {

Source::Source(Bytes bytes, std::uint64_t budget) noexcept : size_(bytes.size()), budget_(budget), memory_(bytes) {}

Source::Source(int fd, std::uint64_t length, std::uint64_t budget) : size_(length), budget_(budget), fd_(fd) {
  const auto count = static_cast<std::size_t>(std::min(length, HeadSize));
  memory_ = Bytes(head_.data(), readFile(0, {head_.data(), count}));
}

std::uint64_t Source::clip(std::uint64_t offset, std::uint64_t count) const noexcept {
  return offset >= size_ ? 0 : std::min(count, size_ - offset);
}

bool Source::charge(std::uint64_t count) noexcept {
  if (overBudget_ || count > budget_) {
    overBudget_ = true;
    return false;
  }
  budget_ -= count;
  return true;
}

std::optional<Bytes> Source::inMemory(std::uint64_t offset, std::uint64_t count) const noexcept {
  count = clip(offset, count);
  if (count == 0) return Bytes{};
  if (offset > memory_.size() || memory_.size() - offset < count) return std::nullopt;
  return memory_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

std::optional<Bytes> Source::view(std::uint64_t offset, std::uint64_t count) noexcept {
  auto bytes = inMemory(offset, count);
  if (bytes && !charge(bytes->size())) return Bytes{};
  return bytes;
}

Bytes Source::read(std::uint64_t offset, std::uint64_t count, Buffer& out) {
  count = clip(offset, count);
  if (!charge(count)) return {};
  if (auto bytes = inMemory(offset, count)) return *bytes;
  out.resize(static_cast<std::size_t>(count));
  out.resize(readFile(offset, {out.data(), out.size()}));
  return {out.data(), out.size()};
}

std::size_t Source::copy(std::uint64_t offset, std::span<unsigned char> out) noexcept {
  const auto count = static_cast<std::size_t>(clip(offset, out.size()));
  if (!charge(count)) return 0;
  if (auto bytes = inMemory(offset, count)) {
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return bytes->size();
  }
  return readFile(offset, out.first(count));
}

std::size_t Source::copyWide(std::uint64_t offset, std::span<unsigned char> out) noexcept {
  // Below this a read is over before threads would have started.
  constexpr std::size_t WideFrom = std::size_t{4} << 20;
  constexpr std::size_t Pieces = 4;
  const auto count = static_cast<std::size_t>(clip(offset, out.size()));
  if (count < WideFrom || inMemory(offset, count)) return copy(offset, out);
  if (!charge(count)) return 0;

  std::array<std::size_t, Pieces> got{};
  const auto piece = [&](std::size_t i) noexcept {
    const std::size_t begin = count * i / Pieces;
    const std::size_t end = count * (i + 1) / Pieces;
    got[i] = readFile(offset + begin, out.subspan(begin, end - begin));
  };
  std::array<std::thread, Pieces - 1> helpers;
  for (std::size_t i = 1; i < Pieces; ++i) {
    try {
      helpers[i - 1] = std::thread(piece, i);
    } catch (...) {
      piece(i);
    }
  }
  piece(0);
  for (auto& helper : helpers)
    if (helper.joinable()) helper.join();
  // What was read without a gap from the start.
  std::size_t done = 0;
  for (std::size_t i = 0; i < Pieces; ++i) {
    done += got[i];
    if (got[i] != count * (i + 1) / Pieces - count * i / Pieces) break;
  }
  return done;
}

std::size_t Source::readFile(std::uint64_t offset, std::span<unsigned char> out) const noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace native
