#include "source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace native {

Source::Source(Bytes bytes) noexcept : size_(bytes.size()), memory_(bytes) {}

Source::Source(int fd, std::uint64_t length) : size_(length), fd_(fd) {
  const auto count = static_cast<std::size_t>(std::min(length, HeadSize));
  head_ = std::make_unique_for_overwrite<unsigned char[]>(count);
  memory_ = Bytes(head_.get(), readFile(0, {head_.get(), count}));
}

std::optional<Bytes> Source::view(std::uint64_t offset, std::uint64_t count) const noexcept {
  if (offset >= size_) return Bytes{};
  count = std::min(count, size_ - offset);
  if (offset > memory_.size() || memory_.size() - offset < count) return std::nullopt;
  return memory_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

Bytes Source::read(std::uint64_t offset, std::uint64_t count, Buffer& out) const {
  if (auto inMemory = view(offset, count)) return *inMemory;
  out.resize(static_cast<std::size_t>(std::min(count, size_ - offset)));
  out.resize(readFile(offset, out));
  return out;
}

std::size_t Source::copy(std::uint64_t offset, std::span<unsigned char> out) const noexcept {
  if (auto inMemory = view(offset, out.size())) {
    std::copy(inMemory->begin(), inMemory->end(), out.begin());
    return inMemory->size();
  }
  return readFile(offset, out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset))));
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
